// The console application: the shared context, the frame (top bar, sidebar,
// main area) and every page, mounted on #app.
import * as Vue from 'vue';
import * as ElementPlus from 'element-plus';
import * as ElementPlusIconsVue from '@element-plus/icons-vue';

import {TarsenComponents} from './components/registry.js';
import {createConsole} from './lib/shell.js';
import {TarsenPages} from './pages/registry.js';

import './components/icon.js';
import './components/layout.js';
import './components/status.js';
import './components/table.js';
import './components/component_cards.js';
import './components/language_menu.js';
import './components/command_text.js';
import './components/task_log_drawer.js';
import './components/cluster_create_drawer.js';
import './components/catalog_drawer.js';
import './components/cluster_selector.js';
import './components/node_table.js';
import './components/terminal_workspace.js';
import './pages/login.js';
import './pages/overview.js';
import './pages/init.js';
import './pages/clusters.js';
import './pages/cluster_detail.js';
import './pages/nodes.js';
import './pages/components.js';
import './pages/images.js';
import './pages/image_sources.js';
import './pages/planner.js';
import './pages/settings_projects.js';
import './pages/users.js';
import './pages/settings_system.js';
import './pages/settings_dictionaries.js';
import './pages/settings_system_scripts.js';
import './pages/tasks.js';
import './pages/events.js';
import './pages/audit.js';

const sidebars = [
  [
    {nav: 'overview', key: 'overview', icon: 'layout-dashboard'},
    {group: 'clusterServices', icon: 'server-cog', entries: [
      {nav: 'init', key: 'operationWizard', icon: 'route'},
      {nav: 'clusters', key: 'clusterManagement', icon: 'boxes',
        also: ['cluster-detail', 'nodes', 'components']},
    ]},
    {group: 'imageServices', icon: 'image', entries: [
      {nav: 'images', key: 'imageManagement', icon: 'image'},
      {nav: 'image-sources', key: 'imageSources', icon: 'database-zap'},
    ]},
    {group: 'utilityTools', icon: 'wrench', entries: [
      {nav: 'planner', key: 'computePlanner', icon: 'calculator'},
    ]},
  ],
  [
    {group: 'projectUsers', icon: 'folder-kanban', entries: [
      {nav: 'settings-projects', key: 'projectManagement', icon: 'folders'},
      {nav: 'users', key: 'users', icon: 'users'},
    ]},
    {group: 'configManagement', icon: 'settings', entries: [
      {nav: 'settings-system', key: 'basicSettings', icon: 'sliders-horizontal'},
      {nav: 'settings-dictionaries', key: 'dictionaryManagement', icon: 'book-marked'},
    ]},
    {group: 'scriptLibrary', icon: 'file-code-2', entries: [
      {nav: 'settings-system-scripts', key: 'systemScripts', icon: 'scroll-text'},
    ]},
    {group: 'logAudit', icon: 'scroll-text', entries: [
      {nav: 'tasks', key: 'tasks', icon: 'square-terminal'},
      {nav: 'events', key: 'eventReminders', icon: 'bell'},
      {nav: 'audit', key: 'operationAudit', icon: 'clipboard-list'},
    ]},
  ],
];
const topTabItems = [
  {key: 'computeCluster', icon: 'cpu'},
  {key: 'systemManagement', icon: 'shield-check'},
];
// Only the page shown is built; a page that holds a form of its own (the
// wizard's) stays built once shown, so that leaving it loses nothing.
const keptPages = ['page-init'];

