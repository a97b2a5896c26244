'use strict';
// The console's domains: clusters, nodes, components, images, tasks,
// settings, the planner and the terminal. A domain is one reactive object
// with its own state and actions, built by the files that define it (each a
// part, run in the manifest's order) once the shell exists. Pages and
// components take the domains they use by name (`useClusters()`, ...), and
// domains take each other the same way. The shell (createConsole) keeps
// only what every page shares: the session, the project, language, theme and
// time zone, reminders, the daemon's health and polling.
TarsenModules.define(['TarsenDomains', 'useClusters', 'useNodes', 'useComponents', 'useImages', 'useTasks',
  'useSettings', 'usePlanner', 'useTerminal'], () => {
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

  const useClusters = () => TarsenDomains.use('clusters');
  const useNodes = () => TarsenDomains.use('nodes');
  const useComponents = () => TarsenDomains.use('components');
  const useImages = () => TarsenDomains.use('images');
  const useTasks = () => TarsenDomains.use('tasks');
  const useSettings = () => TarsenDomains.use('settings');
  const usePlanner = () => TarsenDomains.use('planner');
  const useTerminal = () => TarsenDomains.use('terminal');

  return {TarsenDomains, useClusters, useNodes, useComponents, useImages, useTasks, useSettings,
    usePlanner, useTerminal};
});
