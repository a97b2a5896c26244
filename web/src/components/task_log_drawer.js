'use strict';
// The shared drawer that follows one task: its card and its log lines.
TarsenModules.define([], ({TarsenComponents, useTasks}) => {
  TarsenComponents.TaskLogDrawer = {
    name: 'TaskLogDrawer',
    setup() {
      const ctx = Vue.inject('console');
      const tasks = useTasks();
      const view = Vue.ref(null);
      // The view's scroll range stands for the whole log, one fixed-height
      // row per line (kLinePx, the height .task-log-line has), and draws only
      // a window of the lines, [first, last), placed where those lines sit:
      // the newest kWindow while the reader follows the end (a burst of new
      // lines redraws the whole window each frame, so it is kept a few screens
      // long), the lines around wherever the reader scrolls or jumps to, and
      // kEarlierStep earlier ones on each request, up to kMaxDrawn lines.
      // The page holds the lines it was given and draws at most kMaxDrawn of
      // them, however far the reader goes.
      const kLinePx = 18;
      const kWindow = 200;
      const kEarlierStep = 1000;
      const kMaxDrawn = 3 * kEarlierStep;
      // Lines of slack kept drawn beyond the view's edges before the window
      // moves with the reader.
      const kEdgeLines = 20;
      const first = Vue.ref(0);
      const last = Vue.ref(0);
      // The number of lines the scroll range stands for.
      const total = Vue.ref(0);
      let following = true;
      const atEnd = (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 24;
      // The view is moved to its end once a frame, just before it is drawn,
      // and again on the next frames, until the new lines' height is laid out.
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
        total.value = n;
        last.value = n;
        first.value = Math.max(0, n - kWindow);
      };
      // A window of kWindow lines around line index `at`, the view's top.
      const placeAt = (at) => {
        const n = tasks.taskLogs.length;
        const el = view.value;
        const shown = el ? Math.ceil(el.clientHeight / kLinePx) : 0;
        const start = Math.max(0, Math.min(n - kWindow, at - Math.floor((kWindow - shown) / 2)));
        first.value = Math.max(0, start);
        last.value = Math.min(n, first.value + kWindow);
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
          total.value = tasks.taskLogs.length;
          last.value = Math.min(tasks.taskLogs.length, Math.max(last.value, first.value + 3 * kWindow),
              first.value + kMaxDrawn);
        }
      });
      const lines = Vue.computed(() => {
        void tasks.taskLogVersion;
        return tasks.taskLogs.slice(first.value, last.value);
      });
      const earlier = Vue.computed(() => first.value);
      const later = Vue.computed(() => Math.max(0, total.value - last.value));
      const rangeStyle = Vue.computed(() => ({height: `${total.value * kLinePx}px`}));
      const windowStyle = Vue.computed(() => ({top: `${first.value * kLinePx}px`}));
      // Earlier lines are drawn above where they belong; the ones being read
      // stay in place.
      const showEarlier = () => {
        following = false;
        first.value = Math.max(0, first.value - kEarlierStep);
        last.value = Math.min(last.value, first.value + kMaxDrawn);
      };
      const showFirst = () => {
        following = false;
        first.value = 0;
        last.value = Math.min(tasks.taskLogs.length, kWindow);
        if (view.value) view.value.scrollTop = 0;
      };
      const showLatest = () => {
        following = true;
        follow();
        toEnd();
      };
      // Only the reader's own scrolling (wheel, keys, scrollbar, touch) stops
      // or resumes following or moves the window: the view also scrolls when
      // the follow moves it, and that must not count. A press lasts as long
      // as the reader holds it (a scrollbar drag).
      let readerAt = -Infinity;
      let pressed = false;
      const release = () => {
        if (!pressed) return;
        pressed = false;
        readerAt = performance.now();
      };
      const onReader = (event) => {
        readerAt = performance.now();
        if (event?.type === 'pointerdown') pressed = true;
        if (event?.type === 'wheel' && event.deltaY < 0) following = false;
      };
      Vue.onMounted(() => {
        window.addEventListener('pointerup', release);
        window.addEventListener('pointercancel', release);
      });
      Vue.onBeforeUnmount(() => {
        window.removeEventListener('pointerup', release);
        window.removeEventListener('pointercancel', release);
      });
      const onScroll = () => {
        const el = view.value;
        if (!el || (!pressed && performance.now() - readerAt > 1000)) return;
        if (!atEnd(el)) following = false;
        else if (later.value === 0) following = true;
        if (following) return;
        const top = Math.floor(el.scrollTop / kLinePx);
        const bottom = Math.ceil((el.scrollTop + el.clientHeight) / kLinePx);
        const n = tasks.taskLogs.length;
        const short = (top - kEdgeLines < first.value && first.value > 0) ||
          (bottom + kEdgeLines > last.value && last.value < n);
        if (!short) return;
        placeAt(top);
        // Scrolled all the way down: the newest lines are drawn, follow them.
        if (atEnd(el) && last.value === n) following = true;
      };
      const lineText = (l) => `[${l.seq}] ${l.stream} ${l.line}`;
      return {c: ctx, tasks, view, lines, earlier, later, rangeStyle, windowStyle, showEarlier, showFirst, showLatest,
        onScroll, onReader, lineText};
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
        <div v-if="earlier > 0 || later > 0" class="task-log-drawer__bar">
          <button v-if="earlier > 0" type="button" class="task-log-drawer__more task-log-drawer__first" @click="showFirst">
            <lucide-icon name="arrow-up-to-line" :size="14"></lucide-icon>
            <span>{{ c.t.showFirstLine }}</span>
          </button>
          <button v-if="earlier > 0" type="button" class="task-log-drawer__more task-log-drawer__earlier" @click="showEarlier">
            <lucide-icon name="chevrons-up" :size="14"></lucide-icon>
            <span>{{ c.t.showEarlierLines }} ({{ earlier }})</span>
          </button>
          <button v-if="later > 0" type="button" class="task-log-drawer__more task-log-drawer__later" @click="showLatest">
            <lucide-icon name="chevrons-down" :size="14"></lucide-icon>
            <span>{{ c.t.showLatestLines }} ({{ later }})</span>
          </button>
        </div>
        <div ref="view" class="cluster-log task-log-drawer__lines" tabindex="0" @scroll.passive="onScroll"
             @wheel.passive="onReader" @keydown="onReader" @pointerdown="onReader" @touchstart.passive="onReader">
          <empty-state v-if="!lines.length" icon="terminal" :title="c.t.empty"></empty-state>
          <div v-else class="task-log-drawer__range" :style="rangeStyle">
            <div class="task-log-drawer__window" :style="windowStyle">
              <div v-for="(l, i) in lines" :key="l.seq ?? i" class="task-log-line" :class="{'log-error': l.stream === 'error'}"
                   :data-seq="l.seq">{{ lineText(l) }}</div>
            </div>
          </div>
        </div>
      </el-drawer>`,
  };
});
