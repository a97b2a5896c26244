// The Users page: the accounts of the daemon, shown to administrators only.
// Accounts are created and disabled here; there is no way back from
// disabling, and roles are fixed at creation.
import * as Vue from 'vue';

import {useSettings} from '../lib/settings.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['users'] = consolePage(`
  <div class="page page--users" data-component="users-page">
    <header-box :title="t.users">
      <template #actions>
        <el-button v-if="isAdmin" type="primary" class="users-page__create" @click="settings.openUserDrawer">
          <lucide-icon name="user-plus" :size="14"></lucide-icon><span>{{ t.createUser }}</span>
        </el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="warning" :title="t.readonly" :desc="t.noPermission"></alert>
      <data-table v-else :data="userRows" :columns="userColumns" :total="userRows.length" :empty-text="t.empty"
                  :operations-label="t.operations" :operations-width="140">
        <template #status="{ row }">
          <status-badge :status="row.disabled_at ? 'inactive' : 'active'" :label="row.statusText"></status-badge>
        </template>
        <template #operations="{ row }"><table-actions :actions="userActions(row)"></table-actions></template>
      </data-table>
    </div>
    <el-drawer v-model="settings.userDialogVisible" :title="t.createUser" size="520px" append-to-body class="user-drawer">
      <el-form class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="user-plus" :size="16"></lucide-icon><span>{{ t.createUser }}</span></div>
          <el-form-item :label="t.username"><el-input v-model="settings.newUser.username" name="new-username" autocomplete="off"></el-input></el-form-item>
          <el-form-item :label="t.password">
            <el-input v-model="settings.newUser.password" name="new-password" type="password" show-password autocomplete="new-password"></el-input>
          </el-form-item>
          <el-form-item :label="t.role">
            <div class="radio-card-group">
              <div v-for="r in roleCards" :key="r.value" class="radio-card" role="radio" tabindex="0"
                   :aria-checked="settings.newUser.role === r.value" :data-role="r.value"
                   :class="{'radio-card--active': settings.newUser.role === r.value}"
                   @click="settings.newUser.role = r.value" @keydown.enter.prevent="settings.newUser.role = r.value" @keydown.space.prevent="settings.newUser.role = r.value">
                <div class="radio-card__head"><span class="radio-card__name">{{ r.value }}</span><span class="radio-card__dot"></span></div>
                <div class="radio-card__desc">{{ r.desc }}</div>
              </div>
            </div>
          </el-form-item>
        </div>
        <div class="form-actions">
          <el-button @click="settings.userDialogVisible = false">{{ t.cancel }}</el-button>
          <el-button type="primary" class="user-drawer__submit" :loading="submitting.createUser" @click="settings.createUser">{{ t.createUser }}</el-button>
        </div>
      </el-form>
    </el-drawer>
  </div>`, {
  setupPage(ctx) {
    const settings = useSettings();
    // "Active" and "Disabled" are the daemon's account states, shown as they are.
    const userRows = Vue.computed(() => settings.users.map((u) => ({
      ...u,
      statusText: u.disabled_at ? 'Disabled' : 'Active',
      createdAtText: ctx.fmtTime(u.created_at),
    })));
    const userColumns = Vue.computed(() => [
      {label: ctx.t.username, prop: 'username', minWidth: 160},
      {label: ctx.t.role, prop: 'role', width: 120},
      {label: ctx.t.status, slot: 'status', width: 130},
      {label: ctx.t.createdAt, prop: 'createdAtText', minWidth: 170},
    ]);
    const userActions = (row) => [
      {label: ctx.t.disable, icon: 'user-x', danger: true, disabled: Boolean(row.disabled_at),
        onClick: () => settings.disableUser(row)},
    ];
    const roleCards = Vue.computed(() => [
      {value: 'Admin', desc: ctx.t.adminDesc},
      {value: 'View', desc: ctx.t.viewDesc},
    ]);
    return {
      ...fromShell(ctx, 't', 'isAdmin', 'submitting'),
      settings, userRows, userColumns, userActions, roleCards,
    };
  },
});
