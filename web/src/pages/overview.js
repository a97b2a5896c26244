'use strict';
// The overview: the selected cluster's health, the fleet's figures, the
// first clusters and the latest task.
TarsenPages.overview = consolePage(`
  <div class="page page--overview">
    <header-box :title="t.overview">
      <template #actions>
        <el-button v-if="isAdmin" type="primary" @click="openClusterDrawer"><lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addCluster }}</span></el-button>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <empty-state v-if="!clusters.length" icon="boxes" :title="t.noCluster" :hint="t.noClusterHint" class="overview__empty">
        <template #action v-if="isAdmin">
          <el-button type="primary" @click="openClusterDrawer">{{ t.addCluster }}</el-button>
        </template>
      </empty-state>
      <div v-else class="overview-grid">
        <div class="overview-hero">
          <div class="cluster-hero__caption">{{ t.currentCluster }}</div>
          <div class="overview-hero__head">
            <span class="type-h2">{{ selectedClusterName }}</span>
            <cluster-selector></cluster-selector>
            <status-badge :status="badgeStatus(selectedClusterStatus)" :label="selectedClusterStatus"></status-badge>
          </div>
          <div class="overview-hero__score">
            <span class="type-kpi overview-hero__score-value">{{ clusterHealthScore }}%</span>
            <span class="overview-hero__score-caption">{{ t.healthScore }}</span>
          </div>
          <usage-bar :used="clusterHealthScore" :total="100" color="primary">{{ clusterHealthScore }}%</usage-bar>
          <role-grid></role-grid>
          <metrics-strip :items="metrics"></metrics-strip>
          <div class="overview-hero__actions">
            <el-button @click="activeNav = 'clusters'">{{ t.openCluster }}</el-button>
            <el-button type="primary" :disabled="!isAdmin || busy || selectedClusterId === null || !canAddNodeCluster(currentClusterSummary)"
                       @click="addNodeForCluster(currentClusterSummary)">{{ t.addNode }}</el-button>
          </div>
        </div>
        <div class="overview-side">
          <kv-card :title="t.currentCluster" :items="currentItems">
            <template #status><status-badge :status="badgeStatus(selectedClusterStatus)" :label="selectedClusterStatus"></status-badge></template>
          </kv-card>
          <kv-card :title="t.clusters">
            <template #headerRight><el-button link type="primary" @click="activeNav = 'clusters'">{{ t.clusters }}</el-button></template>
            <div v-for="row in clusterSummaryRows.slice(0, 4)" :key="row.id" class="overview-cluster"
                 :class="{'overview-cluster--selected': String(row.id) === String(selectedClusterId)}" @click="selectCluster(row.id)">
              <span class="overview-cluster__name">{{ row.name }}</span>
              <span class="overview-cluster__nodes">{{ t.totalNodes }} {{ row.nodeCount }}</span>
              <status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge>
            </div>
          </kv-card>
          <kv-card :title="t.latestTask">
            <template #headerRight><el-button link type="primary" @click="activeNav = 'tasks'">{{ t.tasks }}</el-button></template>
            <template v-if="latestTask">
              <div class="overview-task__head">#{{ latestTask.id }} {{ latestTask.type }}
                <status-badge :status="badgeStatus(latestTask.status)" :label="latestTask.status"></status-badge></div>
              <command-text class="overview-task__command" :text="latestTask.command_redacted || '-'"></command-text>
              <el-button size="small" @click="openTask(latestTask)">{{ t.viewLogs }}</el-button>
            </template>
            <empty-state v-else icon="history" :title="t.noRecentTask"></empty-state>
          </kv-card>
        </div>
      </div>
    </div>
  </div>`, {
  setupPage(ctx) {
    const metrics = Vue.computed(() => [
      {key: 'fleet', label: ctx.t.activeFleet, value: `${ctx.overviewMetrics.active}/${ctx.overviewMetrics.clusters}`,
        sub: ctx.t.clusters, accent: true},
      {key: 'nodes', label: ctx.t.nodeReadiness, value: `${ctx.readyNodeCount}/${ctx.currentNodes.length}`, sub: ctx.t.readyNodes},
      {key: 'components', label: ctx.t.componentReadiness,
        value: `${ctx.activeComponentCount}/${ctx.currentComponents.length}`, sub: ctx.t.activeComponents},
      {key: 'tasks', label: ctx.t.tasks, value: ctx.tasks.length, sub: ctx.latestTask?.status || ctx.t.noRecentTask},
    ]);
    const currentItems = Vue.computed(() => [
      {key: 'status', label: ctx.t.status, value: ctx.selectedClusterStatus},
      {key: 'host', label: ctx.t.maintenanceHost, value: ctx.currentClusterSummary.maintenanceHost || '-'},
      {key: 'updated', label: ctx.t.updatedAt, value: ctx.currentClusterSummary.updatedAtText || '-'},
    ]);
    return {metrics, currentItems};
  },
});
