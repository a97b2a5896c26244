'use strict';
// The shared drawer that follows one task: its card and its log lines.
TarsenComponents.TaskLogDrawer = {
  name: 'TaskLogDrawer',
  setup() {
    const ctx = Vue.inject('console');
    const view = Vue.ref(null);
    // Keep the reader's place: follow new lines only when already at the end.
    Vue.watch(() => ctx.taskLogs.length, () => {
      const el = view.value;
      if (!el) return;
      const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
      if (atEnd) Vue.nextTick(() => { el.scrollTop = el.scrollHeight; });
    });
    return {c: ctx, view};
  },
  template: `
    <el-drawer :model-value="c.taskDrawerOpen" @update:model-value="(v) => { if (!v) c.closeTaskDrawer(); }"
               :title="c.t.liveLogs" size="640px" class="task-log-drawer" append-to-body>
      <div v-if="c.selectedTask" class="task-log-drawer__card kv-card">
        <div class="kv-card__head"><span class="kv-card__title">#{{ c.selectedTask.id }} {{ c.selectedTask.type }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.status }}：</span>
          <status-badge :status="c.badgeStatus(c.selectedTask.status)" :label="c.selectedTask.status || '-'"></status-badge></div>
        <template v-if="c.selectedTask.type === 'copy-image'">
          <div class="kv-card__row"><span class="kv-card__label">{{ c.t.sourceImage }}：</span>
            <span class="kv-card__value">{{ c.selectedTask.image_copy?.source_image || '-' }}</span></div>
          <div class="kv-card__row"><span class="kv-card__label">{{ c.t.targetImage }}：</span>
            <span class="kv-card__value">{{ c.selectedTask.image_copy?.target_image || '-' }}</span></div>
        </template>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.taskPhase }}：</span>
          <span class="kv-card__value">{{ c.selectedTask.phase || '-' }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.errorMessage }}：</span>
          <span class="kv-card__value">{{ c.selectedTask.error_message || '-' }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.startedBy }}：</span>
          <span class="kv-card__value">{{ c.selectedTask.started_by || '-' }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.command }}：</span></div>
        <pre class="command-preview">{{ c.selectedTask.command_redacted || c.selectedTask.command || '-' }}</pre>
      </div>
      <div ref="view" class="cluster-log task-log-drawer__lines">
        <empty-state v-if="!c.taskLogs.length" icon="terminal" :title="c.t.empty"></empty-state>
        <div v-for="l in c.taskLogs" :key="l.seq" class="task-log-line" :class="{'log-error': l.stream === 'error'}"
             :data-seq="l.seq">[{{ l.seq }}] {{ l.stream }} {{ l.line }}</div>
      </div>
    </el-drawer>`,
};
