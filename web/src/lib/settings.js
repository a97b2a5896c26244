// State and operations of the settings pages: projects, users, the system
// defaults, the dictionary editor and the system-script editor. Calls that
// fail leave the forms as typed and show nothing: the daemon's refusal is
// the answer, and a 401 already returns to the sign-in page.
import {TarsenDomains} from './domains.js';
import {TarsenUtil} from './util.js';

TarsenDomains.define('settings', (settings, ctx) => {
  settings.users = [];
  settings.dictionaryConfigs = [];
  settings.systemScripts = [];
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
  settings.projectForm = emptyProjectForm();
  settings.projectDrawerVisible = false;
  settings.resetProjectForm = () => {
    settings.projectForm = emptyProjectForm();
  };
  settings.openProjectDrawer = () => {
    settings.resetProjectForm();
    settings.projectDrawerVisible = true;
    ctx.afterDrawerOpen();
  };
  settings.createProject = ctx.submitOnce('createProject', () => quietly(async () => {
    await ctx.api('/api/projects', {method: 'POST', body: {...settings.projectForm}});
    settings.projectDrawerVisible = false;
    settings.resetProjectForm();
    await ctx.refreshAll();
  }));
  settings.archiveProject = (row) => quietly(async () => {
    await ctx.api(`/api/projects/${enc(row.uid)}/archive`, {method: 'POST', body: {}});
    await ctx.refreshAll();
  });
  settings.restoreProject = (row) => quietly(async () => {
    await ctx.api(`/api/projects/${enc(row.uid)}/restore`, {method: 'POST', body: {}});
    await ctx.refreshAll();
  });
  settings.deleteProject = (row) => quietly(async () => {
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
  settings.newUser = emptyUser();
  settings.userDialogVisible = false;
  settings.openUserDrawer = () => {
    settings.userDialogVisible = true;
    ctx.afterDrawerOpen();
  };
  settings.createUser = ctx.submitOnce('createUser', () => quietly(async () => {
    const user = await ctx.api('/api/users', {method: 'POST', body: {...settings.newUser}});
    settings.users = [...settings.users, user];
    settings.userDialogVisible = false;
    settings.newUser = emptyUser();
  }));
  settings.disableUser = (row) => quietly(async () => {
    await ctx.api(`/api/users/${enc(row.id)}`, {method: 'DELETE', body: {}});
    await ctx.refreshAll();
  });

  // ---- system defaults ----
  settings.saveSystemDefaults = ctx.submitOnce('saveSystemDefaults', () => quietly(async () => {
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
  }));

  // ---- dictionaries ----
  settings.selectedDictionaryKey = kDefaultDictionaryKey;
  settings.dictionaryForm = {key: kDefaultDictionaryKey, name: '', value_json: '{}'};
  const pretty = (value) => JSON.stringify(value, null, 2);
  settings.loadDictionaryForm = (key) => {
    const list = settings.dictionaryConfigs;
    const record = list.find((d) => d.key === key) || list[0];
    if (!record) {
      settings.dictionaryForm = {key: key || kDefaultDictionaryKey, name: '', value_json: '{}'};
      return;
    }
    settings.selectedDictionaryKey = record.key;
    settings.dictionaryForm = {key: record.key, name: record.name || '',
      value_json: pretty(TarsenUtil.parseJSON(record.value_json, {}))};
  };
  settings.selectDictionaryConfig = (key) => {
    settings.selectedDictionaryKey = key;
    settings.loadDictionaryForm(key);
    ctx.iconPass();
  };
  settings.saveDictionaryConfig = ctx.submitOnce('saveDictionaryConfig', () => {
    const text = settings.dictionaryForm.value_json.trim() === '' ? '{}' : settings.dictionaryForm.value_json;
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      ctx.notify(e?.message || 'Invalid JSON', 'error');
      return Promise.resolve();
    }
    const form = settings.dictionaryForm;
    return quietly(async () => {
      const reply = await ctx.api(`/api/dictionary-configs/${enc(form.key)}`, {method: 'PUT', body: {
        key: form.key,
        name: form.name || ctx.t.dictionaryManagement,
        value_json: JSON.stringify(value),
      }});
      settings.selectedDictionaryKey = reply.key;
      settings.dictionaryForm = {key: reply.key, name: reply.name || '',
        value_json: pretty(TarsenUtil.parseJSON(reply.value_json, value))};
      ctx.notify(ctx.t.saved, 'success');
      await ctx.refreshAll();
    });
  });

  // ---- system scripts ----
  settings.selectedSystemScriptKey = '';
  settings.systemScriptForm = {key: '', content: ''};
  settings.localizedScriptText = (script, field) => {
    const zh = script?.[`${field}_zh`] || '';
    const en = script?.[`${field}_en`] || '';
    return ctx.lang === 'zh' ? (zh || en) : (en || zh);
  };
  settings.loadSystemScriptForm = (key) => {
    const list = settings.systemScripts;
    const script = list.find((s) => s.key === key) || list[0];
    if (!script) {
      settings.systemScriptForm = {key: key || '', content: ''};
      return;
    }
    settings.selectedSystemScriptKey = script.key;
    settings.systemScriptForm = {key: script.key, content: script.content || ''};
  };
  settings.selectSystemScript = (key) => {
    settings.selectedSystemScriptKey = key;
    settings.loadSystemScriptForm(key);
    ctx.iconPass();
  };
  settings.saveSystemScript = ctx.submitOnce('saveSystemScript', () => {
    const form = settings.systemScriptForm;
    if (!form.key) return Promise.resolve();
    return quietly(async () => {
      const reply = await ctx.api(`/api/system-scripts/${enc(form.key)}`,
          {method: 'PATCH', body: {content: form.content}});
      settings.selectedSystemScriptKey = reply.key;
      settings.systemScriptForm = {key: reply.key, content: reply.content || ''};
      ctx.notify(ctx.t.saved, 'success');
      await ctx.refreshAll();
    });
  });

  // Every reload reads the stored dictionaries and scripts; the editors then
  // show the stored values of a key that still exists.
  ctx.onReload('settings', async () => {
    settings.dictionaryConfigs = await ctx.loadList('/api/dictionary-configs');
    settings.systemScripts = await ctx.loadList('/api/system-scripts');
    const dictKeys = settings.dictionaryConfigs.map((d) => d.key);
    if (!dictKeys.includes(settings.selectedDictionaryKey)) {
      settings.selectedDictionaryKey = dictKeys.includes(kDefaultDictionaryKey) ? kDefaultDictionaryKey :
        (dictKeys[0] || kDefaultDictionaryKey);
    }
    settings.loadDictionaryForm(settings.selectedDictionaryKey);
    const scriptKeys = settings.systemScripts.map((s) => s.key);
    if (!scriptKeys.includes(settings.selectedSystemScriptKey)) {
      settings.selectedSystemScriptKey = scriptKeys[0] || '';
    }
    settings.loadSystemScriptForm(settings.selectedSystemScriptKey);
  });
  ctx.onReload('users', async () => {
    if (!ctx.isAdmin) return;
    const users = await ctx.api('/api/users');
    settings.users = Array.isArray(users) ? users : [];
  });
});

export const useSettings = () => TarsenDomains.use('settings');
