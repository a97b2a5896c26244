// Image copies into an installed repository of the project (the copy form,
// the copy task rows, cancel-and-delete), and the forms of the image catalog:
// image sources with their sync and catalog, image records and image builds.
// Its part of the images domain reads the catalog lists at every full reload.
import * as Vue from 'vue';
import * as ElementPlus from 'element-plus';

import {TarsenDomains} from './domains.js';
import {useTasks} from './tasks.js';
import './images_repositories.js';

const kImageCopyTaskType = 'copy-image';
const kImageCopyNamespace = 'library';
const kDefaultImageTag = 'latest';
const kDefaultDockerfile = 'FROM ubuntu:22.04\n';
const kImageSourceProviders = [
  ['custom', 'providerCustom'],
  ['aliyun', 'providerAliyun'],
  ['tencent', 'providerTencent'],
  ['huawei', 'providerHuawei'],
  ['aws', 'providerAWS'],
  ['azure', 'providerAzure'],
  ['google', 'providerGoogle'],
  ['harbor', 'providerHarbor'],
];

TarsenDomains.define('images', (images, ctx) => {
  const tasks = useTasks();
  images.imageSources = [];
  images.imageRecords = [];
  images.imageBuilds = [];
  const t = () => ctx.t;
  const dash = (v) => (v === undefined || v === null || String(v) === '' ? '-' : String(v));
  const timeText = (v) => (v ? ctx.fmtTime(v) : '-');

  // ---- copy form ----
  images.installedImageRepositoryOptions = Vue.computed(() =>
    images.imageRepositoryRows.filter((r) => r.locked));
  const freshCopyForm = () => ({
    source_image: '',
    source_auth_type: 'none',
    source_username: '',
    source_password: '',
    source_token: '',
    source_tls_skip_verify: false,
    target_repository_id: images.installedImageRepositoryOptions[0]?.id ?? '',
    target_model_name: '',
    target_tag: kDefaultImageTag,
  });
  images.imageCopyForm = freshCopyForm();
  images.imageCopyDrawerOpen = false;
  images.imageCopySubmitting = false;
  images.imageCopyNamespace = kImageCopyNamespace;
  images.resetImageCopyForm = () => { images.imageCopyForm = freshCopyForm(); };
  images.openImageCopyDrawer = () => {
    images.resetImageCopyForm();
    images.imageCopyDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  images.imageRepositoryOptionLabel = (r) => `${r.name} · ${r.listenText}`;
  // The catalog lists; then the copy form's repository, since a reload may
  // remove the chosen one or install the first one.
  ctx.onReload('images', async () => {
    images.imageSources = await ctx.loadList('/api/image-sources');
    images.imageRecords = await ctx.loadList('/api/images');
    images.imageBuilds = await ctx.loadList('/api/image-builds');
    const opts = images.installedImageRepositoryOptions;
    if (!opts.some((r) => String(r.id) === String(images.imageCopyForm.target_repository_id))) {
      images.imageCopyForm.target_repository_id = opts[0]?.id ?? '';
    }
  });

  images.imageCopyTaskRows = Vue.computed(() => tasks.list
      .filter((task) => task.type === kImageCopyTaskType)
      .map((task) => ({
        ...task,
        sourceImageText: dash(task.image_copy?.source_image),
        targetImageText: dash(task.image_copy?.target_image),
        startedAtText: timeText(task.started_at),
        finishedAtText: timeText(task.finished_at),
      })));

  images.submitImageCopy = async () => {
    const f = images.imageCopyForm;
    if (!String(f.source_image ?? '').trim()) {
      ctx.notify(t().selectImageSourceFirst, 'error');
      return;
    }
    if (f.target_repository_id === '' || f.target_repository_id === null ||
        f.target_repository_id === undefined) {
      ctx.notify(t().selectImageRepositoryFirst, 'error');
      return;
    }
    images.imageCopySubmitting = true;
    try {
      const body = {...f, source_image_id: 0, source_model_name: '', source_tag: '',
        target_repository_id: Number(f.target_repository_id)};
      const reply = await ctx.api('/api/images/copy', {method: 'POST', body});
      if (reply?.task) tasks.mergeTaskRow(reply.task);
      images.imageCopyDrawerOpen = false;
      images.resetImageCopyForm();
      ctx.notify(t().copyImageAccepted, 'success');
      try {
        await tasks.refreshTasks(false);
      } catch {
        // The next poll brings the list.
      }
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      images.imageCopySubmitting = false;
    }
  };

  images.deleteImageCopyTask = async (row) => {
    try {
      await ElementPlus.ElMessageBox.confirm(t().imageCopyCancelDeleteConfirm, t().confirmation, {
        type: 'warning', confirmButtonText: t().cancelDelete, cancelButtonText: t().cancel});
    } catch {
      return;
    }
    try {
      await ctx.api(`/api/image-copy-tasks/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      if (tasks.selectedTask && String(tasks.selectedTask.id) === String(row.id)) {
        tasks.closeTaskDrawer();
        tasks.setTaskLogs([]);
        tasks.selectedTask = null;
      }
      await tasks.refreshTasks(false);
      ctx.notify(`${t().cancelDelete} #${row.id}`, 'success');
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };

  images.imageCopyTaskActions = (row) => [
    {label: t().viewLogs, icon: 'square-terminal', onClick: () => tasks.openTask(row)},
    {label: t().cancelDelete, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin,
      onClick: () => images.deleteImageCopyTask(row)},
  ];

  // ---- image sources ----
  images.imageSourceProviderOptions = Vue.computed(() =>
    kImageSourceProviders.map(([value, key]) => ({value, label: t()[key]})));
  images.imageSourceProviderLabel = (provider) => {
    const word = String(provider ?? '').toLowerCase() || 'custom';
    const known = images.imageSourceProviderOptions.find((o) => o.value === word);
    return known ? known.label : String(provider);
  };
  images.imageSourceRows = Vue.computed(() => images.imageSources.map((s) => ({
    ...s,
    providerText: images.imageSourceProviderLabel(s.provider),
    last_sync_at_text: timeText(s.last_sync_at),
  })));
  const freshSourceForm = () => ({
    id: 0, name: '', provider: 'custom', registry_url: '', auth_type: 'none',
    username: '', password: '', bearer_token: '', tls_skip_verify: false,
  });
  images.imageSourceForm = freshSourceForm();
  images.imageSourceDrawerOpen = false;
  images.imageSourceSaving = false;
  images.imageCatalog = [];
  images.resetImageSourceForm = () => { images.imageSourceForm = freshSourceForm(); };
  // The stored credentials are never sent back: the secret fields start empty
  // and stay out of the body unless something is typed into them.
  images.openImageSourceDrawer = (row) => {
    images.imageSourceForm = row ? {
      ...freshSourceForm(),
      id: row.id, name: row.name || '', provider: row.provider || 'custom',
      registry_url: row.registry_url || '', auth_type: row.auth_type || 'none',
      username: row.username || '', tls_skip_verify: Boolean(row.tls_skip_verify),
    } : freshSourceForm();
    images.imageSourceDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  images.imageSourcePayload = () => {
    const body = {...images.imageSourceForm};
    if (!body.password) delete body.password;
    if (!body.bearer_token) delete body.bearer_token;
    return body;
  };
  images.saveImageSource = async () => {
    const f = images.imageSourceForm;
    images.imageSourceSaving = true;
    try {
      const body = images.imageSourcePayload();
      if (f.id) {
        await ctx.api(`/api/image-sources/${encodeURIComponent(f.id)}`, {method: 'PATCH', body});
      } else {
        await ctx.api('/api/image-sources', {method: 'POST', body});
      }
      images.imageSourceDrawerOpen = false;
      images.resetImageSourceForm();
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      images.imageSourceSaving = false;
    }
  };
  images.loadImageCatalog = async (row) => {
    try {
      const reply = await ctx.api(`/api/image-sources/${encodeURIComponent(row.id)}/images`);
      images.imageCatalog = Array.isArray(reply) ? reply : [];
      ctx.notify(`${t().synced} ${images.imageCatalog.length}`, 'success');
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  images.syncImageSource = async (row) => {
    try {
      await ctx.api(`/api/image-sources/${encodeURIComponent(row.id)}/sync`, {method: 'POST', body: {}});
    } catch (e) {
      ctx.notify(e.message, 'error');
      await ctx.refreshAll();
      return;
    }
    await images.loadImageCatalog(row);
    await ctx.refreshAll();
  };
  images.deleteImageSource = async (row) => {
    try {
      await ctx.api(`/api/image-sources/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  images.imageSourceActions = (row) => [
    {label: t().edit, icon: 'pencil', disabled: !ctx.isAdmin, onClick: () => images.openImageSourceDrawer(row)},
    {label: t().sync, icon: 'refresh-cw', disabled: !ctx.isAdmin, onClick: () => images.syncImageSource(row)},
    {label: t().catalog, icon: 'list', onClick: () => images.loadImageCatalog(row)},
    {label: t().remove, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin,
      onClick: () => images.deleteImageSource(row)},
  ];

  // ---- image records ----
  images.imageRecordRows = Vue.computed(() => images.imageRecords.map((r) => ({...r, updatedAtText: timeText(r.updated_at)})));
  const freshImageForm = () => ({
    id: 0, source_id: null, name: '', repository: '', tag: kDefaultImageTag, digest: '', description: '',
  });
  images.imageForm = freshImageForm();
  images.imageRecordDrawerOpen = false;
  images.imageRecordSaving = false;
  images.resetImageForm = () => { images.imageForm = freshImageForm(); };
  images.openImageRecordDrawer = (row) => {
    images.imageForm = row ? {
      id: row.id, source_id: row.source_id ?? null, name: row.name || '', repository: row.repository || '',
      tag: row.tag || '', digest: row.digest || '', description: row.description || '',
    } : freshImageForm();
    images.imageRecordDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  images.saveImageRecord = async () => {
    const f = images.imageForm;
    images.imageRecordSaving = true;
    try {
      const body = {...f, source_id: f.source_id === '' || f.source_id === undefined ? null : f.source_id};
      if (f.id) await ctx.api(`/api/images/${encodeURIComponent(f.id)}`, {method: 'PATCH', body});
      else await ctx.api('/api/images', {method: 'POST', body});
      images.imageRecordDrawerOpen = false;
      images.resetImageForm();
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      images.imageRecordSaving = false;
    }
  };
  images.deleteImage = async (row) => {
    try {
      await ctx.api(`/api/images/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  images.imageRecordActions = (row) => [
    {label: t().edit, icon: 'pencil', disabled: !ctx.isAdmin, onClick: () => images.openImageRecordDrawer(row)},
    {label: t().remove, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin, onClick: () => images.deleteImage(row)},
  ];

  // ---- image builds ----
  images.imageBuildRows = Vue.computed(() => images.imageBuilds.map((b) => ({...b, updatedAtText: timeText(b.updated_at)})));
  const freshBuildForm = () => ({
    id: 0, name: '', source_image: '', target_image: '', dockerfile: kDefaultDockerfile,
    context_json: '{}', status: 'draft', log: '',
  });
  images.imageBuildForm = freshBuildForm();
  images.imageBuildDrawerOpen = false;
  images.imageBuildSaving = false;
  images.resetImageBuildForm = () => { images.imageBuildForm = freshBuildForm(); };
  images.openImageBuildDrawer = (row) => {
    if (row) {
      const stored = {...row};
      delete stored.updatedAtText;
      images.imageBuildForm = stored;
    } else {
      images.imageBuildForm = freshBuildForm();
    }
    images.imageBuildDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  images.saveImageBuild = async () => {
    const f = images.imageBuildForm;
    images.imageBuildSaving = true;
    try {
      const body = {...f};
      if (f.id) await ctx.api(`/api/image-builds/${encodeURIComponent(f.id)}`, {method: 'PATCH', body});
      else await ctx.api('/api/image-builds', {method: 'POST', body});
      images.imageBuildDrawerOpen = false;
      images.resetImageBuildForm();
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      images.imageBuildSaving = false;
    }
  };
  images.deleteImageBuild = async (row) => {
    try {
      await ctx.api(`/api/image-builds/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  images.imageBuildActions = (row) => [
    {label: t().edit, icon: 'pencil', disabled: !ctx.isAdmin, onClick: () => images.openImageBuildDrawer(row)},
    {label: t().remove, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin,
      onClick: () => images.deleteImageBuild(row)},
  ];
});

export const useImages = () => TarsenDomains.use('images');
