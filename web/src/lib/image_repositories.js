'use strict';
// Image repositories (Harbor) installed on a host of a prepared cluster: the
// record form with its derived paths, the disk probe, installation, and the
// services and images views of an installed repository.
const kDefaultHarborPort = 8090;
const kDefaultMountDir = '/data';
const kDigestShown = 34;
const kEligibleClusterWords = new Set(['prepared', 'inited', 'ready', 'active', 'running', 'healthy', 'success']);
const kLockedRepositoryWords = new Set(['installed', 'active', 'success', 'healthy', 'running']);

TarsenModules.push((ctx) => {
  ctx.imageServiceDrawerOpen = false;
  ctx.imageServiceRow = null;
  ctx.imageServiceFilling = false;
  ctx.imageServiceDisksRaw = [];
  ctx.imageServiceProbing = false;
  ctx.imageServiceInstalling = false;
  ctx.imageServiceSaving = false;
  ctx.imageServicesDrawerOpen = false;
  ctx.imageImagesDrawerOpen = false;
  ctx.imageRepositoryViewRow = null;
  ctx.imageRepositoryViewLoading = false;
  ctx.imageRepositoryServicesOutput = null;
  ctx.imageRepositoryImagesOutput = null;

  const statusOf = (v) => String(v ?? '').toLowerCase();
  ctx.imageServiceClusterOptions = Vue.computed(() =>
    ctx.clusterSummaryRows.filter((c) => kEligibleClusterWords.has(statusOf(c.status))));
  ctx.imageRepositoryLocked = (formOrRow) =>
    Boolean(formOrRow?.locked) || kLockedRepositoryWords.has(statusOf(formOrRow?.status));

  const freshForm = () => ({
    id: 0, name: '', status: 'draft',
    cluster_id: ctx.imageServiceClusterOptions[0]?.id ?? '',
    use_maintenance_host: true, host: '',
    ssh_user: 'root', ssh_port: 22, auth_type: 'password',
    password: '', sudo_password: '', private_key_path: '', sudo: false,
    listen_host: '', listen_port: kDefaultHarborPort, admin_pass: '',
    device: '', mount_dir: kDefaultMountDir, data_volume: '',
  });
  ctx.imageServiceForm = freshForm();
  ctx.resetImageServiceForm = () => { ctx.imageServiceForm = freshForm(); };

  ctx.imageServiceSelectedCluster = Vue.computed(() => {
    const opts = ctx.imageServiceClusterOptions;
    return opts.find((c) => String(c.id) === String(ctx.imageServiceForm.cluster_id)) || opts[0] || null;
  });
  ctx.imageServiceMaintenance = Vue.computed(() => {
    const c = ctx.imageServiceSelectedCluster;
    return c?.maintenance || c?.cluster?.maintenance || {};
  });
  const maintenanceHost = () => {
    const m = ctx.imageServiceMaintenance;
    return m.host || ctx.imageServiceSelectedCluster?.cluster?.maintenance_host || '';
  };
  ctx.imageServiceMaintenanceHost = Vue.computed(() => maintenanceHost());
  ctx.imageServiceDeployHost = Vue.computed(() =>
    (ctx.imageServiceForm.use_maintenance_host ? maintenanceHost() : ctx.imageServiceForm.host) || '');
  ctx.imageServiceDisks = Vue.computed(() => ctx.imageServiceDisksRaw.filter((d) => d.available !== false));
  ctx.imageServiceSelectedDisk = Vue.computed(() =>
    ctx.imageServiceDisks.find((d) => d.device === ctx.imageServiceForm.device) || null);
  const solvanePath = () => {
    const base = ctx.imageServiceForm.mount_dir || ctx.imageServiceSelectedDisk?.mount_point || kDefaultMountDir;
    return `${String(base).replace(/\/+$/, '')}/solvane`;
  };
  ctx.imageServiceSolvanePath = Vue.computed(() => solvanePath());
  ctx.imageServiceDataVolume = Vue.computed(() => ctx.imageServiceForm.data_volume || `${solvanePath()}/data`);
  ctx.imageServiceDiskRows = Vue.computed(() => ctx.imageServiceDisks.map((d) => ({
    ...d,
    selectedText: d.device && d.device === ctx.imageServiceForm.device ? '✓' : '',
    filesystemText: d.formatted ? (d.filesystem || ctx.t.formattedDisk) : ctx.t.unformattedDisk,
    mountText: d.mount_point || '-',
    totalText: `${d.total_gb ?? 0}G`,
    freeText: `${d.free_gb ?? 0}G`,
  })));

  ctx.syncImageServiceClusterDefaults = () => {
    const cluster = ctx.imageServiceSelectedCluster;
    if (!cluster) return;
    const f = ctx.imageServiceForm;
    f.cluster_id = cluster.id;
    if (f.use_maintenance_host) f.host = maintenanceHost();
    if (!f.name) f.name = `${cluster.name || 'Cluster'} Harbor`;
    if (!f.listen_host) f.listen_host = ctx.imageServiceDeployHost || maintenanceHost();
    if (!f.mount_dir) f.mount_dir = kDefaultMountDir;
    if (!f.data_volume) f.data_volume = `${solvanePath()}/data`;
  };
  const clearTarget = () => {
    const f = ctx.imageServiceForm;
    f.device = '';
    ctx.imageServiceDisksRaw = [];
    f.listen_host = '';
    f.data_volume = '';
  };
  ctx.selectImageServiceCluster = (id) => {
    ctx.imageServiceForm.cluster_id = id;
    clearTarget();
    ctx.syncImageServiceClusterDefaults();
    ctx.iconPass();
  };
  ctx.setImageServiceDeployChoice = (useMaintenance) => {
    ctx.imageServiceForm.use_maintenance_host = useMaintenance;
    if (ctx.imageServiceFilling) return;
    clearTarget();
    ctx.syncImageServiceClusterDefaults();
  };
  // A full reload keeps the form on a cluster that is still eligible.
  ctx.refreshHooks.push({stage: 'clusters', run: () => {
    const opts = ctx.imageServiceClusterOptions;
    if (!opts.some((c) => String(c.id) === String(ctx.imageServiceForm.cluster_id))) {
      ctx.imageServiceForm.cluster_id = opts[0]?.id ?? '';
    }
  }});

  ctx.imageRepositoryRows = Vue.computed(() => ctx.imageRepositories.map((r) => {
    const summary = ctx.clusterSummaryRows.find((c) => String(c.id) === String(r.cluster_id));
    const stamp = r.installed_at || r.updated_at;
    return {
      ...r,
      clusterText: r.cluster_name || summary?.name || '-',
      listenText: r.listen_host ? `${r.listen_host}:${r.listen_port || kDefaultHarborPort}` : '-',
      storageText: r.solvane_dir || r.data_volume || r.mount_dir || '-',
      updatedAtText: stamp ? ctx.fmtTime(stamp) : '-',
      installedText: r.installed_at ? ctx.fmtTime(r.installed_at) : '-',
      locked: ctx.imageRepositoryLocked(r),
    };
  }));
  ctx.imageServiceFormLocked = Vue.computed(() =>
    ctx.imageRepositoryLocked(ctx.imageServiceForm) || Boolean(ctx.imageServiceRow?.locked));

  ctx.openImageRepositoryDrawer = (row) => {
    ctx.imageServiceRow = row || null;
    ctx.imageServiceDisksRaw = [];
    ctx.imageServiceFilling = true;
    if (!row) {
      ctx.resetImageServiceForm();
    } else {
      ctx.imageServiceForm = {
        ...freshForm(),
        id: row.id, name: row.name || '', status: row.status || 'draft', cluster_id: row.cluster_id,
        use_maintenance_host: row.use_maintenance_host !== false, host: row.deploy_host || '',
        ssh_user: row.ssh_user || 'root', ssh_port: row.ssh_port || 22, auth_type: row.auth_type || 'password',
        private_key_path: row.ssh_private_key_path || '', sudo: Boolean(row.sudo),
        listen_host: row.listen_host || '', listen_port: row.listen_port || kDefaultHarborPort,
        device: row.device || '', mount_dir: row.mount_dir || kDefaultMountDir, data_volume: row.data_volume || '',
      };
    }
    ctx.syncImageServiceClusterDefaults();
    ctx.imageServiceDrawerOpen = true;
    Vue.nextTick(() => {
      ctx.imageServiceFilling = false;
      ctx.afterDrawerOpen();
    });
  };

  const portOr = (v, fallback) => {
    const n = Number(v);
    return Number.isFinite(n) && n !== 0 ? n : fallback;
  };
  ctx.imageServiceRepositoryPayload = () => {
    ctx.syncImageServiceClusterDefaults();
    const f = ctx.imageServiceForm;
    const host = ctx.imageServiceDeployHost;
    const body = {
      name: f.name,
      cluster_id: Number(f.cluster_id),
      use_maintenance_host: Boolean(f.use_maintenance_host),
      host,
      device: f.device,
      mount_dir: f.mount_dir || kDefaultMountDir,
      listen_host: f.listen_host || host,
      listen_port: portOr(f.listen_port, kDefaultHarborPort),
      admin_pass: f.admin_pass || '',
      data_volume: ctx.imageServiceDataVolume,
    };
    if (!f.use_maintenance_host) body.ssh = ctx.sshPayload(f);
    return body;
  };
  const guard = () => {
    if (!ctx.imageServiceSelectedCluster) {
      ctx.notify(ctx.t.selectClusterFirst, 'error');
      return false;
    }
    if (ctx.imageServiceFormLocked) {
      ctx.notify(ctx.t.imageRepositoryLocked, 'warning');
      return false;
    }
    return true;
  };
  // Saves the form; the saved record, or an error thrown to the caller.
  const save = async () => {
    const f = ctx.imageServiceForm;
    const body = ctx.imageServiceRepositoryPayload();
    const saved = f.id
      ? await ctx.api(`/api/image-service/repositories/${encodeURIComponent(f.id)}`, {method: 'PATCH', body})
      : await ctx.api('/api/image-service/repositories', {method: 'POST', body});
    f.id = saved.id;
    f.status = saved.status || f.status;
    ctx.imageServiceRow = saved;
    try {
      const list = await ctx.api('/api/image-service/repositories');
      if (Array.isArray(list)) ctx.imageRepositories = list;
    } catch {
      // The old list stays until the next reload.
    }
    return saved;
  };
  ctx.saveImageRepositoryConfig = async () => {
    if (ctx.imageServiceFormLocked) {
      ctx.notify(ctx.t.imageRepositoryLocked, 'warning');
      return null;
    }
    if (!guard()) return null;
    ctx.imageServiceSaving = true;
    try {
      return await save();
    } catch (e) {
      ctx.notify(e.message, 'error');
      return null;
    } finally {
      ctx.imageServiceSaving = false;
    }
  };

  ctx.selectImageServiceDisk = (row) => {
    const f = ctx.imageServiceForm;
    f.device = row?.device || '';
    const mount = row?.mount_point;
    if (mount && mount !== '-') f.mount_dir = mount;
    else if (!f.mount_dir || f.mount_dir === '-') f.mount_dir = kDefaultMountDir;
    f.data_volume = `${solvanePath()}/data`;
  };
  ctx.probeImageServiceDisks = async () => {
    if (!guard()) return;
    ctx.imageServiceProbing = true;
    try {
      const p = ctx.imageServiceRepositoryPayload();
      const body = {cluster_id: p.cluster_id, use_maintenance_host: p.use_maintenance_host, host: p.host,
        ssh: ctx.sshPayload(ctx.imageServiceForm)};
      const reply = await ctx.api('/api/image-service/disks', {method: 'POST', body});
      ctx.imageServiceDisksRaw = Array.isArray(reply?.disks) ? reply.disks : [];
      const disks = ctx.imageServiceDisks;
      if (disks.length && !ctx.imageServiceForm.device) ctx.selectImageServiceDisk(disks[0]);
      ctx.notify(`${ctx.t.getDisks} ${disks.length}`);
    } catch (e) {
      ctx.notify(`${ctx.t.diskProbeFailed}: ${e.message}`, 'error');
    } finally {
      ctx.imageServiceProbing = false;
      ctx.iconPass();
    }
  };

  ctx.installImageService = async () => {
    if (!guard()) return;
    const f = ctx.imageServiceForm;
    if (!f.device && !f.mount_dir) {
      ctx.notify(ctx.t.selectDiskFirst, 'error');
      return;
    }
    ctx.syncImageServiceClusterDefaults();
    const disk = ctx.imageServiceSelectedDisk;
    const format = Boolean(disk && disk.device && !disk.formatted);
    if (format) {
      try {
        await ElementPlus.ElMessageBox.confirm(ctx.t.imageServiceInstallWarning, ctx.t.dangerOperation, {
          type: 'warning', confirmButtonText: ctx.t.willFormatExt4, cancelButtonText: ctx.t.cancel});
      } catch {
        return;
      }
    }
    ctx.imageServiceInstalling = true;
    try {
      const saved = await save();
      if (!saved?.id) return;
      const task = await ctx.api(`/api/image-service/repositories/${encodeURIComponent(saved.id)}/install`,
          {method: 'POST', body: {format, confirmation: format ? `format ${f.device}` : ''}});
      ctx.imageServiceDrawerOpen = false;
      await ctx.refreshAll();
      await ctx.refreshTasks(false);
      ctx.openTask(task);
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      ctx.imageServiceInstalling = false;
    }
  };

  const viewCall = async (row, kind) => {
    ctx.imageRepositoryViewRow = row;
    ctx.imageRepositoryViewLoading = true;
    if (kind === 'services') {
      ctx.imageRepositoryServicesOutput = null;
      ctx.imageServicesDrawerOpen = true;
    } else {
      ctx.imageRepositoryImagesOutput = null;
      ctx.imageImagesDrawerOpen = true;
    }
    ctx.afterDrawerOpen();
    try {
      const reply = await ctx.api(`/api/image-service/repositories/${encodeURIComponent(row.id)}/${kind}`,
          {method: 'POST', body: {}});
      if (kind === 'services') {
        ctx.imageRepositoryServicesOutput = reply;
      } else {
        ctx.imageRepositoryImagesOutput = reply || {images: []};
        if (reply?.error) ctx.notify(reply.error, 'warning');
      }
    } catch (e) {
      if (kind === 'services') {
        ctx.imageRepositoryServicesOutput = {command: row.service_command || '', stdout: '', stderr: e.message, exit_code: 1};
      } else {
        ctx.imageRepositoryImagesOutput = {images: [], stderr: e.message, exit_code: 1};
      }
      ctx.notify(e.message, 'error');
    } finally {
      ctx.imageRepositoryViewLoading = false;
      ctx.iconPass();
    }
  };
  ctx.viewImageRepositoryServices = (row) => viewCall(row, 'services');
  ctx.viewImageRepositoryImages = (row) => viewCall(row, 'images');
  ctx.imageRepositoryImageRows = Vue.computed(() => {
    const images = ctx.imageRepositoryImagesOutput?.images;
    return (Array.isArray(images) ? images : []).map((img, i) => {
      const digest = String(img.digest || '');
      const bytes = Number(img.size);
      return {
        id: i + 1,
        repositoryText: img.repository || (img.name ? `library/${img.name}` : '-'),
        tagText: img.tag || '-',
        digestText: digest ? (digest.length > kDigestShown ? `${digest.slice(0, kDigestShown)}...` : digest) : '-',
        sizeText: img.size_text || (Number.isFinite(bytes) ? ctx.formatBytes(bytes) : '-'),
        pushedAtText: img.push_time ? ctx.fmtTime(img.push_time) : '-',
        error: img.error || '',
      };
    });
  });

  ctx.advanceImageRepositoryStatus = async (row) => {
    try {
      await ctx.api(`/api/image-service/repositories/${encodeURIComponent(row.id)}/advance-status`,
          {method: 'POST', body: {}});
      await ctx.refreshAll();
      ctx.notify(ctx.t.manualAdvance);
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };

  ctx.imageRepositoryActions = (row) => {
    const admin = ctx.isAdmin;
    if (!row.locked) {
      const out = [
        {label: ctx.t.configure, icon: 'settings-2', onClick: () => ctx.openImageRepositoryDrawer(row)},
        {label: ctx.t.installHarborShort, icon: 'download-cloud', type: 'success', strong: true,
          onClick: () => ctx.openImageRepositoryDrawer(row), disabled: !admin || ctx.busy},
      ];
      if (statusOf(row.status) === 'install_failed') {
        out.push({label: ctx.t.manualAdvance, icon: 'skip-forward', type: 'warning',
          onClick: () => ctx.advanceImageRepositoryStatus(row), disabled: !admin || ctx.busy});
      }
      return out;
    }
    return [
      {label: ctx.t.view, icon: 'eye', onClick: () => ctx.openImageRepositoryDrawer(row)},
      {label: ctx.t.openTerminal, icon: 'square-terminal', strong: true, disabled: !admin,
        onClick: () => (typeof ctx.openImageRepositoryTerminal === 'function'
          ? ctx.openImageRepositoryTerminal(row) : undefined)},
      {label: ctx.t.viewImages, icon: 'image', disabled: !admin, onClick: () => ctx.viewImageRepositoryImages(row)},
      {label: ctx.t.viewServices, icon: 'list-checks', disabled: !admin, onClick: () => ctx.viewImageRepositoryServices(row)},
    ];
  };
});
