// The Projects page: every project with its status, and for an administrator
// creating, archiving, restoring and removing them. The "default" project is
// where every request without a project lands, so it is never changed here.
import * as Vue from 'vue';

import {useSettings} from '../lib/settings.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['settings-projects'] = consolePage(`
  <div class="page page--settings-projects" data-component="projects-page">
    <header-box :title="t.projectManagement">
      <template #actions>
        <el-button v-if="isAdmin" type="primary" class="projects-page__create" @click="settings.openProjectDrawer">
          <lucide-icon name="plus" :size="14"></lucide-icon><span>{{ t.createProject }}</span>
        </el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <data-table :data="projectRows" :columns="projectColumns" :total="projectRows.length" :empty-text="t.empty"
                  :operations-label="t.operations" :operations-width="180">
        <template #status="{ row }">
          <status-badge :status="row.status === 'active' ? 'active' : 'inactive'" :label="row.status"></status-badge>
        </template>
        <template #operations="{ row }"><table-actions :actions="projectActions(row)"></table-actions></template>
      </data-table>
    </div>
    <el-drawer v-model="settings.projectDrawerVisible" :title="t.createProject" size="520px" append-to-body class="project-drawer">
      <el-form class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="folder-kanban" :size="16"></lucide-icon><span>{{ t.createProject }}</span></div>
          <el-form-item label="UID"><el-input v-model="settings.projectForm.uid" name="project-uid" placeholder="default"></el-input></el-form-item>
          <el-form-item :label="t.projectName"><el-input v-model="settings.projectForm.name" name="project-name"></el-input></el-form-item>
          <el-form-item :label="t.description">
            <el-input v-model="settings.projectForm.description" name="project-description" type="textarea" :autosize="{minRows: 3, maxRows: 6}"></el-input>
          </el-form-item>
        </div>
        <div class="form-actions">
          <el-button @click="settings.projectDrawerVisible = false">{{ t.cancel }}</el-button>
          <el-button type="primary" class="project-drawer__submit" :disabled="!isAdmin" :loading="submitting.createProject" @click="settings.createProject">{{ t.createProject }}</el-button>
        </div>
      </el-form>
    </el-drawer>
  </div>`, {
  setupPage(ctx) {
    const settings = useSettings();
    const projectRows = Vue.computed(() => ctx.projects.map((p) => ({
      ...p,
      updatedAtText: ctx.fmtTime(p.updated_at),
    })));
    const projectColumns = Vue.computed(() => [
      {label: 'UID', prop: 'uid', width: 150},
      {label: ctx.t.projectName, prop: 'name', minWidth: 180},
      {label: ctx.t.status, slot: 'status', width: 120},
      {label: ctx.t.updatedAt, prop: 'updatedAtText', minWidth: 170},
    ]);
    const projectActions = (row) => {
      const locked = !ctx.isAdmin || row.uid === 'default';
      const archived = row.status === 'archived';
      return [
        archived ?
          {label: ctx.t.restore, icon: 'archive-restore', disabled: locked, onClick: () => settings.restoreProject(row)} :
          {label: ctx.t.archive, icon: 'archive', disabled: locked, onClick: () => settings.archiveProject(row)},
        {label: ctx.t.remove, icon: 'trash-2', danger: true, disabled: locked, onClick: () => settings.deleteProject(row)},
      ];
    };
    return {
      ...fromShell(ctx, 't', 'isAdmin', 'submitting'),
      settings, projectRows, projectColumns, projectActions,
    };
  },
});
