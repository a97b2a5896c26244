// The Components page: the selected cluster's component cards.
import * as Vue from 'vue';

import {useClusters} from '../lib/clusters.js';
import {useComponents} from '../lib/components.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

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
        <span class="components-progress__value">{{ components.requiredComponentProgressText }}</span>
      </div>
      <component-cards :cards="components.componentCards" :form="components.componentForm" :disabled="cardsDisabled"
                       @activate="components.activateComponent"></component-cards>
    </div>
  </div>`, {
  setupPage(ctx) {
    const clusters = useClusters();
    const components = useComponents();
    const cardsDisabled = Vue.computed(() => !ctx.isAdmin || clusters.busy || !clusters.cluster?.id);
    return {...fromShell(ctx, 't', 'reloadAll', 'isAdmin'), components, cardsDisabled};
  },
});
