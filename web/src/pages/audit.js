// The Operation audit page: the same tasks as who did what to which object.
import * as Vue from 'vue';

import {fromShell} from '../lib/shell.js';
import {useTasks} from '../lib/tasks.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages.audit = consolePage(`
  <div class="page page--audit">
    <header-box :title="t.operationAudit">
      <template #actions>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <data-table :data="auditRows" :columns="columns" :empty-text="t.empty" :show-pagination="false"
                  :operations-label="t.operations" :operations-width="140">
        <template #status="{ row }"><status-badge :status="badgeStatus(row.status)" :label="row.status"></status-badge></template>
        <template #command="{ row }"><command-text :text="row.auditCommandText"></command-text></template>
        <template #operations="{ row }">
          <table-actions :actions="[{label: t.viewLogs, icon: 'square-terminal', onClick: () => tasks.openTask(row)}]"></table-actions>
        </template>
      </data-table>
    </div>
  </div>`, {
  setupPage(ctx) {
    const tasks = useTasks();
    const auditRows = Vue.computed(() => tasks.list.map((task) => ({
      ...task,
      taskIdText: `#${task.id}`,
      operationText: ctx.operationLabel(task.type),
      auditObjectText: task.cluster_id ? `${ctx.t.clusterManagement} #${task.cluster_id}` : ctx.t.projectManagement,
      startedAtText: ctx.fmtTime(task.started_at),
      finishedAtText: ctx.fmtTime(task.finished_at),
      auditCommandText: task.command_redacted || '-',
    })));
    const columns = Vue.computed(() => [
      {label: ctx.t.taskID, prop: 'taskIdText', width: 90},
      {label: ctx.t.operations, prop: 'operationText', minWidth: 160},
      {label: ctx.t.auditObject, prop: 'auditObjectText', minWidth: 160},
      {label: ctx.t.status, slot: 'status', width: 120},
      {label: ctx.t.startedBy, prop: 'started_by', width: 130},
      {label: ctx.t.startedAt, prop: 'startedAtText', minWidth: 170},
      {label: ctx.t.auditCommand, slot: 'command', minWidth: 260},
    ]);
    return {...fromShell(ctx, 't', 'reloadAll', 'badgeStatus'), tasks, auditRows, columns};
  },
});
