// The console's domains: clusters, nodes, components, images, tasks,
// settings, the planner and the terminal. A domain is one reactive object
// with its own state and actions, built by the files that define it (each a
// part, in the order the modules run) once the shell exists. Each domain's
// state module exports its use function (`useClusters` from lib/clusters.js,
// `useImages` from lib/images_copies.js, which takes the repositories' part
// with it); pages, components and other domains import the ones they use.
// The shell (createConsole) keeps only what every page shares: the session,
// the project, language, theme and time zone, reminders, the daemon's health
// and polling.
import * as Vue from 'vue';

const TarsenDomains = (() => {
  const parts = [];
  const domains = {};
  let started = false;

  // Adds a part of domain `name`: build(domain, ctx) adds the domain's
  // members; ctx is the shell. Every domain's object exists before the first
  // part runs, so a part may take another domain at once, but it reads that
  // domain's members only when it runs (a call, a computed, a watcher).
  function define(name, build) {
    if (started) throw new Error(`console domain ${name} defined after start-up`);
    parts.push({name, build});
    domains[name] = null;
  }

  function start(ctx) {
    started = true;
    for (const name of Object.keys(domains)) domains[name] = Vue.reactive({});
    for (const {name, build} of parts) build(domains[name], ctx);
  }

  function use(name) {
    const domain = domains[name];
    if (!domain) throw new Error(`no console domain ${name}`);
    return domain;
  }

  return {define, start, use, names: () => Object.keys(domains)};
})();

export {TarsenDomains};
