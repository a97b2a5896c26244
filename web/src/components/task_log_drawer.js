// The shared drawer that follows one task: its card and its log lines.
import * as Vue from 'vue';

import {useTasks} from '../lib/tasks.js';
import {TarsenComponents} from './registry.js';

// A record's text with its line breaks as the view draws them (a carriage
// return before a line feed, or alone, is one break), without the breaks
// that end it; and how many lines that text takes.
const kBreak = /\r\n?|\n/;
const recordText = (l) => {
  const text = String(l?.line ?? '');
  if (!kBreak.test(text)) return text;
  return text.replace(/\r\n?/g, '\n').replace(/\n+$/, '');
};
const rowsOf = (l) => {
  const text = String(l?.line ?? '');
  if (text.indexOf('\n') < 0 && text.indexOf('\r') < 0) return 1;
  let rows = 1;
  const kept = recordText(l);
  for (let at = kept.indexOf('\n'); at >= 0; at = kept.indexOf('\n', at + 1)) rows++;
  return rows;
};

TarsenComponents.TaskLogDrawer = {
  name: 'TaskLogDrawer',
  setup() {
    const ctx = Vue.inject('console');
    const tasks = useTasks();
    const view = Vue.ref(null);
    // The view's scroll range stands for the whole log, in rows of kLinePx
    // (the height .task-log-line has): a record takes one row per line of
    // its text, its line breaks kept. The view draws only a window of the
    // records, [first, last), placed where those records sit: the newest
    // kWindow while the reader follows the end (a burst of new lines
    // redraws the whole window each frame, so it is kept a few screens
    // long), the records around wherever the reader scrolls or jumps to,
    // and kEarlierStep earlier ones on each request, up to kMaxDrawn. The
    // page holds the records it was given and draws at most kMaxDrawn of
    // them, however far the reader goes.
    const kLinePx = 18;
    const kWindow = 200;
    const kEarlierStep = 1000;
    const kMaxDrawn = 3 * kEarlierStep;
    // Lines of slack kept drawn beyond the view's edges before the window
    // moves with the reader.
    const kEdgeLines = 20;
    // Where each record ends, in rows from the top (ends[i] is the rows of
    // records 0..i), for the `measured` first records of `measuredOf`.
    // Records are only appended to the shown array, so each is measured
    // once; another array starts again.
    let ends = new Float64Array(1024);
    let measured = 0;
    let measuredOf = null;
    const measure = () => {
      const all = tasks.taskLogs;
      if (all !== measuredOf) {
        measuredOf = all;
        measured = 0;
      }
      const n = all.length;
      if (n > ends.length) {
        const grown = new Float64Array(Math.max(n, 2 * ends.length));
        grown.set(ends.subarray(0, measured));
        ends = grown;
      }
      let rows = measured > 0 ? ends[measured - 1] : 0;
      for (let i = measured; i < n; i++) {
        rows += rowsOf(all[i]);
        ends[i] = rows;
      }
      measured = n;
    };
    const rowOfRecord = (i) => {
      measure();
      return i > 0 ? ends[Math.min(i, measured) - 1] : 0;
    };
    // The record that view row `row` falls in (the last one past the end).
    const recordAtRow = (row) => {
      measure();
      let lo = 0;
      let hi = measured;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (ends[mid] > row) hi = mid;
        else lo = mid + 1;
      }
      return Math.min(lo, Math.max(0, measured - 1));
    };
    const first = Vue.ref(0);
    const last = Vue.ref(0);
    // The number of records, and of rows, the scroll range stands for.
    const total = Vue.ref(0);
    const totalRows = Vue.ref(0);
    const setTotal = (n) => {
      total.value = n;
      totalRows.value = rowOfRecord(n);
    };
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
      setTotal(n);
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
        setTotal(tasks.taskLogs.length);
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
    const rangeStyle = Vue.computed(() => ({height: `${totalRows.value * kLinePx}px`}));
    const windowStyle = Vue.computed(() => {
      void totalRows.value;
      return {top: `${rowOfRecord(first.value) * kLinePx}px`};
    });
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
    // Moving up (the wheel, or a key that scrolls up) leaves the end at
    // once, before the view has scrolled: a smooth scroll's first steps
    // are still near the end, and the follow must not take them back.
    const kUpKeys = new Set(['ArrowUp', 'PageUp', 'Home']);
    // A wheel down that reaches the end follows again at once: in a burst
    // the range grows before the scroll is reported, so the view is never
    // found at its end afterwards.
    const wheelPx = (event, el) => event.deltaY * (event.deltaMode === 1 ? kLinePx : 1) *
      (event.deltaMode === 2 ? el.clientHeight : 1);
    const onReader = (event) => {
      readerAt = performance.now();
      const el = view.value;
      if (event?.type === 'pointerdown') pressed = true;
      if (event?.type === 'wheel' && event.deltaY < 0) following = false;
      if (event?.type === 'wheel' && event.deltaY > 0 && !following && el &&
          el.scrollHeight - el.scrollTop - el.clientHeight - wheelPx(event, el) < 24) showLatest();
      if (event?.type === 'keydown' && kUpKeys.has(event.key)) following = false;
    };
    Vue.onMounted(() => {
      window.addEventListener('pointerup', release);
      window.addEventListener('pointercancel', release);
    });
    Vue.onBeforeUnmount(() => {
      window.removeEventListener('pointerup', release);
      window.removeEventListener('pointercancel', release);
    });
    // Which way the view last moved: only the reader's move up leaves the
    // end, and only a move down that reaches it follows again. Lines that
    // arrive make the range longer without moving the view, so a follow
    // step just before them never reads as the reader leaving the end.
    let lastTop = 0;
    const onScroll = () => {
      const el = view.value;
      if (!el) return;
      const moved = el.scrollTop - lastTop;
      lastTop = el.scrollTop;
      if (!pressed && performance.now() - readerAt > 1000) return;
      if (moved < 0 && !atEnd(el)) following = false;
      else if (moved > 0 && atEnd(el) && later.value === 0) following = true;
      if (following) return;
      const top = recordAtRow(Math.floor(el.scrollTop / kLinePx));
      const bottom = recordAtRow(Math.ceil((el.scrollTop + el.clientHeight) / kLinePx) - 1) + 1;
      const n = tasks.taskLogs.length;
      const short = (top - kEdgeLines < first.value && first.value > 0) ||
        (bottom + kEdgeLines > last.value && last.value < n);
      if (!short) return;
      placeAt(top);
      // Scrolled all the way down: the newest lines are drawn, follow them.
      if (moved > 0 && atEnd(el) && last.value === n) following = true;
    };
    const lineText = (l) => `[${l.seq}] ${l.stream} ${recordText(l)}`;
    const lineStyle = (l) => {
      const rows = rowsOf(l);
      return rows > 1 ? {height: `${rows * kLinePx}px`} : undefined;
    };
    return {c: ctx, tasks, view, lines, earlier, later, rangeStyle, windowStyle, showEarlier, showFirst, showLatest,
      onScroll, onReader, lineText, lineStyle};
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
                 :style="lineStyle(l)" :data-seq="l.seq">{{ lineText(l) }}</div>
          </div>
        </div>
      </div>
    </el-drawer>`,
};
