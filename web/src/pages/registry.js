// Every page registers its component here under its page key; the shell
// renders each once and shows the current one. A page's template sees only
// the names its setupPage(ctx, props, setupCtx) returns: the domains it takes
// (such as `clusters` from useClusters()), its own, and the shell's members
// it names through fromShell(ctx, ...).
import * as Vue from 'vue';

const TarsenPages = {};
function consolePage(template, extra) {
  return {
    ...extra,
    setup: (props, setupCtx) => extra.setupPage(Vue.inject('console'), props, setupCtx),
    template,
  };
}

export {TarsenPages, consolePage};
