// The overview: the selected cluster's health, the fleet's figures, the
// first clusters and the latest task.
import * as Vue from 'vue';

import {useClusters} from '../lib/clusters.js';
import {fromShell} from '../lib/shell.js';
import {useTasks} from '../lib/tasks.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages.overview = consolePage(`
  <div class="page page--overview">
    <header-box :title="t.overview">
      <template #actions>
        <el-button v-if="isAdmin" type="primary" @click="clusters.openClusterDrawer"><lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.addCluster }}</span></el-button>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <empty-state v-if="!clusters.list.length" icon="boxes" :title="t.noCluster" :hint="t.noClusterHint" class="overview__empty">
        <template #action v-if="isAdmin">
          <el-button type="primary" @click="clusters.openClusterDrawer">{{ t.addCluster }}</el-button>
        </template>
      </empty-state>
      <div v-else class="overview-grid">
        <div class="overview-hero">
          <div class="cluster-hero__caption">{{ t.currentCluster }}</div>
          <div class="overview-hero__head">
            <span class="type-h2">{{ clusters.selectedClusterName }}</span>
            <cluster-selector></cluster-selector>
            <status-badge :status="badgeStatus(clusters.selectedClusterStatus)" :label="clusters.selectedClusterStatus"></status-badge>
          </div>
          <div class="overview-hero__score">
            <span class="type-kpi overview-hero__score-value">{{ clusters.clusterHealthScore }}%</span>
            <span class="overview-hero__score-caption">{{ t.healthScore }}</span>
          </div>
          <usage-bar :used="clusters.clusterHealthScore" :total="100" color="primary">{{ clusters.clusterHealthScore }}%</usage-bar>
          <role-grid></role-grid>
          <metrics-strip :items="metrics"></metrics-strip>
          <div class="overview-hero__actions">
            <el-button @click="activeNav = 'clusters'">{{ t.openCluster }}</el-button>
            <el-button type="primary" :disabled="!isAdmin || clusters.busy || clusters.selectedClusterId === null || !clusters.canAddNodeCluster(clusters.currentClusterSummary)"
                       @click="clusters.addNodeForCluster(clusters.currentClusterSummary)">{{ t.addNode }}</el-button>
          </div>
        </div>
        <div class="overview-side">
          <kv-card :title="t.currentCluster" :items="currentItems">
            <template #status><status-badge :status="badgeStatus(clusters.selectedClusterStatus)" :label="clusters.selectedClusterStatus"></status-badge></template>
          </kv-card>
          <kv-card :title="t.clusters">
            <template #headerRight><el-button link type="primary" @click="activeNav = 'clusters'">{{ t.clusters }}</el-button></template>
            <div v-for="row in clusters.clusterSummaryRows.slice(0, 4)" :key="row.id" class="overview-cluster"
                 :class="{'overview-cluster--selected': String(row.id) === String(clusters.selectedClusterId)}" @click="clusters.selectCluster(row.id)">
              <span class="overview-cluster__name">{{ row.name }}</span>
              <span class="overview-cluster__nodes">{{ t.totalNodes }} {{ row.nodeCount }}</span>
              <status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge>
            </div>
          </kv-card>
          <kv-card :title="t.latestTask">
            <template #headerRight><el-button link type="primary" @click="activeNav = 'tasks'">{{ t.tasks }}</el-button></template>
            <template v-if="clusters.latestTask">
              <div class="overview-task__head">#{{ clusters.latestTask.id }} {{ clusters.latestTask.type }}
                <status-badge :status="badgeStatus(clusters.latestTask.status)" :label="clusters.latestTask.status"></status-badge></div>
              <command-text class="overview-task__command" :text="clusters.latestTask.command_redacted || '-'"></command-text>
              <el-button size="small" @click="tasks.openTask(clusters.latestTask)">{{ t.viewLogs }}</el-button>
            </template>
            <empty-state v-else icon="history" :title="t.noRecentTask"></empty-state>
          </kv-card>
        </div>
      </div>
    </div>
  </div>`, {
  setupPage(ctx) {
    const clusters = useClusters();
    const tasks = useTasks();
    const metrics = Vue.computed(() => [
      {key: 'fleet', label: ctx.t.activeFleet, value: `${clusters.overviewMetrics.active}/${clusters.overviewMetrics.clusters}`,
        sub: ctx.t.clusters, accent: true},
      {key: 'nodes', label: ctx.t.nodeReadiness, value: `${clusters.readyNodeCount}/${clusters.currentNodes.length}`, sub: ctx.t.readyNodes},
      {key: 'components', label: ctx.t.componentReadiness,
        value: `${clusters.activeComponentCount}/${clusters.currentComponents.length}`, sub: ctx.t.activeComponents},
      {key: 'tasks', label: ctx.t.tasks, value: tasks.list.length, sub: clusters.latestTask?.status || ctx.t.noRecentTask},
    ]);
    const currentItems = Vue.computed(() => [
      {key: 'status', label: ctx.t.status, value: clusters.selectedClusterStatus},
      {key: 'host', label: ctx.t.maintenanceHost, value: clusters.currentClusterSummary.maintenanceHost || '-'},
      {key: 'updated', label: ctx.t.updatedAt, value: clusters.currentClusterSummary.updatedAtText || '-'},
    ]);
    return {
      ...fromShell(ctx, 't', 'isAdmin', 'reloadAll', 'badgeStatus', 'activeNav'),
      clusters, tasks, metrics, currentItems,
    };
  },
});
