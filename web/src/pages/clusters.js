// The cluster list: search, status filter, and each cluster's actions.
import * as Vue from 'vue';

import {useClusters} from '../lib/clusters.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages.clusters = consolePage(`
  <div class="page page--clusters">
    <header-box :title="t.clusters">
      <template #actions>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
        <el-button v-if="isAdmin" type="primary" class="clusters__add" @click="clusters.openClusterDrawer"><lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addCluster }}</span></el-button>
      </template>
      <filter-box>
        <el-input v-model="clusters.clusterSearch" clearable :placeholder="t.clusterSearch" class="clusters__search">
          <template #prefix><lucide-icon name="search" :size="14"></lucide-icon></template>
        </el-input>
        <el-select v-model="clusters.clusterStatusFilter" clearable :placeholder="t.allStatus">
          <el-option v-for="s in clusters.clusterStatusOptions" :key="s" :label="s" :value="s"></el-option>
        </el-select>
      </filter-box>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <data-table :data="clusters.clusterRows" :columns="columns" :empty-text="t.empty" :show-pagination="false"
                  :operations-label="t.operations" :operations-width="460" @row-click="clusters.openClusterDetail">
        <template #status="{ row }"><status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge></template>
        <template #operations="{ row }"><table-actions :actions="clusters.clusterActions(row)" :max="5"></table-actions></template>
      </data-table>
    </div>
  </div>`, {
  setupPage(ctx) {
    const clusters = useClusters();
    // The name stays in view while the other columns scroll under the
    // fixed operations.
    const columns = Vue.computed(() => [
      {label: ctx.t.clusterName, prop: 'name', minWidth: 180, fixed: 'left'},
      {label: ctx.t.description, prop: 'descriptionText', minWidth: 220},
      {label: ctx.t.tags, prop: 'tagsLabel', minWidth: 160},
      {label: ctx.t.maintenanceHost, prop: 'maintenanceHost', minWidth: 160},
      {label: ctx.t.totalNodes, prop: 'nodeCount', width: 120},
      {label: ctx.t.status, slot: 'status', width: 120},
      {label: ctx.t.updatedAt, prop: 'updatedAtText', minWidth: 170},
    ]);
    return {...fromShell(ctx, 't', 'reloadAll', 'isAdmin', 'badgeStatus'), clusters, columns};
  },
});
