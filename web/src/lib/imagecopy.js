'use strict';
// Image copies into an installed repository of the project (the copy form,
// the copy task rows, cancel-and-delete), and the forms of the image catalog:
// image sources with their sync and catalog, image records and image builds.
// The catalog lists themselves are loaded by the full reload.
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

TarsenModules.push((ctx) => {
  const t = () => ctx.t;
  const dash = (v) => (v === undefined || v === null || String(v) === '' ? '-' : String(v));
  const timeText = (v) => (v ? ctx.fmtTime(v) : '-');

  // ---- copy form ----
  ctx.installedImageRepositoryOptions = Vue.computed(() =>
    ctx.imageRepositoryRows.filter((r) => r.locked));
  const freshCopyForm = () => ({
    source_image: '',
    source_auth_type: 'none',
    source_username: '',
    source_password: '',
    source_token: '',
    source_tls_skip_verify: false,
    target_repository_id: ctx.installedImageRepositoryOptions[0]?.id ?? '',
    target_model_name: '',
    target_tag: kDefaultImageTag,
  });
  ctx.imageCopyForm = freshCopyForm();
  ctx.imageCopyDrawerOpen = false;
  ctx.imageCopySubmitting = false;
  ctx.imageCopyNamespace = kImageCopyNamespace;
  ctx.resetImageCopyForm = () => { ctx.imageCopyForm = freshCopyForm(); };
  ctx.openImageCopyDrawer = () => {
    ctx.resetImageCopyForm();
    ctx.imageCopyDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  ctx.imageRepositoryOptionLabel = (r) => `${r.name} · ${r.listenText}`;
  // A reload may remove the chosen repository or install the first one.
  ctx.refreshHooks.push({stage: 'planner', run: () => {
    const opts = ctx.installedImageRepositoryOptions;
    if (!opts.some((r) => String(r.id) === String(ctx.imageCopyForm.target_repository_id))) {
      ctx.imageCopyForm.target_repository_id = opts[0]?.id ?? '';
    }
  }});

  ctx.imageCopyTaskRows = Vue.computed(() => ctx.tasks
      .filter((task) => task.type === kImageCopyTaskType)
      .map((task) => ({
        ...task,
        sourceImageText: dash(task.image_copy?.source_image),
        targetImageText: dash(task.image_copy?.target_image),
        startedAtText: timeText(task.started_at),
        finishedAtText: timeText(task.finished_at),
      })));

  ctx.submitImageCopy = async () => {
    const f = ctx.imageCopyForm;
    if (!String(f.source_image ?? '').trim()) {
      ctx.notify(t().selectImageSourceFirst, 'error');
      return;
    }
    if (f.target_repository_id === '' || f.target_repository_id === null ||
        f.target_repository_id === undefined) {
      ctx.notify(t().selectImageRepositoryFirst, 'error');
      return;
    }
    ctx.imageCopySubmitting = true;
    try {
      const body = {...f, source_image_id: 0, source_model_name: '', source_tag: '',
        target_repository_id: Number(f.target_repository_id)};
      const reply = await ctx.api('/api/images/copy', {method: 'POST', body});
      if (reply?.task) ctx.mergeTaskRow(reply.task);
      ctx.imageCopyDrawerOpen = false;
      ctx.resetImageCopyForm();
      ctx.notify(t().copyImageAccepted, 'success');
      try {
        await ctx.refreshTasks(false);
      } catch {
        // The next poll brings the list.
      }
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      ctx.imageCopySubmitting = false;
    }
  };

  ctx.deleteImageCopyTask = async (row) => {
    try {
      await ElementPlus.ElMessageBox.confirm(t().imageCopyCancelDeleteConfirm, t().confirmation, {
        type: 'warning', confirmButtonText: t().cancelDelete, cancelButtonText: t().cancel});
    } catch {
      return;
    }
    try {
      await ctx.api(`/api/image-copy-tasks/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      if (ctx.selectedTask && String(ctx.selectedTask.id) === String(row.id)) {
        ctx.closeTaskDrawer();
        ctx.setTaskLogs([]);
        ctx.selectedTask = null;
      }
      await ctx.refreshTasks(false);
      ctx.notify(`${t().cancelDelete} #${row.id}`, 'success');
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };

  ctx.imageCopyTaskActions = (row) => [
    {label: t().viewLogs, icon: 'square-terminal', onClick: () => ctx.openTask(row)},
    {label: t().cancelDelete, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin,
      onClick: () => ctx.deleteImageCopyTask(row)},
  ];

  // ---- image sources ----
  ctx.imageSourceProviderOptions = Vue.computed(() =>
    kImageSourceProviders.map(([value, key]) => ({value, label: t()[key]})));
  ctx.imageSourceProviderLabel = (provider) => {
    const word = String(provider ?? '').toLowerCase() || 'custom';
    const known = ctx.imageSourceProviderOptions.find((o) => o.value === word);
    return known ? known.label : String(provider);
  };
  ctx.imageSourceRows = Vue.computed(() => ctx.imageSources.map((s) => ({
    ...s,
    providerText: ctx.imageSourceProviderLabel(s.provider),
    last_sync_at_text: timeText(s.last_sync_at),
  })));
  const freshSourceForm = () => ({
    id: 0, name: '', provider: 'custom', registry_url: '', auth_type: 'none',
    username: '', password: '', bearer_token: '', tls_skip_verify: false,
  });
  ctx.imageSourceForm = freshSourceForm();
  ctx.imageSourceDrawerOpen = false;
  ctx.imageSourceSaving = false;
  ctx.imageCatalog = [];
  ctx.resetImageSourceForm = () => { ctx.imageSourceForm = freshSourceForm(); };
  // The stored credentials are never sent back: the secret fields start empty
  // and stay out of the body unless something is typed into them.
  ctx.openImageSourceDrawer = (row) => {
    ctx.imageSourceForm = row ? {
      ...freshSourceForm(),
      id: row.id, name: row.name || '', provider: row.provider || 'custom',
      registry_url: row.registry_url || '', auth_type: row.auth_type || 'none',
      username: row.username || '', tls_skip_verify: Boolean(row.tls_skip_verify),
    } : freshSourceForm();
    ctx.imageSourceDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  ctx.imageSourcePayload = () => {
    const body = {...ctx.imageSourceForm};
    if (!body.password) delete body.password;
    if (!body.bearer_token) delete body.bearer_token;
    return body;
  };
  ctx.saveImageSource = async () => {
    const f = ctx.imageSourceForm;
    ctx.imageSourceSaving = true;
    try {
      const body = ctx.imageSourcePayload();
      if (f.id) {
        await ctx.api(`/api/image-sources/${encodeURIComponent(f.id)}`, {method: 'PATCH', body});
      } else {
        await ctx.api('/api/image-sources', {method: 'POST', body});
      }
      ctx.imageSourceDrawerOpen = false;
      ctx.resetImageSourceForm();
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      ctx.imageSourceSaving = false;
    }
  };
  ctx.loadImageCatalog = async (row) => {
    try {
      const reply = await ctx.api(`/api/image-sources/${encodeURIComponent(row.id)}/images`);
      ctx.imageCatalog = Array.isArray(reply) ? reply : [];
      ctx.notify(`${t().synced} ${ctx.imageCatalog.length}`, 'success');
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  ctx.syncImageSource = async (row) => {
    try {
      await ctx.api(`/api/image-sources/${encodeURIComponent(row.id)}/sync`, {method: 'POST', body: {}});
    } catch (e) {
      ctx.notify(e.message, 'error');
      await ctx.refreshAll();
      return;
    }
    await ctx.loadImageCatalog(row);
    await ctx.refreshAll();
  };
  ctx.deleteImageSource = async (row) => {
    try {
      await ctx.api(`/api/image-sources/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  ctx.imageSourceActions = (row) => [
    {label: t().edit, icon: 'pencil', disabled: !ctx.isAdmin, onClick: () => ctx.openImageSourceDrawer(row)},
    {label: t().sync, icon: 'refresh-cw', disabled: !ctx.isAdmin, onClick: () => ctx.syncImageSource(row)},
    {label: t().catalog, icon: 'list', onClick: () => ctx.loadImageCatalog(row)},
    {label: t().remove, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin,
      onClick: () => ctx.deleteImageSource(row)},
  ];

  // ---- image records ----
  ctx.imageRecordRows = Vue.computed(() => ctx.images.map((r) => ({...r, updatedAtText: timeText(r.updated_at)})));
  const freshImageForm = () => ({
    id: 0, source_id: null, name: '', repository: '', tag: kDefaultImageTag, digest: '', description: '',
  });
  ctx.imageForm = freshImageForm();
  ctx.imageRecordDrawerOpen = false;
  ctx.imageRecordSaving = false;
  ctx.resetImageForm = () => { ctx.imageForm = freshImageForm(); };
  ctx.openImageRecordDrawer = (row) => {
    ctx.imageForm = row ? {
      id: row.id, source_id: row.source_id ?? null, name: row.name || '', repository: row.repository || '',
      tag: row.tag || '', digest: row.digest || '', description: row.description || '',
    } : freshImageForm();
    ctx.imageRecordDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  ctx.saveImageRecord = async () => {
    const f = ctx.imageForm;
    ctx.imageRecordSaving = true;
    try {
      const body = {...f, source_id: f.source_id === '' || f.source_id === undefined ? null : f.source_id};
      if (f.id) await ctx.api(`/api/images/${encodeURIComponent(f.id)}`, {method: 'PATCH', body});
      else await ctx.api('/api/images', {method: 'POST', body});
      ctx.imageRecordDrawerOpen = false;
      ctx.resetImageForm();
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      ctx.imageRecordSaving = false;
    }
  };
  ctx.deleteImage = async (row) => {
    try {
      await ctx.api(`/api/images/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  ctx.imageRecordActions = (row) => [
    {label: t().edit, icon: 'pencil', disabled: !ctx.isAdmin, onClick: () => ctx.openImageRecordDrawer(row)},
    {label: t().remove, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin, onClick: () => ctx.deleteImage(row)},
  ];

  // ---- image builds ----
  ctx.imageBuildRows = Vue.computed(() => ctx.imageBuilds.map((b) => ({...b, updatedAtText: timeText(b.updated_at)})));
  const freshBuildForm = () => ({
    id: 0, name: '', source_image: '', target_image: '', dockerfile: kDefaultDockerfile,
    context_json: '{}', status: 'draft', log: '',
  });
  ctx.imageBuildForm = freshBuildForm();
  ctx.imageBuildDrawerOpen = false;
  ctx.imageBuildSaving = false;
  ctx.resetImageBuildForm = () => { ctx.imageBuildForm = freshBuildForm(); };
  ctx.openImageBuildDrawer = (row) => {
    if (row) {
      const stored = {...row};
      delete stored.updatedAtText;
      ctx.imageBuildForm = stored;
    } else {
      ctx.imageBuildForm = freshBuildForm();
    }
    ctx.imageBuildDrawerOpen = true;
    ctx.afterDrawerOpen();
  };
  ctx.saveImageBuild = async () => {
    const f = ctx.imageBuildForm;
    ctx.imageBuildSaving = true;
    try {
      const body = {...f};
      if (f.id) await ctx.api(`/api/image-builds/${encodeURIComponent(f.id)}`, {method: 'PATCH', body});
      else await ctx.api('/api/image-builds', {method: 'POST', body});
      ctx.imageBuildDrawerOpen = false;
      ctx.resetImageBuildForm();
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    } finally {
      ctx.imageBuildSaving = false;
    }
  };
  ctx.deleteImageBuild = async (row) => {
    try {
      await ctx.api(`/api/image-builds/${encodeURIComponent(row.id)}`, {method: 'DELETE', body: {}});
      await ctx.refreshAll();
    } catch (e) {
      ctx.notify(e.message, 'error');
    }
  };
  ctx.imageBuildActions = (row) => [
    {label: t().edit, icon: 'pencil', disabled: !ctx.isAdmin, onClick: () => ctx.openImageBuildDrawer(row)},
    {label: t().remove, icon: 'trash-2', danger: true, disabled: !ctx.isAdmin,
      onClick: () => ctx.deleteImageBuild(row)},
  ];
});
