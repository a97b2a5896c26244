'use strict';
// The cluster detail: the selected cluster's hero, figures, roles and nodes.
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
          <div class="cluster-hero__title"><span class="type-h2">{{ selectedClusterName }}</span>
            <status-badge :status="badgeStatus(selectedClusterStatus)" :label="selectedClusterStatus"></status-badge></div>
          <div class="cluster-hero__desc">{{ currentClusterSummary.descriptionText || '-' }}</div>
        </div>
        <div class="cluster-hero__facts">
          <div><span>{{ t.maintenanceHost }}</span><b>{{ currentClusterSummary.maintenanceHost || '-' }}</b></div>
          <div><span>{{ t.tags }}</span><b>{{ currentClusterSummary.tagsLabel || '-' }}</b></div>
          <div><span>{{ t.updatedAt }}</span><b>{{ currentClusterSummary.updatedAtText || '-' }}</b></div>
        </div>
      </div>
      <metrics-strip :items="metrics"></metrics-strip>
      <role-grid></role-grid>
      <detail-section :title="t.nodes">
        <template #headerRight>
          <el-button type="primary" size="small" :disabled="!isAdmin || busy || !cluster || cluster.status === 'not_initialized'"
                     @click="addNodeForCluster(currentClusterSummary)"><lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addNode }}</span></el-button>
        </template>
        <component :is="nodeTableComponent"></component>
      </detail-section>
      <detail-section :title="t.nodeEnvironmentInfo">
        <component :is="nodeCardsComponent"></component>
      </detail-section>
    </div>
  </div>`, {
  setupPage(ctx) {
    const metrics = Vue.computed(() => [
      {key: 'nodes', label: ctx.t.totalNodes, value: ctx.currentNodes.length, sub: ctx.t.nodeRoles, accent: true},
      {key: 'ready', label: ctx.t.readyNodes, value: `${ctx.readyNodeCount}/${ctx.currentNodes.length}`, sub: ctx.t.nodeReadiness},
      {key: 'risks', label: ctx.t.riskItems, value: ctx.riskCount, sub: ctx.t.environmentCheck},
      {key: 'components', label: ctx.t.activeComponents,
        value: `${ctx.activeComponentCount}/${ctx.currentComponents.length}`, sub: ctx.t.componentReadiness},
    ]);
    // The nodes page provides the node table and environment cards.
    const nodeTableComponent = Vue.computed(() => (TarsenComponents.NodeTable ? 'node-table' : 'simple-node-list'));
    const nodeCardsComponent = Vue.computed(() => (TarsenComponents.NodeEnvironmentCards ? 'node-environment-cards' : 'span'));
    return {metrics, nodeTableComponent, nodeCardsComponent};
  },
});

// The node rows as a plain table, until the nodes page brings its own.
TarsenComponents.SimpleNodeList = {
  name: 'SimpleNodeList',
  setup() {
    const c = Vue.inject('console');
    const columns = Vue.computed(() => [
      {label: c.t.ip, prop: 'ip', minWidth: 140},
      {label: c.t.roles, prop: 'roles', minWidth: 160},
      {label: c.t.status, slot: 'status', width: 140},
    ]);
    return {c, columns};
  },
  template: `
    <data-table :data="c.currentNodes" :columns="columns" :empty-text="c.t.noNodes" :show-pagination="false">
      <template #status="{ row }"><status-badge :status="c.badgeStatus(row.status)" :label="row.status"></status-badge></template>
    </data-table>`,
};
