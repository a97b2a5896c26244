// The console's shell: the session, the project, routing, language, theme
// and time zone, start-up, the full reload, polling, task reminders and the
// daemon's health. Everything else lives in the domains (lib/domains.js),
// which hook into the shell's moments: a stage of the full reload, the poll,
// a change of project and sign-out.
import * as Vue from 'vue';
import * as ElementPlus from 'element-plus';
import * as lucide from 'lucide';

import {TarsenI18n} from '../i18n/index.js';
import {TarsenDomains} from './domains.js';
import {createApiClient, notify} from './shell_api.js';
import {TarsenTheme} from './shell_theme.js';
import {TarsenTime} from './shell_timezones.js';
import {TarsenUtil} from './util.js';

const TarsenRoutes = {
  navRoutes: {
    'overview': '/',
    'init': '/clusters/init',
    'clusters': '/clusters',
    'cluster-detail': '/clusters/detail',
    'nodes': '/clusters/nodes',
    'components': '/clusters/components',
    'images': '/images',
    'image-sources': '/images/sources',
    'planner': '/planner',
    'settings-projects': '/settings/projects',
    'users': '/settings/users',
    'settings-system': '/settings/basic',
    'settings-dictionaries': '/settings/dictionaries',
    'settings-system-scripts': '/settings/system-scripts',
    'tasks': '/tasks',
    'events': '/events',
    'audit': '/audit',
  },
};
TarsenRoutes.routeNavs = Object.fromEntries(
    Object.entries(TarsenRoutes.navRoutes).map(([nav, route]) => [route, nav]));

// The daemon's built-in resources base URL, until the system defaults name one.
const kBuiltinResourcesBaseURL = 'https://tarsen-resources.example.com/resources';
const kReminderLimit = 100;
const kTaskPollMs = 5000;

