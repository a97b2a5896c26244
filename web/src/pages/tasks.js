// The Tasks page: the project's newest tasks from the last poll.
import * as Vue from 'vue';

import {fromShell} from '../lib/shell.js';
import {useTasks} from '../lib/tasks.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages.tasks = consolePage(`
  <div class="page page--tasks">
    <header-box :title="t.tasks">
      <template #actions>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <data-table :data="taskRows" :columns="columns" :empty-text="t.empty" :show-pagination="false"
                  :operations-label="t.operations" :operations-width="140">
        <template #status="{ row }"><status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge></template>
        <template #operations="{ row }">
          <table-actions :actions="[{label: t.viewLogs, icon: 'square-terminal', onClick: () => tasks.openTask(row)}]"></table-actions>
        </template>
      </data-table>
    </div>
  </div>`, {
  setupPage(ctx) {
    const tasks = useTasks();
    const taskRows = Vue.computed(() => tasks.list.map((task) => ({
      ...task,
      phaseText: task.phase || '-',
      errorText: task.error_message || '-',
      startedAtText: ctx.fmtTime(task.started_at),
    })));
    // Id, type and status stay in view while the others scroll.
    const columns = Vue.computed(() => [
      {label: 'ID', prop: 'id', width: 80, fixed: 'left'},
      {label: ctx.t.taskType, prop: 'type', minWidth: 160, fixed: 'left'},
      {label: ctx.t.status, slot: 'status', width: 120, fixed: 'left'},
      {label: ctx.t.taskPhase, prop: 'phaseText', minWidth: 220},
      {label: ctx.t.errorMessage, prop: 'errorText', minWidth: 260},
      {label: ctx.t.startedBy, prop: 'started_by', width: 130},
      {label: ctx.t.startedAt, prop: 'startedAtText', minWidth: 170},
    ]);
    return {...fromShell(ctx, 't', 'reloadAll', 'badgeStatus'), tasks, taskRows, columns};
  },
});
