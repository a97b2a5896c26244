'use strict';
// The console's files are one script, run in the manifest's order; this is
// the only name they share. Each file is one call
//
//   TarsenModules.define(['name', ...], ({used, ...}) => { ...; return {name, ...}; });
//
// whose list names what the file provides and whose parameter names what it
// uses, taken from what earlier files provided. A name used before any file
// provides it, a name provided twice, or a file returning other names than
// it lists stops the console as it loads, instead of reading as undefined.
/* exported TarsenModules */
const TarsenModules = (() => {
  const provided = Object.create(null);
  const earlier = new Proxy(provided, {
    get(target, name) {
      if (typeof name === 'string' && !(name in target)) {
        throw new Error(`console file uses ${name}, which no earlier file provides`);
      }
      return target[name];
    },
  });

  function define(names, build) {
    const out = build(earlier) || {};
    const returned = Object.keys(out);
    if (returned.length !== names.length || !names.every((n) => Object.hasOwn(out, n))) {
      throw new Error(`console file lists [${names}] but returns [${returned}]`);
    }
    for (const name of names) {
      if (name in provided) throw new Error(`console name ${name} provided twice`);
      provided[name] = out[name];
    }
  }

  // What a file provided, for the browser tests that reach into the console.
  const get = (name) => earlier[name];

  return {define, get};
})();
