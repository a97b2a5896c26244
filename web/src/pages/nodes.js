// The Nodes page: the selected cluster's nodes with their checks and actions.
import {useClusters} from '../lib/clusters.js';
import {useNodes} from '../lib/nodes.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['nodes'] = consolePage(`
  <div class="page page--nodes">
    <header-box :title="t.nodes">
      <template #actions>
        <cluster-selector></cluster-selector>
        <el-select :model-value="clusters.selectedClusterStatus" disabled style="width: 150px" class="nodes-page__cluster-status">
          <el-option :label="clusters.selectedClusterStatus" :value="clusters.selectedClusterStatus"></el-option>
        </el-select>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
        <el-button class="nodes-page__batch-check" :disabled="!nodes.canBatchNodes" @click="nodes.checkNodes([])">
          <lucide-icon name="search-check" :size="14"></lucide-icon><span>{{ t.batchCheck }}</span></el-button>
        <el-button class="nodes-page__batch-init" :disabled="!nodes.canBatchInit" @click="nodes.initNodes([], false)">
          <lucide-icon name="rocket" :size="14"></lucide-icon><span>{{ t.batchInit }}</span></el-button>
        <el-button class="nodes-page__force-retry" :disabled="!nodes.canForceRetry" @click="nodes.forceRetryNodes">
          <lucide-icon name="rotate-ccw" :size="14"></lucide-icon><span>{{ t.forceRetry }}</span></el-button>
        <el-button type="primary" class="nodes-page__add" :disabled="!nodes.canBatchNodes" @click="nodes.openAddNodeDrawer">
          <lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addNode }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <node-table></node-table>
    </div>
  </div>`, {
  setupPage(ctx) {
    const clusters = useClusters();
    const nodes = useNodes();
    return {...fromShell(ctx, 't', 'reloadAll', 'isAdmin'), clusters, nodes};
  },
});
