// The Event reminders page: the reminders this browser raised for ended tasks.
import * as Vue from 'vue';

import {fromShell} from '../lib/shell.js';
import {useTasks} from '../lib/tasks.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages.events = consolePage(`
  <div class="page page--events">
    <header-box :title="t.eventReminders">
      <template #actions>
        <el-button :disabled="unreadReminderCount === 0" @click="markAllRemindersRead"><lucide-icon name="check-check" :size="14"></lucide-icon><span>{{ t.markAllRead }}</span></el-button>
        <el-button :disabled="taskReminders.length === 0" @click="clearReminders"><lucide-icon name="trash-2" :size="14"></lucide-icon><span>{{ t.clearReminders }}</span></el-button>
        <el-button @click="tasks.refreshTasks(false)"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <data-table :data="eventRows" :columns="columns" :empty-text="t.noEvents" :show-pagination="false"
                  :operations-label="t.operations" :operations-width="170">
        <template #title="{ row }">
          <span class="event-title" :class="{'event-title--unread': !row.read}">
            <lucide-icon :name="String(row.status).toLowerCase() === 'success' ? 'circle-check' : 'circle-x'" :size="14"></lucide-icon>
            {{ row.title }}
          </span>
        </template>
        <template #status="{ row }"><status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge></template>
        <template #operations="{ row }">
          <table-actions :actions="[
            {label: t.viewLogs, icon: 'square-terminal', onClick: () => openReminder(row)},
            {label: t.markAllRead, icon: 'check-check', onClick: () => markAllRemindersRead()}]"></table-actions>
        </template>
      </data-table>
    </div>
  </div>`, {
  setupPage(ctx) {
    const tasks = useTasks();
    const eventRows = Vue.computed(() => ctx.taskReminders.map((r) => ({
      ...r,
      taskIdText: `#${r.task_id}`,
      createdAtText: ctx.fmtTime(r.created_at),
    })));
    const columns = Vue.computed(() => [
      {label: ctx.t.eventReminders, slot: 'title', minWidth: 220},
      {label: ctx.t.taskID, prop: 'taskIdText', width: 90},
      {label: ctx.t.status, slot: 'status', width: 120},
      {label: ctx.t.finishedAt, prop: 'createdAtText', minWidth: 170},
    ]);
    const openReminder = (r) => {
      const task = tasks.list.find((x) => String(x.id) === String(r.task_id)) ||
        {id: r.task_id, status: r.status, type: r.type};
      tasks.openTask(task);
    };
    return {
      ...fromShell(ctx, 't', 'unreadReminderCount', 'markAllRemindersRead', 'taskReminders', 'clearReminders',
        'badgeStatus'),
      tasks, eventRows, columns, openReminder,
    };
  },
});
