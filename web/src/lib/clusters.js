// Clusters in the console: summary rows, the selected cluster and its
// derived figures, the gates that decide which actions are offered, cluster
// creation, the maintenance SSH test, manual advance and removal.
import * as Vue from 'vue';

import {TarsenDomains} from './domains.js';
import {useNodes} from './nodes.js';
import {notify} from './shell_api.js';
import {useTasks} from './tasks.js';
import {TarsenUtil} from './util.js';

const kReadyWords = new Set(['active', 'ready', 'running', 'healthy', 'installed', 'success']);
const kClusterRoles = ['master', 'worker', 'etcd'];

function isReadyStatus(status) {
  return kReadyWords.has(String(status ?? '').toLowerCase());
}

function nodeRoles(node) {
  return Array.isArray(node?.roles) ? node.roles.map((r) => String(r)) : [];
}

function isClusterRoleNode(node) {
  const roles = nodeRoles(node);
  return !node?.is_maintenance && !roles.includes('maintenance') &&
    roles.some((r) => kClusterRoles.includes(r));
}

function isInitializedClusterRoleNode(node) {
  return isClusterRoleNode(node) &&
    (Boolean(node.initialized_at) || isReadyStatus(node.status) || isReadyStatus(node.phase));
}

// The SSH settings of a form as the daemon reads them.
function sshPayload(form) {
  const f = form || {};
  const authType = f.auth_type || (f.private_key_path ? 'private_key' : 'password');
  const port = Number(f.ssh_port);
  return {
    auth_type: authType,
    ssh_user: f.ssh_user ?? '',
    ssh_port: Number.isFinite(port) && port !== 0 ? port : 22,
    password: authType === 'password' ? (f.password || '') : '',
    sudo_password: f.sudo ? (f.sudo_password || '') : '',
    private_key_path: authType === 'private_key' ? (f.private_key_path || '') : '',
    sudo: Boolean(f.sudo),
  };
}

function splitTags(text) {
  return String(text ?? '').split(/[,\n\r]/).map((t) => t.trim()).filter((t) => t);
}

function emptyClusterDetail() {
  return {status: 'not_initialized', nodes: [], components: []};
}

