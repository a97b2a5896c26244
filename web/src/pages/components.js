'use strict';
// The Components page: the selected cluster's component cards.
TarsenPages['components'] = consolePage(`
  <div class="page page--components">
    <header-box :title="t.components">
      <template #actions>
        <cluster-selector></cluster-selector>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <div class="components-progress">
        <span class="components-progress__label">{{ t.componentRequiredProgress }}</span>
        <span class="components-progress__value">{{ requiredComponentProgressText }}</span>
      </div>
      <component-cards :cards="componentCards" :form="componentForm" :disabled="cardsDisabled"
                       @activate="activateComponent"></component-cards>
    </div>
  </div>`, {
  setupPage(ctx) {
    const cardsDisabled = Vue.computed(() => !ctx.isAdmin || ctx.busy || !ctx.cluster?.id);
    return {cardsDisabled};
  },
});