const app = Vue.createApp({
  setup() {
    const ctx = createConsole();
    Vue.provide('console', ctx);
    const entryActive = (e) => ctx.activeNav === e.nav || (e.also || []).includes(ctx.activeNav);
    const groupActive = (g) => g.entries.some(entryActive);
    const badgeText = Vue.computed(() => {
      const n = ctx.unreadReminderCount;
      return n > 99 ? '99+' : String(n);
    });
    // The zone's tooltip would cover the first options of its open list.
    const timezoneOpen = Vue.ref(false);
    ctx.bootstrap();
    return {c: ctx, sidebars, topTabItems, keptPages, entryActive, groupActive, badgeText, timezoneOpen};
  },
  template: `
    <div class="app-shell" :class="{'app-shell--signed-out': !c.user, dark: c.isDark}">
      <header v-if="c.user" class="topbar">
        <a class="topbar__logo" href="#" @click.prevent>
          <img src="/static/images/tarsen-icon.png" alt="TARSen" class="topbar__logo-icon">
          <span class="topbar__logo-text">TARSen ClusterD</span>
        </a>
        <span class="topbar__divider"></span>
        <nav class="topbar__tabs">
          <button v-for="(tab, index) in topTabItems" :key="tab.key" type="button" class="topbar__tab"
                  :class="{'topbar__tab--active': c.activeTab === index}" :title="c.t[tab.key]"
                  :aria-label="c.t[tab.key]" @click="c.switchTopTab(index)">
            <lucide-icon :name="tab.icon" :size="16"></lucide-icon>
            <span class="topbar__tab-label">{{ c.t[tab.key] }}</span>
          </button>
        </nav>
        <div class="topbar__right">
          <el-select class="topbar__project" :model-value="c.selectedProjectUid" @change="c.selectProject" size="default">
            <el-option v-for="p in c.projects" :key="p.uid" :label="p.name" :value="p.uid"></el-option>
          </el-select>
          <el-tooltip :content="c.currentTimezoneLabel" placement="bottom" :disabled="timezoneOpen">
            <el-select class="topbar__timezone" :model-value="c.timezone" @change="c.setTimezone" filterable placeholder="Timezone"
                       @visible-change="(open) => { timezoneOpen = open; }">
              <el-option v-for="z in c.timezoneOptions" :key="z.value" :label="z.label" :value="z.value"></el-option>
            </el-select>
          </el-tooltip>
          <button type="button" class="topbar__icon-button topbar__bell" @click="c.openEventReminders" :aria-label="c.t.eventReminders">
            <lucide-icon name="bell" :size="18"></lucide-icon>
            <span v-if="c.unreadReminderCount > 0" class="topbar__badge">{{ badgeText }}</span>
          </button>
          <language-menu class="topbar__language"></language-menu>
          <el-tooltip content="Toggle theme" placement="bottom">
            <button type="button" class="topbar__icon-button topbar__theme" aria-label="Toggle color theme" @click="c.toggleTheme">
              <lucide-icon :name="c.isDark ? 'moon' : 'sun'" :size="18"></lucide-icon>
            </button>
          </el-tooltip>
          <button type="button" class="topbar__signout" :title="c.t.signOut" :aria-label="c.t.signOut" @click="c.logout">
            <lucide-icon name="log-out" :size="16"></lucide-icon>
            <span class="topbar__signout-label">{{ c.t.signOut }}</span>
          </button>
        </div>
      </header>
      <div v-if="c.user && c.daemonProblemText" class="daemon-bar" role="alert">
        <lucide-icon name="unplug" :size="16"></lucide-icon>
        <span class="daemon-bar__text">{{ c.daemonProblemText }}</span>
      </div>
      <div class="app-body">
        <aside v-if="c.user" class="sidebar">
          <template v-for="(item, index) in sidebars[c.activeTab]" :key="index">
            <button v-if="item.nav" type="button" class="sidebar__entry sidebar__entry--top"
                    :class="{'sidebar__entry--active': entryActive(item)}" @click="c.activeNav = item.nav">
              <lucide-icon :name="item.icon" :size="16"></lucide-icon><span>{{ c.t[item.key] }}</span>
            </button>
            <div v-else class="sidebar__group" :class="{'sidebar__group--active': groupActive(item)}">
              <div class="sidebar__group-title"><lucide-icon :name="item.icon" :size="14"></lucide-icon><span>{{ c.t[item.group] }}</span></div>
              <button v-for="e in item.entries" :key="e.nav" type="button" class="sidebar__entry"
                      :class="{'sidebar__entry--active': entryActive(e)}" @click="c.activeNav = e.nav">
                <lucide-icon :name="e.icon" :size="16"></lucide-icon><span>{{ c.t[e.key] }}</span>
              </button>
            </div>
          </template>
        </aside>
        <main class="main-area">
          <template v-if="c.user">
            <keep-alive :include="keptPages">
              <component :is="'page-' + c.activeNav" :key="c.activeNav" :data-page="c.activeNav"></component>
            </keep-alive>
          </template>
          <page-login v-else></page-login>
          <!-- Drawers that pages other than their own open (the wizard, the
               overview, the node tables) live beside the page shown. -->
          <template v-if="c.user">
            <cluster-create-drawer></cluster-create-drawer>
            <add-node-drawer></add-node-drawer>
            <node-report-drawer></node-report-drawer>
          </template>
          <task-log-drawer v-if="c.user"></task-log-drawer>
          <terminal-workspace v-if="c.user"></terminal-workspace>
        </main>
      </div>
    </div>`,
});
for (const [name, component] of Object.entries(ElementPlusIconsVue)) app.component(name, component);
for (const [name, component] of Object.entries(TarsenComponents)) app.component(name, component);
for (const [nav, component] of Object.entries(TarsenPages)) app.component('page-' + nav, {name: 'page-' + nav, ...component});
app.use(ElementPlus);
app.mount('#app');
