'use strict';
// Clusters in the console: summary rows, the selected cluster and its
// derived figures, the gates that decide which actions are offered, cluster
// creation, the maintenance SSH test, manual advance and removal.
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

TarsenModules.push((ctx) => {
  ctx.isReadyStatus = isReadyStatus;
  ctx.sshPayload = sshPayload;
  ctx.clusterSearch = '';
  ctx.clusterStatusFilter = '';
  ctx.clusterDrawerOpen = false;
  ctx.clusterSubmitting = false;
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
  ctx.clusterForm = freshClusterForm();
  ctx.resetClusterForm = () => {
    ctx.clusterForm = freshClusterForm();
  };
  ctx.openClusterDrawer = () => {
    ctx.resetClusterForm();
    ctx.clusterDrawerOpen = true;
    ctx.afterDrawerOpen();
  };

  ctx.clusterSummaryRows = Vue.computed(() => ctx.clusters.map((c) => {
    const record = c.cluster || {};
    const tags = Array.isArray(c.tags) ? c.tags : [];
    const nodes = Array.isArray(c.nodes) ? c.nodes : [];
    const components = Array.isArray(c.components) ? c.components : [];
    return {
      ...c,
      descriptionText: c.description || record.description || '-',
      tagsLabel: tags.length ? tags.join(', ') : '-',
      maintenanceHost: c.maintenance?.host || record.maintenance_host || '-',
      nodeCount: nodes.length,
      componentCount: components.filter((x) => x.status === 'active').length,
      updatedAtText: record.updated_at ? ctx.fmtTime(record.updated_at) : '-',
    };
  }));
  ctx.clusterStatusOptions = Vue.computed(() => {
    const out = [];
    for (const c of ctx.clusters) if (c.status && !out.includes(c.status)) out.push(c.status);
    return out;
  });
  ctx.clusterRows = Vue.computed(() => {
    const q = String(ctx.clusterSearch || '').trim().toLowerCase();
    return ctx.clusterSummaryRows.filter((r) => {
      const hay = [r.name, r.descriptionText, r.tagsLabel, r.maintenanceHost, r.status].join(' ').toLowerCase();
      return (!q || hay.includes(q)) && (!ctx.clusterStatusFilter || r.status === ctx.clusterStatusFilter);
    });
  });
  ctx.currentClusterSummary = Vue.computed(() =>
    ctx.clusterSummaryRows.find((r) => String(r.id) === String(ctx.selectedClusterId)) ||
    ctx.clusterSummaryRows[0] || {});
  const pick = (detailList, summaryList) =>
    (Array.isArray(detailList) && detailList.length ? detailList : (Array.isArray(summaryList) ? summaryList : []));
  ctx.currentNodes = Vue.computed(() => pick(ctx.cluster?.nodes, ctx.currentClusterSummary.nodes));
  ctx.currentComponents = Vue.computed(() => pick(ctx.cluster?.components, ctx.currentClusterSummary.components));
  ctx.storedComponents = Vue.computed(() =>
    pick(ctx.cluster?.stored_components, ctx.currentClusterSummary.stored_components));
  ctx.selectedClusterStatus = Vue.computed(() =>
    ctx.currentClusterSummary.status || ctx.cluster?.status || 'not_initialized');
  ctx.selectedClusterName = Vue.computed(() =>
    ctx.currentClusterSummary.name || ctx.cluster?.name || ctx.t.noCluster);
  ctx.readyNodeCount = Vue.computed(() =>
    ctx.currentNodes.filter((n) => isReadyStatus(n.status) || isReadyStatus(n.phase)).length);
  ctx.activeComponentCount = Vue.computed(() =>
    ctx.currentComponents.filter((c) => isReadyStatus(c.status)).length);
  ctx.latestTask = Vue.computed(() => ctx.tasks[0] || ctx.cluster?.latest_task || null);
  ctx.roleDistribution = Vue.computed(() => {
    const out = {master: 0, etcd: 0, worker: 0};
    for (const n of ctx.currentNodes) {
      for (const r of new Set(nodeRoles(n))) if (r in out) out[r] += 1;
    }
    return out;
  });
  ctx.riskCount = Vue.computed(() => ctx.currentNodes.reduce((sum, n) => {
    const report = TarsenUtil.parseJSON(n.check_report_json ?? n.check_report, {});
    const v = Number(report?.blocking_risk_count);
    return sum + (Number.isFinite(v) ? v : 0);
  }, 0));
  Vue.watch(() => ctx.cluster?.busy, (b) => { ctx.busy = Boolean(b); }, {immediate: true});

  // ---- gates ----
  ctx.clusterInitLocked = (row) => (row?.nodes || []).some(isInitializedClusterRoleNode);
  ctx.hasClusterRoleNode = (nodes) => (nodes || []).some((n) =>
    ['ready', 'active'].includes(String(n.status ?? '').toLowerCase()) &&
    nodeRoles(n).some((r) => kClusterRoles.includes(r)));
  ctx.canInitCluster = (row) => {
    const s = String(row?.status ?? '').toLowerCase();
    if (['prepared', 'install_failed', 'init_failed'].includes(s)) return true;
    const nodes = row?.nodes && row.nodes.length ? row.nodes : ctx.currentNodes;
    return s === 'ready' && !ctx.hasClusterRoleNode(nodes);
  };
  ctx.canAddNodeCluster = (row) => ['inited', 'ready', 'active'].includes(String(row?.status ?? '').toLowerCase());
  const advanceable = new Set(['prepare_failed', 'init_failed', 'install_failed', 'destroy_failed']);
  ctx.clusterActions = (row) => {
    const admin = ctx.isAdmin;
    const busy = ctx.busy;
    const actions = [
      {label: ctx.t.viewDetail, icon: 'eye', onClick: () => ctx.openClusterDetail(row)},
      {label: ctx.t.initCluster, icon: 'rocket', onClick: () => ctx.openClusterView(row, 'init'),
        disabled: !admin || busy || ctx.clusterInitLocked(row) || !ctx.canInitCluster(row)},
      {label: ctx.t.addNode, icon: 'plus', onClick: () => ctx.addNodeForCluster(row),
        disabled: !admin || busy || !ctx.canAddNodeCluster(row)},
    ];
    if (advanceable.has(String(row?.status ?? '').toLowerCase())) {
      actions.push({label: ctx.t.manualAdvance, icon: 'skip-forward', type: 'warning',
        onClick: () => ctx.advanceClusterStatus(row), disabled: !admin || busy});
    }
    actions.push(
      {label: ctx.t.remove, icon: 'trash-2', danger: true, onClick: () => ctx.removeCluster(row, false),
        disabled: !admin || busy},
      {label: ctx.t.forceRemove, icon: 'shield-x', danger: true, onClick: () => ctx.removeCluster(row, true),
        disabled: !admin},
      {label: ctx.t.components, icon: 'package-check', onClick: () => ctx.openClusterView(row, 'components')},
      {label: ctx.t.viewNodes, icon: 'server', onClick: () => ctx.openClusterView(row, 'nodes')},
    );
    return actions;
  };

  // ---- overview figures ----
  ctx.overviewMetrics = Vue.computed(() => {
    const all = ctx.clusters;
    const activeWords = ['active', 'prepared', 'inited', 'ready'];
    return {
      clusters: all.length,
      active: all.filter((c) => activeWords.includes(c.status)).length,
      nodes: all.reduce((s, c) => s + (Array.isArray(c.nodes) ? c.nodes.length : 0), 0),
      components: all.reduce((s, c) => s + (Array.isArray(c.components)
        ? c.components.filter((x) => x.status === 'active').length : 0), 0),
    };
  });
  ctx.clusterHealthScore = Vue.computed(() => {
    if (!ctx.clusters.length) return 0;
    const s = isReadyStatus(ctx.selectedClusterStatus) ? 1 : 0;
    const n = ctx.currentNodes.length;
    const m = ctx.currentComponents.length;
    return Math.round((100 * (s + ctx.readyNodeCount + ctx.activeComponentCount)) / Math.max(1, n + m + 1));
  });

  // ---- selection and detail ----
  ctx.clusterScoped = (path) => {
    const id = ctx.selectedClusterId ?? ctx.cluster?.id;
    if (id === null || id === undefined || id === '') throw new Error(ctx.t.noCluster);
    return `/api/clusters/${encodeURIComponent(id)}${path || ''}`;
  };
  ctx.refreshClusterDetail = async () => {
    if (ctx.selectedClusterId === null || ctx.selectedClusterId === undefined) {
      ctx.cluster = emptyClusterDetail();
      return;
    }
    ctx.cluster = await ctx.api(`/api/clusters/${encodeURIComponent(ctx.selectedClusterId)}`);
  };
  ctx.refreshHooks.push({stage: 'detail', run: () => ctx.refreshClusterDetail()});
  ctx.clusterSelectionHooks = [];
  ctx.selectCluster = async (id) => {
    ctx.selectedClusterId = id;
    for (const h of ctx.clusterSelectionHooks) h(id);
    try {
      await ctx.refreshClusterDetail();
    } catch (e) {
      notify(e.message, 'error');
    }
    ctx.iconPass();
  };
  ctx.openClusterView = async (row, nav) => {
    const id = row?.id ?? row?.cluster?.id;
    if (id === null || id === undefined) return;
    await ctx.selectCluster(id);
    ctx.activeNav = nav;
  };
  ctx.openClusterDetail = (row) => ctx.openClusterView(row, 'cluster-detail');
  ctx.addNodeForCluster = async (row) => {
    await ctx.openClusterView(row, 'nodes');
    if (typeof ctx.openAddNodeDrawer === 'function') ctx.openAddNodeDrawer();
  };

  // ---- actions ----
  ctx.createCluster = async () => {
    ctx.clusterSubmitting = true;
    try {
      const f = ctx.clusterForm;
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
      ctx.selectedClusterId = created.id ?? null;
      ctx.clusterDrawerOpen = false;
      ctx.resetClusterForm();
      await ctx.refreshAll();
      notify(`${ctx.t.addCluster} #${created.name || created.id}`);
      if (reply.task) ctx.openTask(reply.task);
    } catch (e) {
      notify(e.message, 'error');
    } finally {
      ctx.clusterSubmitting = false;
    }
  };
  ctx.testMaintenanceSSH = async () => {
    try {
      const task = await ctx.api('/api/ssh/test', {method: 'POST',
        body: {host: ctx.clusterForm.maintenance.host, ssh: sshPayload(ctx.clusterForm.maintenance.ssh)}});
      await ctx.refreshTasks(false);
      ctx.openTask(task);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
  ctx.advanceClusterStatus = async (row) => {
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
  // A typed confirmation that must match the text exactly; its Confirm
  // button stays disabled until it does. The box takes its options as its
  // own state, so a ref given for the button's flag is what it reads.
  ctx.confirmTyped = async (text) => {
    const mismatch = Vue.ref(true);
    try {
      await ElementPlus.ElMessageBox.prompt(text, ctx.t.confirmation, {
        confirmButtonText: ctx.t.confirm,
        cancelButtonText: ctx.t.cancel,
        confirmButtonDisabled: mismatch,
        inputValidator: (value) => {
          mismatch.value = value !== text;
          return !mismatch.value || text;
        },
      });
      return true;
    } catch {
      return false;
    }
  };
  ctx.removeCluster = async (row, force) => {
    const id = row?.id ?? row?.cluster?.id;
    if (id === null || id === undefined) return;
    const name = row?.name || row?.cluster?.name || String(id);
    const confirmation = `${force ? 'force remove ' : 'remove '}${name}`;
    if (!(await ctx.confirmTyped(confirmation))) return;
    try {
      const reply = await ctx.api(`/api/clusters/${encodeURIComponent(id)}`,
          {method: 'DELETE', body: {confirmation, force: Boolean(force)}});
      if (String(ctx.selectedClusterId) === String(id)) ctx.selectedClusterId = null;
      await ctx.refreshAll();
      if (reply && reply.id !== undefined) ctx.openTask(reply);
      else notify(`${force ? ctx.t.forceRemove : ctx.t.remove} ${name}`);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
});
