// Reading Chromium's traces of a page (Browser.startTracing).

// The tasks of the page's main thread from a Chromium trace (category
// "toplevel"): the renderer main thread that spent the most time on the CPU.
// For each task its wall time and the thread's CPU time in it, in ms.
export function rendererMainTasks(traceText) {
  const events = JSON.parse(traceText).traceEvents;
  const mains = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain') mains.add(`${e.pid}:${e.tid}`);
  }
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'ThreadControllerImpl::RunTask') continue;
    const key = `${e.pid}:${e.tid}`;
    if (!mains.has(key)) continue;
    if (!byThread.has(key)) byThread.set(key, {cpu: 0, tasks: []});
    const thread = byThread.get(key);
    const task = {wallMs: e.dur / 1000, cpuMs: (e.tdur ?? e.dur) / 1000};
    thread.cpu += task.cpuMs;
    thread.tasks.push(task);
  }
  let busiest = {cpu: 0, tasks: []};
  for (const thread of byThread.values()) if (thread.cpu > busiest.cpu) busiest = thread;
  return busiest.tasks;
}
