'use strict';
// Every page registers its component here under its page key; the shell
// renders each once and shows the current one. A page's template sees the
// whole console context (state and operations) as its own scope.
const TarsenPages = {};
function consolePage(template, extra = {}) {
  return {
    ...extra,
    setup(props, setupCtx) {
      const ctx = Vue.inject('console');
      if (typeof extra.setupPage === 'function') {
        const own = extra.setupPage(ctx, props, setupCtx) || {};
        return new Proxy(own, {
          get: (target, key) => (key in target ? target[key] : ctx[key]),
          has: (target, key) => key in target || key in ctx,
        });
      }
      return ctx;
    },
    template,
  };
}
