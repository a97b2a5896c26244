// Image repositories (Harbor) installed on a host of a prepared cluster: the
// record form with its derived paths, the disk probe, installation, and the
// services and images views of an installed repository. This is the images
// domain's first part; lib/images_copies.js adds the copies and the catalog.
import * as Vue from 'vue';
import * as ElementPlus from 'element-plus';

import {useClusters, sshPayload} from './clusters.js';
import {TarsenDomains} from './domains.js';
import {useTasks} from './tasks.js';
import {useTerminal} from './terminal.js';

const kDefaultHarborPort = 8090;
const kDefaultMountDir = '/data';
const kDigestShown = 34;
const kEligibleClusterWords = new Set(['prepared', 'inited', 'ready', 'active', 'running', 'healthy', 'success']);
const kLockedRepositoryWords = new Set(['installed', 'active', 'success', 'healthy', 'running']);

TarsenDomains.define('images', (images, ctx) => {
  const clusters = useClusters();
  const tasks = useTasks();
  const terminal = useTerminal();
  images.imageRepositories = [];
  images.imageServiceDrawerOpen = false;
  images.imageServiceRow = null;
  images.imageServiceFilling = false;
  images.imageServiceDisksRaw = [];
  images.imageServiceProbing = false;
  images.imageServiceInstalling = false;
  images.imageServiceSaving = false;
  images.imageServicesDrawerOpen = false;
  images.imageImagesDrawerOpen = false;
  images.imageRepositoryViewRow = null;
  images.imageRepositoryViewLoading = false;
  images.imageRepositoryServicesOutput = null;
  images.imageRepositoryImagesOutput = null;

  const statusOf = (v) => String(v ?? '').toLowerCase();
  images.imageServiceClusterOptions = Vue.computed(() =>
    clusters.clusterSummaryRows.filter((c) => kEligibleClusterWords.has(statusOf(c.status))));
  images.imageRepositoryLocked = (formOrRow) =>
    Boolean(formOrRow?.locked) || kLockedRepositoryWords.has(statusOf(formOrRow?.status));

  const freshForm = () => ({
    id: 0, name: '', status: 'draft',
    cluster_id: images.imageServiceClusterOptions[0]?.id ?? '',
    use_maintenance_host: true, host: '',
    ssh_user: 'root', ssh_port: 22, auth_type: 'password',
    password: '', sudo_password: '', private_key_path: '', sudo: false,
    listen_host: '', listen_port: kDefaultHarborPort, admin_pass: '',
    device: '', mount_dir: kDefaultMountDir, data_volume: '',
  });
  images.imageServiceForm = freshForm();
  images.resetImageServiceForm = () => { images.imageServiceForm = freshForm(); };

  images.imageServiceSelectedCluster = Vue.computed(() => {
    const opts = images.imageServiceClusterOptions;
    return opts.find((c) => String(c.id) === String(images.imageServiceForm.cluster_id)) || opts[0] || null;
  });
  images.imageServiceMaintenance = Vue.computed(() => {
    const c = images.imageServiceSelectedCluster;
    return c?.maintenance || c?.cluster?.maintenance || {};
  });
  const maintenanceHost = () => {
    const m = images.imageServiceMaintenance;
    return m.host || images.imageServiceSelectedCluster?.cluster?.maintenance_host || '';
  };
  images.imageServiceMaintenanceHost = Vue.computed(() => maintenanceHost());
  images.imageServiceDeployHost = Vue.computed(() =>
    (images.imageServiceForm.use_maintenance_host ? maintenanceHost() : images.imageServiceForm.host) || '');
  images.imageServiceDisks = Vue.computed(() => images.imageServiceDisksRaw.filter((d) => d.available !== false));
  images.imageServiceSelectedDisk = Vue.computed(() =>
    images.imageServiceDisks.find((d) => d.device === images.imageServiceForm.device) || null);
  const solvanePath = () => {
    const base = images.imageServiceForm.mount_dir || images.imageServiceSelectedDisk?.mount_point || kDefaultMountDir;
    return `${String(base).replace(/\/+$/, '')}/solvane`;
  };
  images.imageServiceSolvanePath = Vue.computed(() => solvanePath());
  images.imageServiceDataVolume = Vue.computed(() => images.imageServiceForm.data_volume || `${solvanePath()}/data`);
  images.imageServiceDiskRows = Vue.computed(() => images.imageServiceDisks.map((d) => ({
    ...d,
    selectedText: d.device && d.device === images.imageServiceForm.device ? '✓' : '',
    filesystemText: d.formatted ? (d.filesystem || ctx.t.formattedDisk) : ctx.t.unformattedDisk,
    mountText: d.mount_point || '-',
    totalText: `${d.total_gb ?? 0}G`,
    freeText: `${d.free_gb ?? 0}G`,
  })));

  images.syncImageServiceClusterDefaults = () => {
    const cluster = images.imageServiceSelectedCluster;
    if (!cluster) return;
    const f = images.imageServiceForm;
    f.cluster_id = cluster.id;
    if (f.use_maintenance_host) f.host = maintenanceHost();
    if (!f.name) f.name = `${cluster.name || 'Cluster'} Harbor`;
    if (!f.listen_host) f.listen_host = images.imageServiceDeployHost || maintenanceHost();
    if (!f.mount_dir) f.mount_dir = kDefaultMountDir;
    if (!f.data_volume) f.data_volume = `${solvanePath()}/data`;
  };
  const clearTarget = () => {
    const f = images.imageServiceForm;
    f.device = '';
    images.imageServiceDisksRaw = [];
    f.listen_host = '';
    f.data_volume = '';
  };
  images.selectImageServiceCluster = (id) => {
    images.imageServiceForm.cluster_id = id;
    clearTarget();
    images.syncImageServiceClusterDefaults();
    ctx.iconPass();
  };
  images.setImageServiceDeployChoice = (useMaintenance) => {
    images.imageServiceForm.use_maintenance_host = useMaintenance;
    if (images.imageServiceFilling) return;
    clearTarget();
    images.syncImageServiceClusterDefaults();
  };
  // A full reload keeps the form on a cluster that is still eligible.
  ctx.onReload('images', async () => {
    images.imageRepositories = await ctx.loadList('/api/image-service/repositories');
  });
  ctx.onReload('clusters', () => {
    const opts = images.imageServiceClusterOptions;
    if (!opts.some((c) => String(c.id) === String(images.imageServiceForm.cluster_id))) {
      images.imageServiceForm.cluster_id = opts[0]?.id ?? '';
    }
  });

  images.imageRepositoryRows = Vue.computed(() => images.imageRepositories.map((r) => {
    const summary = clusters.clusterSummaryRows.find((c) => String(c.id) === String(r.cluster_id));
    const stamp = r.installed_at || r.updated_at;
    return {
      ...r,
      clusterText: r.cluster_name || summary?.name || '-',
      listenText: r.listen_host ? `${r.listen_host}:${r.listen_port || kDefaultHarborPort}` : '-',
      storageText: r.solvane_dir || r.data_volume || r.mount_dir || '-',
      updatedAtText: stamp ? ctx.fmtTime(stamp) : '-',
      installedText: r.installed_at ? ctx.fmtTime(r.installed_at) : '-',
      locked: images.imageRepositoryLocked(r),
    };
  }));
  images.imageServiceFormLocked = Vue.computed(() =>
    images.imageRepositoryLocked(images.imageServiceForm) || Boolean(images.imageServiceRow?.locked));

  images.openImageRepositoryDrawer = (row) => {
    images.imageServiceRow = row || null;
    images.imageServiceDisksRaw = [];
    images.imageServiceFilling = true;
    if (!row) {
      images.resetImageServiceForm();
    } else {
      images.imageServiceForm = {
        ...freshForm(),
        id: row.id, name: row.name || '', status: row.status || 'draft', cluster_id: row.cluster_id,
        use_maintenance_host: row.use_maintenance_host !== false, host: row.deploy_host || '',
        ssh_user: row.ssh_user || 'root', ssh_port: row.ssh_port || 22, auth_type: row.auth_type || 'password',
        private_key_path: row.ssh_private_key_path || '', sudo: Boolean(row.sudo),
        listen_host: row.listen_host || '', listen_port: row.listen_port || kDefaultHarborPort,
        device: row.device || '', mount_dir: row.mount_dir || kDefaultMountDir, data_volume: row.data_volume || '',
      };
    }
    images.syncImageServiceClusterDefaults();
    images.imageServiceDrawerOpen = true;
    Vue.nextTick(() => {
      images.imageServiceFilling = false;
      ctx.afterDrawerOpen();
    });
  };

  const portOr = (v, fallback) => {
    const n = Number(v);
    return Number.isFinite(n) && n !== 0 ? n : fallback;
  };
  images.imageServiceRepositoryPayload = () => {
    images.syncImageServiceClusterDefaults();
    const f = images.imageServiceForm;
    const host = images.imageServiceDeployHost;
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
      data_volume: images.imageServiceDataVolume,
    };
    if (!f.use_maintenance_host) body.ssh = sshPayload(f);
    return body;
  };
  const guard = () => {
    if (!images.imageServiceSelectedCluster) {
      ctx.notify(ctx.t.selectClusterFirst, 'error');
      return false;
    }
    if (images.imageServiceFormLocked) {
      ctx.notify(ctx.t.imageRepositoryLocked, 'warning');
      return false;
    }
    return true;
  };
  // Saves the form; the saved record, or an error thrown to the caller.
  const save = async () => {
    const f = images.imageServiceForm;
    const body = images.imageServiceRepositoryPayload();
    const saved = f.id
      ? await ctx.api(`/api/image-service/repositories/${encodeURIComponent(f.id)}`, {method: 'PATCH', body})
      : await ctx.api('/api/image-service/repositories', {method: 'POST', body});
    f.id = saved.id;
    f.status = saved.status || f.status;
    images.imageServiceRow = saved;
    try {
      const list = await ctx.api('/api/image-service/repositories');
      if (Array.isArray(list)) images.imageRepositories = list;
    } catch {
      // The old list stays until the next reload.
    }
    return saved;
  };
  images.saveImageRepositoryConfig = async () => {
    if (images.imageServiceFormLocked) {
      ctx.notify(ctx.t.imageRepositoryLocked, 'warning');
      return null;
    }
    if (!guard()) return null;
    images.imageServiceSaving = true;
    try {
      return await save();
    } catch (e) {
      ctx.notify(e.message, 'error');
      return null;
    } finally {
      images.imageServiceSaving = false;
    }
  };

  images.selectImageServiceDisk = (row) => {
    const f = images.imageServiceForm;
    f.device = row?.device || '';
    const mount = row?.mount_point;
    if (mount && mount !== '-') f.mount_dir = mount;
    else if (!f.mount_dir || f.mount_dir === '-') f.mount_dir = kDefaultMountDir;
    f.data_volume = `${solvanePath()}/data`;
  };
  images.probeImageServiceDisks = async () => {
    if (!guard()) return;
    images.imageServiceProbing = true;
    try {
      const p = images.imageServiceRepositoryPayload();
      const body = {cluster_id: p.cluster_id, use_maintenance_host: p.use_maintenance_host, host: p.host,
        ssh: sshPayload(images.imageServiceForm)};
      const reply = await ctx.api('/api/image-service/disks', {method: 'POST', body});
      images.imageServiceDisksRaw = Array.isArray(reply?.disks) ? reply.disks : [];
      const disks = images.imageServiceDisks;
      if (disks.length && !images.imageServiceForm.device) images.selectImageServiceDisk(disks[0]);
      ctx.notify(`${ctx.t.getDisks} ${disks.length}`);
    } catch (e) {
      ctx.notify(`${ctx.t.diskProbeFailed}: ${e.message}`, 'error');
    } finally {
      images.imageServiceProbing = false;
      ctx.iconPass();
    }
  };

  images.installImageService = async () => {
    if (!guard()) return;
    const f = images.imageServiceForm;
    if (!f.device && !f.mount_dir) {
      ctx.notify(ctx.t.selectDiskFirst, 'error');
      return;
    }
    images.syncImageServiceClusterDefaults();
    const disk = images.imageServiceSelectedDisk;
    const format = Boolean(disk && disk.device && !disk.formatted);
    if (format) {
      try {
        await ElementPlus.ElMessageBox.confirm(ctx.t.imageServiceInstallWarning, ctx.t.dangerOperation, {
          type: 'warning', confirmButtonText: ctx.t.willFormatExt4, cancelButtonText: ctx.t.cancel});
      } catch {
        return;
      }
    }
    images.imageServiceInstalling = true;
    try {
      const saved = await save();
      if (!saved?.id) return;
      const task = await ctx.api(`/api/image-service/repositories/${encodeURIComponent(saved.id)}/install`,
          {method: 'POST', body: {format, confirmation: format ? `format ${f.device}` : ''}});
      images.imageServiceDrawerOpen = false;
      await ctx.refreshAll();
      await tasks.refreshTasks(false);
      tasks.openTask(task);
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      images.imageServiceInstalling = false;
    }
  };

  const viewCall = async (row, kind) => {
    images.imageRepositoryViewRow = row;
    images.imageRepositoryViewLoading = true;
    if (kind === 'services') {
      images.imageRepositoryServicesOutput = null;
      images.imageServicesDrawerOpen = true;
    } else {
      images.imageRepositoryImagesOutput = null;
      images.imageImagesDrawerOpen = true;
    }
    ctx.afterDrawerOpen();
    try {
      const reply = await ctx.api(`/api/image-service/repositories/${encodeURIComponent(row.id)}/${kind}`,
          {method: 'POST', body: {}});
      if (kind === 'services') {
        images.imageRepositoryServicesOutput = reply;
      } else {
        images.imageRepositoryImagesOutput = reply || {images: []};
        if (reply?.error) ctx.notify(reply.error, 'warning');
      }
    } catch (e) {
      if (kind === 'services') {
        images.imageRepositoryServicesOutput = {command: row.service_command || '', stdout: '', stderr: e.message, exit_code: 1};
      } else {
        images.imageRepositoryImagesOutput = {images: [], stderr: e.message, exit_code: 1};
      }
      ctx.notify(e.message, 'error');
    } finally {
      images.imageRepositoryViewLoading = false;
      ctx.iconPass();
    }
  };
  images.viewImageRepositoryServices = (row) => viewCall(row, 'services');
  images.viewImageRepositoryImages = (row) => viewCall(row, 'images');
  images.imageRepositoryImageRows = Vue.computed(() => {
    const list = images.imageRepositoryImagesOutput?.images;
    return (Array.isArray(list) ? list : []).map((img, i) => {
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

  images.advanceImageRepositoryStatus = async (row) => {
    try {
      await ctx.api(`/api/image-service/repositories/${encodeURIComponent(row.id)}/advance-status`,
          {method: 'POST', body: {}});
      await ctx.refreshAll();
      ctx.notify(ctx.t.manualAdvance);
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };

  images.imageRepositoryActions = (row) => {
    const admin = ctx.isAdmin;
    if (!row.locked) {
      /** @type {RowAction[]} */
      const out = [
        {label: ctx.t.configure, icon: 'settings-2', onClick: () => images.openImageRepositoryDrawer(row)},
        {label: ctx.t.installHarborShort, icon: 'download-cloud', type: 'success', strong: true,
          onClick: () => images.openImageRepositoryDrawer(row), disabled: !admin || clusters.busy},
      ];
      if (statusOf(row.status) === 'install_failed') {
        out.push({label: ctx.t.manualAdvance, icon: 'skip-forward', type: 'warning',
          onClick: () => images.advanceImageRepositoryStatus(row), disabled: !admin || clusters.busy});
      }
      return out;
    }
    return [
      {label: ctx.t.view, icon: 'eye', onClick: () => images.openImageRepositoryDrawer(row)},
      {label: ctx.t.openTerminal, icon: 'square-terminal', strong: true, disabled: !admin,
        onClick: () => terminal.openImageRepositoryTerminal(row)},
      {label: ctx.t.viewImages, icon: 'image', disabled: !admin, onClick: () => images.viewImageRepositoryImages(row)},
      {label: ctx.t.viewServices, icon: 'list-checks', disabled: !admin, onClick: () => images.viewImageRepositoryServices(row)},
    ];
  };
});
