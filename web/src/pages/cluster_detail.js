// The cluster detail: the selected cluster's hero, figures, roles and nodes.
import * as Vue from 'vue';

import {TarsenComponents} from '../components/registry.js';
import {useClusters} from '../lib/clusters.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['cluster-detail'] = consolePage(`
  <div class="page page--cluster-detail">
    <header-box :title="t.clusterDetail">
      <template #actions>
        <cluster-selector></cluster-selector>
        <el-button @click="activeNav = 'clusters'"><lucide-icon name="arrow-left" :size="14"></lucide-icon><span>{{ t.clusters }}</span></el-button>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <div class="cluster-hero">
        <div class="cluster-hero__main">
          <div class="cluster-hero__caption">{{ t.currentCluster }}</div>
          <div class="cluster-hero__title"><span class="type-h2">{{ clusters.selectedClusterName }}</span>
            <status-badge :status="badgeStatus(clusters.selectedClusterStatus)" :label="clusters.selectedClusterStatus"></status-badge></div>
          <div class="cluster-hero__desc">{{ clusters.currentClusterSummary.descriptionText || '-' }}</div>
        </div>
        <div class="cluster-hero__facts">
          <div><span>{{ t.maintenanceHost }}</span><b>{{ clusters.currentClusterSummary.maintenanceHost || '-' }}</b></div>
          <div><span>{{ t.tags }}</span><b>{{ clusters.currentClusterSummary.tagsLabel || '-' }}</b></div>
          <div><span>{{ t.updatedAt }}</span><b>{{ clusters.currentClusterSummary.updatedAtText || '-' }}</b></div>
        </div>
      </div>
      <metrics-strip :items="metrics"></metrics-strip>
      <role-grid></role-grid>
      <detail-section :title="t.nodes">
        <template #headerRight>
          <el-button type="primary" size="small" :disabled="!isAdmin || clusters.busy || !clusters.cluster || clusters.cluster.status === 'not_initialized'"
                     @click="clusters.addNodeForCluster(clusters.currentClusterSummary)"><lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addNode }}</span></el-button>
        </template>
        <component :is="nodeTableComponent"></component>
      </detail-section>
      <detail-section :title="t.nodeEnvironmentInfo">
        <component :is="nodeCardsComponent"></component>
      </detail-section>
    </div>
  </div>`, {
  setupPage(ctx) {
    const clusters = useClusters();
    const metrics = Vue.computed(() => [
      {key: 'nodes', label: ctx.t.totalNodes, value: clusters.currentNodes.length, sub: ctx.t.nodeRoles, accent: true},
      {key: 'ready', label: ctx.t.readyNodes, value: `${clusters.readyNodeCount}/${clusters.currentNodes.length}`, sub: ctx.t.nodeReadiness},
      {key: 'risks', label: ctx.t.riskItems, value: clusters.riskCount, sub: ctx.t.environmentCheck},
      {key: 'components', label: ctx.t.activeComponents,
        value: `${clusters.activeComponentCount}/${clusters.currentComponents.length}`, sub: ctx.t.componentReadiness},
    ]);
    // The nodes page provides the node table and environment cards.
    const nodeTableComponent = Vue.computed(() => (TarsenComponents.NodeTable ? 'node-table' : 'simple-node-list'));
    const nodeCardsComponent = Vue.computed(() => (TarsenComponents.NodeEnvironmentCards ? 'node-environment-cards' : 'span'));
    return {
      ...fromShell(ctx, 't', 'activeNav', 'reloadAll', 'isAdmin', 'badgeStatus'),
      clusters, metrics, nodeTableComponent, nodeCardsComponent,
    };
  },
});

// The node rows as a plain table, until the nodes page brings its own.
TarsenComponents.SimpleNodeList = {
  name: 'SimpleNodeList',
  setup() {
    const c = Vue.inject('console');
    const clusters = useClusters();
    const columns = Vue.computed(() => [
      {label: c.t.ip, prop: 'ip', minWidth: 140},
      {label: c.t.roles, prop: 'roles', minWidth: 160},
      {label: c.t.status, slot: 'status', width: 140},
    ]);
    return {c, clusters, columns};
  },
  template: `
    <data-table :data="clusters.currentNodes" :columns="columns" :empty-text="c.t.noNodes" :show-pagination="false">
      <template #status="{ row }"><status-badge :status="c.badgeStatus(row.status)" :label="row.status"></status-badge></template>
    </data-table>`,
};
