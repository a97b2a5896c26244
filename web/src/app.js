'use strict';
// The console application; the shell and pages mount here.
(function mountConsole() {
  const app = Vue.createApp({ template: '<div class="console-root">TARSen-ClusterD</div>' });
  app.use(ElementPlus);
  app.mount('#app');
})();
