'use strict';
// Every page registers its component here under its page key; the shell
// renders each once and shows the current one. A page's template sees the
// names its setupPage returns (among them the domains it takes, such as
// `clusters` from useClusters()) and the shell's own (ctx: the session,
// texts, language, routing, the reload).
TarsenModules.define(['TarsenPages', 'consolePage'], () => {
  const TarsenPages = {};
  function consolePage(template, extra = {}) {
    return {
      ...extra,
      setup(props, setupCtx) {
        const ctx = Vue.inject('console');
        if (typeof extra.setupPage === 'function') {
          const own = extra.setupPage(ctx, props, setupCtx) || {};
          // The page's own names first, then the console's. Vue looks names up
          // as own properties, so the proxy answers for both.
          const owner = (key) => (key in own ? own : ctx);
          return new Proxy(own, {
            // Vue's own flags are the page object's: it is not the reactive
            // console itself, so Vue unwraps the page's refs as usual.
            get: (target, key) => {
              if (typeof key === 'string' && key.startsWith('__v_')) return Reflect.get(own, key);
              return Vue.unref(owner(key)[key]);
            },
            set: (target, key, value) => {
              const o = owner(key);
              if (Vue.isRef(o[key])) o[key].value = value;
              else o[key] = value;
              return true;
            },
            has: (target, key) => key in own || key in ctx,
            getOwnPropertyDescriptor: (target, key) => {
              if (key in own) return Reflect.getOwnPropertyDescriptor(own, key);
              if (key in ctx) return {configurable: true, enumerable: true, writable: true, value: ctx[key]};
              // A name neither has renders as nothing; saying so makes a name
              // left behind when state moves between the shell and a domain
              // fail the browser tests.
              if (typeof key === 'string' && /^[A-Za-z]/.test(key)) {
                console.error(`page template names ${key}, which neither the page nor the shell has`);
              }
              return undefined;
            },
          });
        }
        return ctx;
      },
      template,
    };
  }

  return {TarsenPages, consolePage};
});
