'use strict';
// The shared drawer that follows one task: its card and its log lines.
TarsenComponents.TaskLogDrawer = {
  name: 'TaskLogDrawer',
  setup() {
    const ctx = Vue.inject('console');
    const tasks = useTasks();
    const view = Vue.ref(null);
    // The drawer draws a window of the lines, [first, last): the newest
    // kWindow while the reader follows the end (a burst of new lines redraws
    // the whole window each frame, so it is kept a few screens long),
    // growing up to three windows while they read further up, and
    // kEarlierStep earlier ones on each request.
    const kWindow = 200;
    const kEarlierStep = 1000;
    const first = Vue.ref(0);
    const last = Vue.ref(0);
    let following = true;
    const atEnd = (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 24;
    // The view is moved to its end once a frame, just before it is drawn
    // (so the layout that reading its height needs is the frame's own), and
    // again on the next frames: lines out of view are drawn at an estimated
    // height, so the end moves once the last ones are drawn.
    let framesToEnd = 0;
    const toEnd = () => {
      const idle = framesToEnd === 0;
      framesToEnd = 3;
      if (!idle) return;
      const step = () => {
        const el = view.value;
        if (!el || !following) {
          framesToEnd = 0;
          return;
        }
        el.scrollTop = el.scrollHeight;
        if (--framesToEnd > 0) window.requestAnimationFrame(step);
      };
      window.requestAnimationFrame(step);
    };
    const follow = () => {
      const n = tasks.taskLogs.length;
      last.value = n;
      first.value = Math.max(0, n - kWindow);
    };
    // Another task's lines: start again at their end.
    Vue.watch(() => tasks.taskLogs, () => {
      following = true;
      follow();
      toEnd();
    });
    // Whether the reader follows the end is known from their scrolling, so
    // arriving lines never make the view measure itself before it redraws.
    Vue.watch(() => tasks.taskLogVersion, () => {
      if (following) {
        follow();
        toEnd();
      } else {
        last.value = Math.min(tasks.taskLogs.length, Math.max(last.value, first.value + 3 * kWindow));
      }
    });
    const lines = Vue.computed(() => {
      void tasks.taskLogVersion;
      return tasks.taskLogs.slice(first.value, last.value);
    });
    const earlier = Vue.computed(() => first.value);
    const later = Vue.computed(() => {
      void tasks.taskLogVersion;
      return Math.max(0, tasks.taskLogs.length - last.value);
    });
    const showEarlier = () => {
      const el = view.value;
      const before = el ? el.scrollHeight : 0;
      following = false;
      first.value = Math.max(0, first.value - kEarlierStep);
      // The lines above grow; the ones being read stay in place.
      Vue.nextTick(() => {
        if (el) el.scrollTop += el.scrollHeight - before;
      });
    };
    const showLatest = () => {
      following = true;
      follow();
      toEnd();
    };
    // Only the reader's own scrolling (wheel, keys, scrollbar, touch) stops
    // or resumes following: the view also scrolls when the follow moves it
    // or lines above it are dropped, and that must not count.
    let readerAt = -Infinity;
    const onReader = (event) => {
      readerAt = performance.now();
      if (event?.type === 'wheel' && event.deltaY < 0) following = false;
    };
    const onScroll = () => {
      const el = view.value;
      if (!el || performance.now() - readerAt > 1000) return;
      if (!atEnd(el)) following = false;
      else if (later.value === 0) following = true;
    };
    const lineText = (l) => `[${l.seq}] ${l.stream} ${l.line}`;
    return {c: ctx, tasks, view, lines, earlier, later, showEarlier, showLatest, onScroll, onReader, lineText};
  },
  template: `
    <el-drawer :model-value="tasks.taskDrawerOpen" @update:model-value="(v) => { if (!v) tasks.closeTaskDrawer(); }"
               :title="c.t.liveLogs" size="640px" class="task-log-drawer" append-to-body>
      <div v-if="tasks.selectedTask" class="task-log-drawer__card kv-card">
        <div class="kv-card__head"><span class="kv-card__title">#{{ tasks.selectedTask.id }} {{ tasks.selectedTask.type }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.status }}：</span>
          <status-badge :status="c.badgeStatus(tasks.selectedTask.status)" :label="tasks.selectedTask.status || '-'"></status-badge></div>
        <template v-if="tasks.selectedTask.type === 'copy-image'">
          <div class="kv-card__row"><span class="kv-card__label">{{ c.t.sourceImage }}：</span>
            <span class="kv-card__value">{{ tasks.selectedTask.image_copy?.source_image || '-' }}</span></div>
          <div class="kv-card__row"><span class="kv-card__label">{{ c.t.targetImage }}：</span>
            <span class="kv-card__value">{{ tasks.selectedTask.image_copy?.target_image || '-' }}</span></div>
        </template>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.taskPhase }}：</span>
          <span class="kv-card__value">{{ tasks.selectedTask.phase || '-' }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.errorMessage }}：</span>
          <span class="kv-card__value">{{ tasks.selectedTask.error_message || '-' }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.startedBy }}：</span>
          <span class="kv-card__value">{{ tasks.selectedTask.started_by || '-' }}</span></div>
        <div class="kv-card__row"><span class="kv-card__label">{{ c.t.command }}：</span></div>
        <pre class="command-preview">{{ tasks.selectedTask.command_redacted || tasks.selectedTask.command || '-' }}</pre>
      </div>
      <div ref="view" class="cluster-log task-log-drawer__lines" tabindex="0" @scroll.passive="onScroll"
           @wheel.passive="onReader" @keydown="onReader" @pointerdown="onReader" @touchstart.passive="onReader">
        <empty-state v-if="!lines.length" icon="terminal" :title="c.t.empty"></empty-state>
        <button v-if="earlier > 0" type="button" class="task-log-drawer__more task-log-drawer__earlier" @click="showEarlier">
          <lucide-icon name="chevrons-up" :size="14"></lucide-icon>
          <span>{{ c.t.showEarlierLines }} ({{ earlier }})</span>
        </button>
        <div v-for="(l, i) in lines" :key="l.seq ?? i" class="task-log-line" :class="{'log-error': l.stream === 'error'}"
             :data-seq="l.seq">{{ lineText(l) }}</div>
        <button v-if="later > 0" type="button" class="task-log-drawer__more task-log-drawer__later" @click="showLatest">
          <lucide-icon name="chevrons-down" :size="14"></lucide-icon>
          <span>{{ c.t.showLatestLines }} ({{ later }})</span>
        </button>
      </div>
    </el-drawer>`,
};
