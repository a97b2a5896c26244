// Reading Chromium's traces of a page (Browser.startTracing).

// What the main thread runs at its top level: its scheduler's tasks, and
// the microtask checkpoints it runs outside them (a reply's promise
// callbacks, where a framework redraws, can run there for seconds).
const kTopLevel = new Set(['ThreadControllerImpl::RunTask', 'BlinkScheduler_PerformMicrotaskCheckpoint']);

// Where the garbage collectors' tasks are posted from (a task's src_file):
// V8's marking and scavenging jobs, the cppgc sweeper, Blink's heap. Such a
// task cleans up after whatever ran before, not after the task it follows.
const kCollectorSource = /(^|\/)v8\/src\/heap\/|(^|\/)third_party\/blink\/renderer\/platform\/heap\//;

// The tasks of the page's main thread from a Chromium trace (category
// "toplevel"): the renderer main thread that spent the most time on the CPU.
// For each task its wall time and the thread's CPU time in it, in ms; an
// event inside another is part of it. A task the garbage collectors posted
// (kCollectorSource) is marked `collector`.
export function rendererMainTasks(traceText) {
  const events = JSON.parse(traceText).traceEvents;
  const mains = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain') mains.add(`${e.pid}:${e.tid}`);
  }
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !kTopLevel.has(e.name)) continue;
    const key = `${e.pid}:${e.tid}`;
    if (!mains.has(key)) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  let busiest = {cpu: 0, tasks: []};
  for (const list of byThread.values()) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const thread = {cpu: 0, tasks: []};
    let end = -Infinity;
    for (const e of list) {
      if (e.ts + e.dur <= end) continue;
      end = e.ts + e.dur;
      const task = {wallMs: e.dur / 1000, cpuMs: (e.tdur ?? e.dur) / 1000,
        collector: kCollectorSource.test(e.args?.src_file ?? '')};
      thread.cpu += task.cpuMs;
      thread.tasks.push(task);
    }
    if (thread.cpu > busiest.cpu) busiest = thread;
  }
  return busiest.tasks;
}
