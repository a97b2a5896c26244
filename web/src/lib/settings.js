'use strict';
// State and operations of the settings pages: projects, users, the system
// defaults, the dictionary editor and the system-script editor. Calls that
// fail leave the forms as typed and show nothing: the daemon's refusal is
// the answer, and a 401 already returns to the sign-in page.
TarsenModules.push((ctx) => {
  const kDefaultDictionaryKey = 'node_check_requirements';
  const enc = encodeURIComponent;
  const quietly = async (fn) => {
    try {
      await fn();
    } catch {
      // Nothing is reloaded; see the file comment.
    }
  };

  // ---- projects ----
  const emptyProjectForm = () => ({uid: '', name: '', description: ''});
  ctx.projectForm = emptyProjectForm();
  ctx.projectDrawerVisible = false;
  ctx.resetProjectForm = () => {
    ctx.projectForm = emptyProjectForm();
  };
  ctx.openProjectDrawer = () => {
    ctx.resetProjectForm();
    ctx.projectDrawerVisible = true;
    ctx.afterDrawerOpen();
  };
  ctx.createProject = () => quietly(async () => {
    await ctx.api('/api/projects', {method: 'POST', body: {...ctx.projectForm}});
    ctx.projectDrawerVisible = false;
    ctx.resetProjectForm();
    await ctx.refreshAll();
  });
  ctx.archiveProject = (row) => quietly(async () => {
    await ctx.api(`/api/projects/${enc(row.uid)}/archive`, {method: 'POST', body: {}});
    await ctx.refreshAll();
  });
  ctx.restoreProject = (row) => quietly(async () => {
    await ctx.api(`/api/projects/${enc(row.uid)}/restore`, {method: 'POST', body: {}});
    await ctx.refreshAll();
  });
  ctx.deleteProject = (row) => quietly(async () => {
    await ctx.api(`/api/projects/${enc(row.uid)}`, {method: 'DELETE', body: {}});
    // The console must not keep sending the uid of a project that is gone.
    if (row.uid === ctx.selectedProjectUid) {
      await ctx.selectProject('default');
    } else {
      await ctx.refreshAll();
    }
  });

  // ---- users ----
  const emptyUser = () => ({username: '', password: '', role: 'View'});
  ctx.newUser = emptyUser();
  ctx.userDialogVisible = false;
  ctx.openUserDrawer = () => {
    ctx.userDialogVisible = true;
    ctx.afterDrawerOpen();
  };
  ctx.createUser = () => quietly(async () => {
    const user = await ctx.api('/api/users', {method: 'POST', body: {...ctx.newUser}});
    ctx.users = [...ctx.users, user];
    ctx.userDialogVisible = false;
    ctx.newUser = emptyUser();
  });
  ctx.disableUser = (row) => quietly(async () => {
    await ctx.api(`/api/users/${enc(row.id)}`, {method: 'DELETE', body: {}});
    await ctx.refreshAll();
  });

  // ---- system defaults ----
  ctx.saveSystemDefaults = () => quietly(async () => {
    const d = ctx.systemDefaults;
    const reply = await ctx.api('/api/system/defaults', {method: 'PUT', body: {
      language: d.language,
      theme: d.theme,
      timezone: ctx.timezone || d.timezone || 'browser',
      kube_resources_base_url: d.kube_resources_base_url,
    }});
    ctx.setLanguage(reply.language);
    if (reply.kube_resources_base_url) {
      ctx.systemDefaults.kube_resources_base_url = reply.kube_resources_base_url;
    }
    ctx.systemDefaults.theme = reply.theme;
    ctx.systemDefaults.timezone = reply.timezone || 'browser';
    TarsenUtil.storageSet('tarsen.timezone', reply.timezone || 'browser');
    ctx.setTheme(reply.theme);
    ctx.iconPass();
    ctx.notify(ctx.t.saved, 'success');
  });

  // ---- dictionaries ----
  ctx.selectedDictionaryKey = kDefaultDictionaryKey;
  ctx.dictionaryForm = {key: kDefaultDictionaryKey, name: '', value_json: '{}'};
  const pretty = (value) => JSON.stringify(value, null, 2);
  ctx.loadDictionaryForm = (key) => {
    const list = ctx.dictionaryConfigs;
    const record = list.find((d) => d.key === key) || list[0];
    if (!record) {
      ctx.dictionaryForm = {key: key || kDefaultDictionaryKey, name: '', value_json: '{}'};
      return;
    }
    ctx.selectedDictionaryKey = record.key;
    ctx.dictionaryForm = {key: record.key, name: record.name || '',
      value_json: pretty(TarsenUtil.parseJSON(record.value_json, {}))};
  };
  ctx.selectDictionaryConfig = (key) => {
    ctx.selectedDictionaryKey = key;
    ctx.loadDictionaryForm(key);
    ctx.iconPass();
  };
  ctx.saveDictionaryConfig = () => {
    const text = ctx.dictionaryForm.value_json.trim() === '' ? '{}' : ctx.dictionaryForm.value_json;
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      ctx.notify(e?.message || 'Invalid JSON', 'error');
      return Promise.resolve();
    }
    const form = ctx.dictionaryForm;
    return quietly(async () => {
      const reply = await ctx.api(`/api/dictionary-configs/${enc(form.key)}`, {method: 'PUT', body: {
        key: form.key,
        name: form.name || ctx.t.dictionaryManagement,
        value_json: JSON.stringify(value),
      }});
      ctx.selectedDictionaryKey = reply.key;
      ctx.dictionaryForm = {key: reply.key, name: reply.name || '',
        value_json: pretty(TarsenUtil.parseJSON(reply.value_json, value))};
      ctx.notify(ctx.t.saved, 'success');
      await ctx.refreshAll();
    });
  };

  // ---- system scripts ----
  ctx.selectedSystemScriptKey = '';
  ctx.systemScriptForm = {key: '', content: ''};
  ctx.localizedScriptText = (script, field) => {
    const zh = script?.[`${field}_zh`] || '';
    const en = script?.[`${field}_en`] || '';
    return ctx.lang === 'zh' ? (zh || en) : (en || zh);
  };
  ctx.loadSystemScriptForm = (key) => {
    const list = ctx.systemScripts;
    const script = list.find((s) => s.key === key) || list[0];
    if (!script) {
      ctx.systemScriptForm = {key: key || '', content: ''};
      return;
    }
    ctx.selectedSystemScriptKey = script.key;
    ctx.systemScriptForm = {key: script.key, content: script.content || ''};
  };
  ctx.selectSystemScript = (key) => {
    ctx.selectedSystemScriptKey = key;
    ctx.loadSystemScriptForm(key);
    ctx.iconPass();
  };
  ctx.saveSystemScript = () => {
    const form = ctx.systemScriptForm;
    if (!form.key) return Promise.resolve();
    return quietly(async () => {
      const reply = await ctx.api(`/api/system-scripts/${enc(form.key)}`,
          {method: 'PATCH', body: {content: form.content}});
      ctx.selectedSystemScriptKey = reply.key;
      ctx.systemScriptForm = {key: reply.key, content: reply.content || ''};
      ctx.notify(ctx.t.saved, 'success');
      await ctx.refreshAll();
    });
  };

  // After every reload the editors show the stored values of a key that
  // still exists.
  ctx.refreshHooks.push({stage: 'settings', run: () => {
    const dictKeys = ctx.dictionaryConfigs.map((d) => d.key);
    if (!dictKeys.includes(ctx.selectedDictionaryKey)) {
      ctx.selectedDictionaryKey = dictKeys.includes(kDefaultDictionaryKey) ? kDefaultDictionaryKey :
        (dictKeys[0] || kDefaultDictionaryKey);
    }
    ctx.loadDictionaryForm(ctx.selectedDictionaryKey);
    const scriptKeys = ctx.systemScripts.map((s) => s.key);
    if (!scriptKeys.includes(ctx.selectedSystemScriptKey)) {
      ctx.selectedSystemScriptKey = scriptKeys[0] || '';
    }
    ctx.loadSystemScriptForm(ctx.selectedSystemScriptKey);
  }});
});