function createConsole() {
  const {navRoutes, routeNavs} = TarsenRoutes;
  const ctx = Vue.reactive({
    user: null,
    setupRequired: false,
    authError: '',
    loginForm: {username: '', password: ''},
    setupForm: {username: 'admin', password: ''},
    serviceConfig: {accelerators: [], resource_url: '', installer_url: '', resources_url: ''},
    projects: [],
    selectedProjectUid: TarsenUtil.storageGet('tarsen.project.uid') || 'default',
    taskReminders: [],
    taskStatusIndex: {},
    systemDefaults: {language: 'en', theme: 'light', timezone: TarsenTime.browserZone() || 'browser',
      kube_resources_base_url: kBuiltinResourcesBaseURL},
    lang: 'en',
    isDark: false,
    timezone: 'browser',
    timezoneOptions: TarsenTime.timezoneOptions(),
    activeTab: 0,
    activeNav: 'overview',
    // The form submits whose request runs, by name (see submitOnce).
    submitting: {},
  });

  // The domains' hooks; kept outside the reactive state.
  const hooks = {reload: [], poll: [], project: [], signOut: []};
  // `stage` is one of the full reload's stages (see reloadSteps).
  ctx.onReload = (stage, run) => { hooks.reload.push({stage, run}); };
  ctx.onPoll = (run) => { hooks.poll.push(run); };
  ctx.onProjectChange = (run) => { hooks.project.push(run); };
  ctx.onSignOut = (run) => { hooks.signOut.push(run); };

  // A form's submit, run once at a time: while its request runs its button
  // shows so (`:loading="submitting[key]"`, which also disables it) and a
  // second press sends nothing, where it would fail unseen or act twice.
  ctx.submitOnce = (key, run) => async (...args) => {
    if (ctx.submitting[key]) return undefined;
    ctx.submitting[key] = true;
    try {
      return await run(...args);
    } finally {
      ctx.submitting[key] = false;
    }
  };

  ctx.languageOptions = [
    {value: 'en', label: 'English'},
    {value: 'zh', label: '中文'},
    {value: 'fr', label: 'Français'},
  ];
  const dictionaries = TarsenI18n.build();
  ctx.t = Vue.computed(() => ({...dictionaries.en, ...(dictionaries[ctx.lang] || {})}));
  ctx.isAdmin = Vue.computed(() => ctx.user?.role === 'Admin');
  ctx.currentLanguageLabel = Vue.computed(() =>
    ctx.languageOptions.find((o) => o.value === ctx.lang)?.label || String(ctx.lang).toUpperCase());
  ctx.currentTimezoneLabel = Vue.computed(() => {
    const o = ctx.timezoneOptions.find((x) => x.value === ctx.timezone);
    return o ? o.label : (ctx.timezone || ctx.timezoneOptions[0].label);
  });
  ctx.unreadReminderCount = Vue.computed(() => ctx.taskReminders.filter((r) => !r.read).length);

  ctx.api = createApiClient(ctx);
  ctx.notify = notify;
  ctx.fmtTime = (value) => TarsenTime.fmtTime(value, ctx.timezone);
  ctx.badgeStatus = TarsenUtil.badgeStatus;
  ctx.formatBytes = TarsenUtil.formatBytes;
  ctx.operationLabel = (type) => TarsenUtil.operationLabel(type, ctx.t);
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

  // ---- icons ----
  // Icons are Vue components; the pass only renders a stray placeholder.
  ctx.iconPass = () => Vue.nextTick(() => {
    if (typeof lucide.createIcons === 'function' &&
        document.querySelector('i[data-lucide]')) {
      lucide.createIcons({icons: lucide.icons});
    }
  });
  ctx.afterDrawerOpen = () => ctx.iconPass();

  // ---- routing ----
  const normalizeRoute = (pathname) => {
    const p = String(pathname || '').replace(/\/+$/, '');
    return p === '' ? '/' : p;
  };
  const settingsTab = new Set(['settings-projects', 'users', 'settings-system',
    'settings-dictionaries', 'settings-system-scripts', 'tasks', 'audit', 'events']);
  ctx.normalizeRoute = normalizeRoute;
  ctx.navFromRoute = (pathname) => routeNavs[normalizeRoute(pathname)] || 'overview';
  ctx.routeForNav = (nav) => navRoutes[nav] || '/';
  ctx.syncTopTab = (nav) => {
    ctx.activeTab = settingsTab.has(nav) || String(nav).startsWith('settings') ? 1 : 0;
  };
  ctx.switchTopTab = (index) => {
    ctx.activeTab = index;
    ctx.activeNav = index === 1 ? 'settings-projects' : 'overview';
  };
  ctx.applyBrowserRoute = () => {
    ctx.activeNav = ctx.navFromRoute(window.location.pathname);
    ctx.syncTopTab(ctx.activeNav);
  };
  ctx.activeNav = ctx.navFromRoute(window.location.pathname);
  ctx.syncTopTab(ctx.activeNav);
  Vue.watch(() => ctx.activeNav, (nav) => {
    ctx.syncTopTab(nav);
    const route = ctx.routeForNav(nav);
    if (normalizeRoute(window.location.pathname) !== route) {
      window.history.pushState({nav}, '', route);
    }
    ctx.iconPass();
  });
  window.addEventListener('popstate', () => ctx.applyBrowserRoute());

  // ---- language, theme, time zone ----
  ctx.setLanguage = (code) => {
    ctx.lang = code;
    ctx.systemDefaults.language = code;
    TarsenUtil.storageSet('tarsen.language', code);
    ctx.iconPass();
  };
  ctx.setTimezone = (zone) => {
    ctx.timezone = zone || 'browser';
    TarsenUtil.storageSet('tarsen.timezone', ctx.timezone);
    ctx.iconPass();
  };
  ctx.setTheme = (theme) => {
    ctx.isDark = TarsenTheme.applyTheme(theme);
  };
  ctx.toggleTheme = () => {
    ctx.setTheme(ctx.isDark ? 'light' : 'dark');
    ctx.iconPass();
  };
  Vue.watch(() => ctx.lang, (code) => {
    document.documentElement.setAttribute('lang', code === 'zh' ? 'zh-CN' : code);
  }, {immediate: true});
  ctx.applySystemDefaults = async () => {
    let d;
    try {
      d = await ctx.api('/api/system/defaults');
    } catch {
      d = null;
    }
    if (d && typeof d === 'object') {
      ctx.systemDefaults = {...ctx.systemDefaults, ...d,
        kube_resources_base_url: d.kube_resources_base_url || kBuiltinResourcesBaseURL};
      ctx.lang = TarsenUtil.storageGet('tarsen.language') || d.language || 'en';
      ctx.timezone = TarsenUtil.storageGet('tarsen.timezone') || d.timezone || 'browser';
      ctx.setTheme(d.theme || 'light');
    } else {
      ctx.lang = 'en';
      ctx.setTheme('light');
    }
  };

  // ---- task reminders ----
  const reminderKey = () => 'tarsen.task.reminders.' + (ctx.selectedProjectUid || 'default');
  ctx.loadTaskReminders = () => {
    const parsed = TarsenUtil.parseJSON(TarsenUtil.storageGet(reminderKey()), []);
    ctx.taskReminders = Array.isArray(parsed) ? parsed.filter((r) => r && typeof r === 'object') : [];
  };
  ctx.saveTaskReminders = () => {
    ctx.taskReminders = ctx.taskReminders.slice(0, kReminderLimit);
    TarsenUtil.storageSet(reminderKey(), JSON.stringify(ctx.taskReminders));
  };
  ctx.markAllRemindersRead = () => {
    ctx.taskReminders = ctx.taskReminders.map((r) => ({...r, read: true}));
    ctx.saveTaskReminders();
  };
  ctx.clearReminders = () => {
    ctx.taskReminders = [];
    ctx.saveTaskReminders();
  };
  ctx.openEventReminders = () => {
    ctx.activeTab = 1;
    ctx.activeNav = 'events';
    ctx.iconPass();
  };
  ctx.mergeTaskReminders = (list, notifyOn) => {
    const index = {...ctx.taskStatusIndex};
    const additions = [];
    for (const task of list) {
      const id = String(task.id);
      const status = String(task.status ?? '');
      const lower = status.toLowerCase();
      const seen = Object.prototype.hasOwnProperty.call(index, id) ? index[id] : undefined;
      if (seen !== undefined && seen !== status && (lower === 'success' || lower === 'failed')) {
        const rid = `${task.id}:${status}`;
        if (!ctx.taskReminders.some((r) => r.id === rid) && !additions.some((r) => r.id === rid)) {
          const head = lower === 'success' ? ctx.t.taskCompleted : ctx.t.taskFailed;
          additions.push({
            id: rid,
            task_id: task.id,
            type: task.type,
            title: `${head} · ${ctx.operationLabel(task.type)}`,
            status,
            read: false,
            created_at: task.finished_at || new Date().toISOString(),
          });
        }
      }
      index[id] = status;
    }
    ctx.taskStatusIndex = index;
    if (!additions.length) return;
    ctx.taskReminders = [...additions, ...ctx.taskReminders].slice(0, kReminderLimit);
    ctx.saveTaskReminders();
    if (notifyOn) {
      const first = additions[0];
      const text = `#${first.task_id} · ${first.status}`;
      const type = first.status.toLowerCase() === 'success' ? 'success' : 'error';
      ElementPlus.ElNotification({title: first.title, message: text, type});
    }
  };

  // ---- the daemon's health ----
  // A load of the full reload or the poll that got no reply, or a server
  // error, shows one message under the top bar until a later poll (or a
  // whole reload) succeeds. Refusals (4xx) are answers, not failures.
  ctx.daemonProblem = null;
  ctx.daemonProblemText = Vue.computed(() => {
    const p = ctx.daemonProblem;
    if (!p) return '';
    if (p.unreachable) return ctx.t.daemonUnreachable;
    return ctx.t.daemonFailed.replace('{status}', String(p.status));
  });
  let reloads = 0;
  let reloadFailure = null;
  const noteLoadFailure = (e) => {
    if (!e) return;
    let problem = null;
    if (e.unreachable) problem = {unreachable: true};
    else if (Number(e.status) >= 500) problem = {status: Number(e.status)};
    if (!problem) return;
    ctx.daemonProblem = problem;
    if (reloads > 0) reloadFailure = problem;
  };
  ctx.noteLoadFailure = noteLoadFailure;
  // A poll that got its answer clears the message, unless a full reload
  // runs: that one decides when it ends.
  ctx.noteLoadSuccess = () => {
    if (reloads === 0) ctx.daemonProblem = null;
  };
  // A list of the full reload; a failure reads as empty.
  ctx.loadList = async (path) => {
    try {
      const reply = await ctx.api(path);
      return Array.isArray(reply) ? reply : [];
    } catch (e) {
      noteLoadFailure(e);
      return [];
    }
  };

  // ---- polling ----
  let pollTimer = null;
  let polling = false;
  ctx.startTaskPolling = () => {
    ctx.stopTaskPolling();
    pollTimer = window.setInterval(async () => {
      // A slow daemon never gets a second poll on top of one still waiting.
      if (!ctx.user || polling) return;
      polling = true;
      try {
        for (const run of hooks.poll) await run();
      } catch {
        // The next tick tries again.
      } finally {
        polling = false;
      }
    }, kTaskPollMs);
  };
  ctx.stopTaskPolling = () => {
    if (pollTimer !== null) window.clearInterval(pollTimer);
    pollTimer = null;
  };

  // ---- projects ----
  ctx.selectProject = async (uid) => {
    ctx.selectedProjectUid = uid || 'default';
    TarsenUtil.storageSet('tarsen.project.uid', ctx.selectedProjectUid);
    ctx.taskStatusIndex = {};
    ctx.loadTaskReminders();
    for (const run of hooks.project) run();
    try {
      await ctx.refreshAll();
    } catch (e) {
      notify(e.message, 'error');
    }
  };

  // ---- the full reload ----
  const runHooks = async (stage) => {
    for (const h of hooks.reload) {
      if (h.stage === stage) await h.run();
    }
  };
  ctx.refreshAll = async () => {
    if (!ctx.user) return;
    if (reloads++ === 0) reloadFailure = null;
    try {
      await reloadSteps();
    } catch (e) {
      noteLoadFailure(e);
      throw e;
    } finally {
      if (--reloads === 0) ctx.daemonProblem = reloadFailure;
    }
  };
  // The reload behind a Refresh button: its failure is shown, never thrown.
  // A daemon that failed is already named under the top bar.
  ctx.reloadAll = async () => {
    try {
      await ctx.refreshAll();
    } catch (e) {
      if (!e.unreachable && !(Number(e.status) >= 500)) notify(e.message, 'error');
    }
  };
  const reloadSteps = async () => {
    try {
      const cfg = await ctx.api('/api/config');
      ctx.serviceConfig = {accelerators: [], resource_url: '', installer_url: '', resources_url: '',
        ...cfg};
    } catch (e) {
      noteLoadFailure(e);
      ctx.serviceConfig = {accelerators: [], resource_url: '', installer_url: '', resources_url: ''};
    }
    ctx.projects = await ctx.loadList('/api/projects');
    if (!ctx.projects.some((p) => p.uid === ctx.selectedProjectUid)) {
      ctx.selectedProjectUid = ctx.projects.length ? ctx.projects[0].uid : 'default';
    }
    TarsenUtil.storageSet('tarsen.project.uid', ctx.selectedProjectUid);
    await runHooks('clusters');  // the cluster list, then the forms that pick a cluster
    await runHooks('detail');    // the selected cluster's detail; may throw
    ctx.loadTaskReminders();
    await runHooks('tasks');
    await runHooks('settings');  // dictionaries and system scripts, then their editors
    await runHooks('images');    // the image lists, then the forms that pick from them
    await runHooks('planner');
    await runHooks('users');     // administrators only; a failure is thrown
    ctx.iconPass();
  };

  // ---- start-up, sign-in, sign-out ----
  // Once the user is known the console polls, whatever the first reload
  // meets: a daemon that fails during it is named under the top bar, and the
  // polls are what find it back. Only the session's own reply signs out.
  const enterConsole = async () => {
    ctx.startTaskPolling();
    await ctx.reloadAll();
  };
  ctx.bootstrap = async () => {
    await ctx.applySystemDefaults();
    let signedIn = false;
    try {
      const status = await ctx.api('/api/setup/status');
      ctx.setupRequired = Boolean(status.setup_required);
      if (!ctx.setupRequired) {
        ctx.user = await ctx.api('/api/me');
        signedIn = true;
      }
    } catch {
      ctx.user = null;
    }
    if (signedIn) await enterConsole();
    ctx.iconPass();
  };
  ctx.setupAdmin = ctx.submitOnce('setupAdmin', async () => {
    ctx.authError = '';
    try {
      ctx.user = await ctx.api('/api/setup', {method: 'POST', body: {...ctx.setupForm}});
      ctx.setupRequired = false;
    } catch (e) {
      ctx.authError = e.message;
      return;
    }
    await enterConsole();
  });
  ctx.login = ctx.submitOnce('login', async () => {
    ctx.authError = '';
    try {
      ctx.user = await ctx.api('/api/auth/login', {method: 'POST', body: {...ctx.loginForm}});
    } catch (e) {
      ctx.authError = e.message;
      return;
    }
    await enterConsole();
  });
  ctx.logout = async () => {
    try {
      await ctx.api('/api/auth/logout', {method: 'POST', body: {}});
    } catch {
      // Signed out locally either way.
    }
    ctx.stopTaskPolling();
    for (const run of hooks.signOut) run();
    ctx.user = null;
  };
  // A 401 anywhere ends polling; signing in again restarts it.
  Vue.watch(() => ctx.user, (u) => {
    if (!u) ctx.stopTaskPolling();
  });

  TarsenDomains.start(ctx);
  return ctx;
}

// The shell's members a template names, by name, each a ref to the shell's
// own: the template follows their changes, and one it sets is set on the
// shell.
const fromShell = (ctx, ...names) => Object.fromEntries(names.map((name) => [name, Vue.toRef(ctx, name)]));

export {kBuiltinResourcesBaseURL, createConsole, fromShell};