TarsenDomains.define('clusters', (clusters, ctx) => {
  const nodes = useNodes();
  const tasks = useTasks();
  clusters.list = [];
  clusters.selectedClusterId = null;
  clusters.cluster = emptyClusterDetail();
  clusters.busy = false;
  clusters.clusterSearch = '';
  clusters.clusterStatusFilter = '';
  clusters.clusterDrawerOpen = false;
  clusters.clusterSubmitting = false;
  const freshClusterForm = () => ({
    name: '',
    description: '',
    tagsText: '',
    maintenance: {
      host: '',
      access_mode: 'online',
      resources_url: ctx.serviceConfig?.resources_url || '',
      installer_url: '',
      resource_url: '',
      installer_dir: '/opt/tarsen/installer',
      ssh: {ssh_user: 'root', ssh_port: 22, auth_type: 'password', password: '', sudo_password: '',
        private_key_path: '', sudo: false},
    },
  });
  clusters.clusterForm = freshClusterForm();
  clusters.resetClusterForm = () => {
    clusters.clusterForm = freshClusterForm();
  };
  clusters.openClusterDrawer = () => {
    clusters.resetClusterForm();
    clusters.clusterDrawerOpen = true;
    ctx.afterDrawerOpen();
  };

  clusters.clusterSummaryRows = Vue.computed(() => clusters.list.map((c) => {
    const record = c.cluster || {};
    const tags = Array.isArray(c.tags) ? c.tags : [];
    const nodeList = Array.isArray(c.nodes) ? c.nodes : [];
    const componentList = Array.isArray(c.components) ? c.components : [];
    return {
      ...c,
      descriptionText: c.description || record.description || '-',
      tagsLabel: tags.length ? tags.join(', ') : '-',
      maintenanceHost: c.maintenance?.host || record.maintenance_host || '-',
      nodeCount: nodeList.length,
      componentCount: componentList.filter((x) => x.status === 'active').length,
      updatedAtText: record.updated_at ? ctx.fmtTime(record.updated_at) : '-',
    };
  }));
  clusters.clusterStatusOptions = Vue.computed(() => {
    const out = [];
    for (const c of clusters.list) if (c.status && !out.includes(c.status)) out.push(c.status);
    return out;
  });
  clusters.clusterRows = Vue.computed(() => {
    const q = String(clusters.clusterSearch || '').trim().toLowerCase();
    return clusters.clusterSummaryRows.filter((r) => {
      const hay = [r.name, r.descriptionText, r.tagsLabel, r.maintenanceHost, r.status].join(' ').toLowerCase();
      return (!q || hay.includes(q)) && (!clusters.clusterStatusFilter || r.status === clusters.clusterStatusFilter);
    });
  });
  clusters.currentClusterSummary = Vue.computed(() =>
    clusters.clusterSummaryRows.find((r) => String(r.id) === String(clusters.selectedClusterId)) ||
    clusters.clusterSummaryRows[0] || {});
  const pick = (detailList, summaryList) =>
    (Array.isArray(detailList) && detailList.length ? detailList : (Array.isArray(summaryList) ? summaryList : []));
  clusters.currentNodes = Vue.computed(() => pick(clusters.cluster?.nodes, clusters.currentClusterSummary.nodes));
  clusters.currentComponents = Vue.computed(() => pick(clusters.cluster?.components, clusters.currentClusterSummary.components));
  clusters.storedComponents = Vue.computed(() =>
    pick(clusters.cluster?.stored_components, clusters.currentClusterSummary.stored_components));
  clusters.selectedClusterStatus = Vue.computed(() =>
    clusters.currentClusterSummary.status || clusters.cluster?.status || 'not_initialized');
  clusters.selectedClusterName = Vue.computed(() =>
    clusters.currentClusterSummary.name || clusters.cluster?.name || ctx.t.noCluster);
  clusters.readyNodeCount = Vue.computed(() =>
    clusters.currentNodes.filter((n) => isReadyStatus(n.status) || isReadyStatus(n.phase)).length);
  clusters.activeComponentCount = Vue.computed(() =>
    clusters.currentComponents.filter((c) => isReadyStatus(c.status)).length);
  clusters.latestTask = Vue.computed(() => tasks.list[0] || clusters.cluster?.latest_task || null);
  clusters.roleDistribution = Vue.computed(() => {
    const out = {master: 0, etcd: 0, worker: 0};
    for (const n of clusters.currentNodes) {
      for (const r of new Set(nodeRoles(n))) if (r in out) out[r] += 1;
    }
    return out;
  });
  clusters.riskCount = Vue.computed(() => clusters.currentNodes.reduce((sum, n) => {
    const report = TarsenUtil.parseJSON(n.check_report_json ?? n.check_report, {});
    const v = Number(report?.blocking_risk_count);
    return sum + (Number.isFinite(v) ? v : 0);
  }, 0));
  Vue.watch(() => clusters.cluster?.busy, (b) => { clusters.busy = Boolean(b); }, {immediate: true});

  // ---- gates ----
  clusters.clusterInitLocked = (row) => (row?.nodes || []).some(isInitializedClusterRoleNode);
  clusters.hasClusterRoleNode = (list) => (list || []).some((n) =>
    ['ready', 'active'].includes(String(n.status ?? '').toLowerCase()) &&
    nodeRoles(n).some((r) => kClusterRoles.includes(r)));
  clusters.canInitCluster = (row) => {
    const s = String(row?.status ?? '').toLowerCase();
    if (['prepared', 'install_failed', 'init_failed'].includes(s)) return true;
    const rowNodes = row?.nodes && row.nodes.length ? row.nodes : clusters.currentNodes;
    return s === 'ready' && !clusters.hasClusterRoleNode(rowNodes);
  };
  clusters.canAddNodeCluster = (row) => ['inited', 'ready', 'active'].includes(String(row?.status ?? '').toLowerCase());
  const advanceable = new Set(['prepare_failed', 'init_failed', 'install_failed', 'destroy_failed']);
  clusters.clusterActions = (row) => {
    const admin = ctx.isAdmin;
    const busy = clusters.busy;
    /** @type {RowAction[]} */
    const actions = [
      {label: ctx.t.viewDetail, icon: 'eye', onClick: () => clusters.openClusterDetail(row)},
      {label: ctx.t.initCluster, icon: 'rocket', onClick: () => clusters.openClusterView(row, 'init'),
        disabled: !admin || busy || clusters.clusterInitLocked(row) || !clusters.canInitCluster(row)},
      {label: ctx.t.addNode, icon: 'plus', onClick: () => clusters.addNodeForCluster(row),
        disabled: !admin || busy || !clusters.canAddNodeCluster(row)},
    ];
    if (advanceable.has(String(row?.status ?? '').toLowerCase())) {
      actions.push({label: ctx.t.manualAdvance, icon: 'skip-forward', type: 'warning',
        onClick: () => clusters.advanceClusterStatus(row), disabled: !admin || busy});
    }
    actions.push(
      {label: ctx.t.remove, icon: 'trash-2', danger: true, onClick: () => clusters.removeCluster(row, false),
        disabled: !admin || busy},
      {label: ctx.t.forceRemove, icon: 'shield-x', danger: true, onClick: () => clusters.removeCluster(row, true),
        disabled: !admin},
      {label: ctx.t.components, icon: 'package-check', onClick: () => clusters.openClusterView(row, 'components')},
      {label: ctx.t.viewNodes, icon: 'server', onClick: () => clusters.openClusterView(row, 'nodes')},
    );
    return actions;
  };

  // ---- overview figures ----
  clusters.overviewMetrics = Vue.computed(() => {
    const all = clusters.list;
    const activeWords = ['active', 'prepared', 'inited', 'ready'];
    return {
      clusters: all.length,
      active: all.filter((c) => activeWords.includes(c.status)).length,
      nodes: all.reduce((s, c) => s + (Array.isArray(c.nodes) ? c.nodes.length : 0), 0),
      components: all.reduce((s, c) => s + (Array.isArray(c.components)
        ? c.components.filter((x) => x.status === 'active').length : 0), 0),
    };
  });
  clusters.clusterHealthScore = Vue.computed(() => {
    if (!clusters.list.length) return 0;
    const s = isReadyStatus(clusters.selectedClusterStatus) ? 1 : 0;
    const n = clusters.currentNodes.length;
    const m = clusters.currentComponents.length;
    return Math.round((100 * (s + clusters.readyNodeCount + clusters.activeComponentCount)) / Math.max(1, n + m + 1));
  });

  // ---- selection and detail ----
  clusters.clusterScoped = (path) => {
    const id = clusters.selectedClusterId ?? clusters.cluster?.id;
    if (id === null || id === undefined || id === '') throw new Error(ctx.t.noCluster);
    return `/api/clusters/${encodeURIComponent(id)}${path || ''}`;
  };
  // Reads of the detail, numbered: a reply that a later read has overtaken
  // (a large cluster's slow read, then another cluster chosen) is dropped,
  // so that the rows shown are always those of the cluster selected.
  let detailReads = 0;
  clusters.refreshClusterDetail = async () => {
    const read = ++detailReads;
    if (clusters.selectedClusterId === null || clusters.selectedClusterId === undefined) {
      clusters.cluster = emptyClusterDetail();
      return;
    }
    const detail = await ctx.api(`/api/clusters/${encodeURIComponent(clusters.selectedClusterId)}`);
    if (read === detailReads) clusters.cluster = detail;
  };
  ctx.onReload('clusters', async () => {
    clusters.list = await ctx.loadList('/api/clusters');
    const ids = clusters.list.map((c) => c.id);
    if (clusters.selectedClusterId === null || !ids.includes(clusters.selectedClusterId)) {
      clusters.selectedClusterId = ids.length ? ids[0] : null;
    }
  });
  ctx.onReload('detail', () => clusters.refreshClusterDetail());
  // The detail read when a task started says the runner is busy; nothing else
  // reads it again when the task ends, so while it says so every poll does,
  // or the actions it gates would stay disabled.
  ctx.onPoll(async () => {
    if (clusters.busy) await clusters.refreshClusterDetail();
  });
  ctx.onProjectChange(() => {
    detailReads++;
    clusters.selectedClusterId = null;
    clusters.cluster = emptyClusterDetail();
  });
  clusters.selectCluster = async (id) => {
    clusters.selectedClusterId = id;
    try {
      await clusters.refreshClusterDetail();
    } catch (e) {
      notify(e.message, 'error');
    }
    ctx.iconPass();
  };
  clusters.openClusterView = async (row, nav) => {
    const id = row?.id ?? row?.cluster?.id;
    if (id === null || id === undefined) return;
    await clusters.selectCluster(id);
    ctx.activeNav = nav;
  };
  clusters.openClusterDetail = (row) => clusters.openClusterView(row, 'cluster-detail');
  clusters.addNodeForCluster = async (row) => {
    await clusters.openClusterView(row, 'nodes');
    nodes.openAddNodeDrawer();
  };

  // ---- actions ----
  clusters.createCluster = async () => {
    clusters.clusterSubmitting = true;
    try {
      const f = clusters.clusterForm;
      const body = {
        name: f.name,
        description: f.description,
        tags: splitTags(f.tagsText),
        maintenance: {
          host: f.maintenance.host,
          access_mode: f.maintenance.access_mode,
          resources_url: f.maintenance.resources_url,
          kube_resources_base_url: ctx.systemDefaults.kube_resources_base_url,
          installer_dir: f.maintenance.installer_dir,
          ssh: sshPayload(f.maintenance.ssh),
        },
      };
      const reply = await ctx.api('/api/clusters', {method: 'POST', body});
      const created = reply.cluster || reply;
      clusters.selectedClusterId = created.id ?? null;
      clusters.clusterDrawerOpen = false;
      clusters.resetClusterForm();
      await ctx.refreshAll();
      notify(`${ctx.t.addCluster} #${created.name || created.id}`);
      if (reply.task) tasks.openTask(reply.task);
    } catch (e) {
      notify(e.message, 'error');
    } finally {
      clusters.clusterSubmitting = false;
    }
  };
  clusters.testMaintenanceSSH = ctx.submitOnce('testMaintenanceSSH', async () => {
    try {
      const task = await ctx.api('/api/ssh/test', {method: 'POST',
        body: {host: clusters.clusterForm.maintenance.host, ssh: sshPayload(clusters.clusterForm.maintenance.ssh)}});
      await tasks.refreshTasks(false);
      tasks.openTask(task);
    } catch (e) {
      notify(e.message, 'error');
    }
  });
  clusters.advanceClusterStatus = async (row) => {
    const id = row?.id ?? row?.cluster?.id;
    if (id === null || id === undefined) return;
    try {
      await ctx.api(`/api/clusters/${encodeURIComponent(id)}/advance-status`, {method: 'POST', body: {}});
      await ctx.refreshAll();
      notify(ctx.t.manualAdvance);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
  clusters.removeCluster = async (row, force) => {
    const id = row?.id ?? row?.cluster?.id;
    if (id === null || id === undefined) return;
    const name = row?.name || row?.cluster?.name || String(id);
    const confirmation = `${force ? 'force remove ' : 'remove '}${name}`;
    if (!(await ctx.confirmTyped(confirmation))) return;
    try {
      const reply = await ctx.api(`/api/clusters/${encodeURIComponent(id)}`,
          {method: 'DELETE', body: {confirmation, force: Boolean(force)}});
      if (String(clusters.selectedClusterId) === String(id)) clusters.selectedClusterId = null;
      await ctx.refreshAll();
      if (reply && reply.id !== undefined) tasks.openTask(reply);
      else notify(`${force ? ctx.t.forceRemove : ctx.t.remove} ${name}`);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
});

export {isReadyStatus, isClusterRoleNode, isInitializedClusterRoleNode, sshPayload};

export const useClusters = () => TarsenDomains.use('clusters');
