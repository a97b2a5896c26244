// The tasks domain: the project's task list (read by every full reload and
// every poll), and the task log drawer's state: the task shown, its lines
// (stored, then live from the event stream, each seq once), and its phase
// and error.
//
// A task can have tens of thousands of lines, and the stream replays every
// stored one before the live ones. So the lines live in a plain array that
// Vue does not track (`taskLogVersion` tells the drawer it changed), a line
// is known as seen by its seq against the last one kept (the stream is in
// seq order), arriving lines are gathered and appended once per animation
// frame, and the phase and error are updated from the new lines only.
import * as Vue from 'vue';

import {TarsenDomains} from './domains.js';
import {notify} from './shell_api.js';

// Whether a trimmed line is a step progress line (the task's phase).
function isPhaseLine(text) {
  return text.startsWith('Step ') || text.startsWith('==> Step ') || text.startsWith('<== Step ');
}

// The summary of `lines`, continuing from `from` (a summary of the lines
// before them).
function taskLogSummaryFrom(from, lines) {
  let phase = from.phase;
  let error = from.error;
  for (const l of lines || []) {
    const text = String(l?.line ?? '').trim();
    if (!text) continue;
    if (isPhaseLine(text)) phase = text;
    if (l.stream === 'error' || text.startsWith('ERROR:')) error = text;
  }
  return {phase, error};
}

function taskLogSummary(lines) {
  return taskLogSummaryFrom({phase: '', error: ''}, lines);
}

// The lines after which a task has nothing more to do: the last step done,
// a step failed, or the task failed at a restart.
const kStepDone = /^<== Step (\d+)\/(\d+): .* completed$/;
const kStepFailed = /^Step \d+\/\d+: .* failed: /;
function isFinalLine(record) {
  const text = String(record?.line ?? '');
  if (record?.stream === 'error' && kStepFailed.test(text)) return true;
  if (text.startsWith('task failed: ')) return true;
  const m = kStepDone.exec(text);
  return Boolean(m && m[1] === m[2]);
}

// The same for a record's text, parsed only when it may be such a line.
function isFinalText(text) {
  if (!text.includes(' completed') && !text.includes(' failed')) return false;
  try {
    return isFinalLine(JSON.parse(text));
  } catch {
    return false;
  }
}

// A text/event-stream read through fetch: `onData` gets each event's data.
// The browser's EventSource dispatches every event of one network read in
// a single task, and while a long log's replay outruns the page one read
// holds thousands, which held the tab for a tenth of a second and more at
// a time. Here a read is only decoded and cut into events; the caller's
// handler just queues each one. A stream that ends or drops while it is
// open is opened again after a pause, as EventSource does (the replay
// repeats lines already seen, which the caller skips); one that the
// daemon refuses (401, 404) is not.
const kStreamRetryMs = 3000;
function openEventStream(url, onData) {
  const stream = {readyState: 0, close: () => {}};
  let closed = false;
  let controller = null;
  let retry = null;
  stream.close = () => {
    closed = true;
    stream.readyState = 2;
    if (retry !== null) window.clearTimeout(retry);
    retry = null;
    controller?.abort();
  };
  const connect = async () => {
    retry = null;
    controller = new AbortController();
    let again = true;
    try {
      const reply = await fetch(url, {credentials: 'include', cache: 'no-store', signal: controller.signal,
        headers: {Accept: 'text/event-stream'}});
      if (!reply.ok || !reply.body) {
        again = false;
        return;
      }
      if (closed) return;
      stream.readyState = 1;
      const reader = reply.body.getReader();
      const decoder = new TextDecoder();
      let rest = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done || closed) break;
        rest += decoder.decode(value, {stream: true});
        if (rest.includes('\r')) {
          // A line's end may be "\r\n" cut between two reads.
          const cut = rest.endsWith('\r') ? 1 : 0;
          rest = rest.slice(0, rest.length - cut).replace(/\r\n?/g, '\n') + (cut ? '\r' : '');
        }
        let at = 0;
        for (let end = rest.indexOf('\n\n'); end >= 0; end = rest.indexOf('\n\n', at)) {
          const event = rest.slice(at, end);
          at = end + 2;
          if (event.startsWith('data: ') && !event.includes('\n')) {
            onData(event.slice(6));
            continue;
          }
          // The general form: data lines joined, comments and other fields left out.
          const data = [];
          for (const line of event.split('\n')) {
            if (line === 'data' || line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
          }
          if (data.length) onData(data.join('\n'));
        }
        rest = rest.slice(at);
      }
    } catch {
      // Dropped or aborted; tried again below unless closed.
    } finally {
      if (!closed) {
        if (again) {
          stream.readyState = 0;
          retry = window.setTimeout(connect, kStreamRetryMs);
        } else {
          stream.readyState = 2;
        }
      }
    }
  };
  connect();
  return stream;
}

const kEndedStatuses = new Set(['success', 'failed']);
const taskEnded = (task) => kEndedStatuses.has(String(task?.status ?? '').toLowerCase());

TarsenDomains.define('tasks', (tasks, ctx) => {
  // The project's newest tasks, from the last poll or reload.
  tasks.list = [];
  // The reply that `list` was made from, as text.
  let listText = '';
  tasks.selectedTask = null;
  // The lines shown, in seq order; replaced, never edited, from outside.
  tasks.taskLogs = Vue.markRaw([]);
  tasks.taskLogVersion = 0;
  tasks.taskDrawerOpen = false;
  let stream = null;
  let shownTaskId = null;
  let lastSeq = 0;
  let summary = {phase: '', error: ''};
  let pending = [];
  let flushQueued = false;
  let syncTimer = null;

  tasks.taskLogSummary = taskLogSummary;
  const applySummary = () => {
    if (!tasks.selectedTask) return;
    if (tasks.selectedTask.phase === summary.phase && tasks.selectedTask.error_message === summary.error) return;
    tasks.selectedTask = {...tasks.selectedTask, phase: summary.phase, error_message: summary.error};
  };
  tasks.setTaskLogs = (lines) => {
    pending = [];
    const kept = [];
    lastSeq = 0;
    for (const l of Array.isArray(lines) ? lines : []) {
      if (!l || typeof l !== 'object') continue;
      const seq = Number(l.seq);
      // Lines without a number (a copy job's log) are all kept, in order.
      if (Number.isFinite(seq)) {
        if (seq <= lastSeq) continue;
        lastSeq = seq;
      }
      kept.push(l);
    }
    tasks.taskLogs = Vue.markRaw(kept);
    summary = taskLogSummary(kept);
    tasks.taskLogVersion++;
    applySummary();
  };
  // While a burst lasts the drawer is redrawn a few times a second, not
  // every frame: each redraw replaces its whole window of lines.
  const kBurstRedrawMs = 150;
  let drawnAt = 0;
  let undrawn = false;
  const appendLines = (lines, more) => {
    const all = tasks.taskLogs;
    for (const l of lines) all.push(l);
    summary = taskLogSummaryFrom(summary, lines);
    undrawn = undrawn || lines.length > 0;
    const now = performance.now();
    if (!undrawn || (more && now - drawnAt < kBurstRedrawMs)) return;
    undrawn = false;
    drawnAt = now;
    tasks.taskLogVersion++;
    applySummary();
  };
  // Arriving records wait as their text; each frame parses and appends as
  // many as fit a few milliseconds, so a burst of thousands (a replay of
  // lines the first read had not seen) never holds the tab at once.
  const kFrameBudgetMs = 6;
  const flushPending = () => {
    flushQueued = false;
    const start = performance.now();
    const batch = [];
    let i = 0;
    while (i < pending.length) {
      const record = parseRecord(pending[i++]);
      if (record) batch.push(record);
      if ((i & 63) === 0 && performance.now() - start > kFrameBudgetMs) break;
    }
    pending = i < pending.length ? pending.slice(i) : [];
    appendLines(batch, pending.length > 0);
    if (pending.length) queueFlush();
  };
  const parseRecord = (data) => {
    try {
      const record = JSON.parse(data);
      return record && typeof record === 'object' ? record : null;
    } catch {
      return null;
    }
  };
  const queueFlush = () => {
    if (flushQueued) return;
    flushQueued = true;
    // A hidden tab runs no animation frames; the timer still lands there.
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      flushPending();
    };
    window.requestAnimationFrame(run);
    window.setTimeout(run, 250);
  };
  // One record from the stream, as its text or parsed: kept when its seq
  // is new.
  const takeStreamRecord = (data, seq) => {
    if (!Number.isFinite(seq) || seq <= lastSeq) return false;
    lastSeq = seq;
    pending.push(data);
    queueFlush();
    return true;
  };

  // The stream's replay repeats every stored line, tens of thousands for a
  // long task; a repeat is known from its text without parsing it.
  // Inside a JSON string every quote is escaped, so '"seq":' is the key.
  const seqOfRecordText = (text) => {
    const at = text.lastIndexOf('"seq":');
    if (at >= 0) return Number.parseInt(text.slice(at + 6, at + 32), 10);
    return Number(parseRecord(text)?.seq);
  };

  tasks.closeTaskStream = () => {
    if (stream) stream.close();
    stream = null;
    if (syncTimer !== null) window.clearTimeout(syncTimer);
    syncTimer = null;
  };
  tasks.mergeTaskRow = (task) => {
    if (!task) return;
    listText = '';
    const i = tasks.list.findIndex((x) => String(x.id) === String(task.id));
    if (i >= 0) tasks.list.splice(i, 1, {...tasks.list[i], ...task});
    else tasks.list.unshift(task);
  };

  // A fresher record of the task in the drawer (a poll, or a re-read when
  // its last line came): its status and times are taken; the phase and
  // error stay those of the lines shown, when there are lines. Once the
  // task has ended its stream is closed, after the lines it had not yet
  // delivered are read from the store.
  tasks.mergeSelectedTask = (fresh) => {
    const shown = tasks.selectedTask;
    if (!fresh || !shown || String(fresh.id) !== String(shown.id)) return;
    const merged = {...shown, ...fresh};
    if (tasks.taskLogs.length) {
      merged.phase = shown.phase;
      merged.error_message = shown.error_message;
    }
    if (shown.image_copy && !fresh.image_copy) merged.image_copy = shown.image_copy;
    tasks.selectedTask = merged;
    if (taskEnded(fresh) && stream) finishStream(shown.id);
  };
  const finishStream = async (id) => {
    tasks.closeTaskStream();
    let rest;
    try {
      rest = await ctx.api(`/api/tasks/${encodeURIComponent(id)}/logs?after=${lastSeq}`);
    } catch {
      return;
    }
    if (shownTaskId !== id || !Array.isArray(rest)) return;
    for (const record of rest) {
      if (record && typeof record === 'object') takeStreamRecord(JSON.stringify(record), Number(record.seq));
    }
  };
  // After a task's last line its row is finished a moment later: re-read
  // it until it has ended (the 5-second poll covers a slower daemon).
  const syncEndedTask = (id, tries) => {
    if (syncTimer !== null) window.clearTimeout(syncTimer);
    syncTimer = window.setTimeout(async () => {
      syncTimer = null;
      let fresh;
      try {
        fresh = await ctx.api(`/api/tasks/${encodeURIComponent(id)}`);
      } catch {
        return;
      }
      if (shownTaskId !== id) return;
      tasks.mergeSelectedTask(fresh);
      if (taskEnded(fresh)) tasks.mergeTaskRow(fresh);
      else if (tries > 1 && stream) syncEndedTask(id, tries - 1);
    }, 300);
  };

  tasks.openTask = async (task) => {
    if (!task) return;
    if (task.type === 'copy-image') return tasks.openImageCopyTask(task);
    tasks.closeTaskStream();
    shownTaskId = task.id;
    tasks.selectedTask = {...task};
    tasks.taskDrawerOpen = true;
    ctx.afterDrawerOpen();
    let lines;
    try {
      const reply = await ctx.api(`/api/tasks/${encodeURIComponent(task.id)}/logs`);
      lines = Array.isArray(reply) ? reply : [];
    } catch (e) {
      notify(e.message, 'error');
      return;
    }
    // Reading a long log's reply is one long step; drawing it another.
    await new Promise((resolve) => window.setTimeout(resolve, 0));
    if (shownTaskId !== task.id) return;
    tasks.setTaskLogs(lines);
    // An ended task writes no more lines: its stored ones are all there is.
    if (taskEnded(task)) return;
    const uid = encodeURIComponent(ctx.selectedProjectUid || 'default');
    const source = openEventStream(`/api/tasks/${encodeURIComponent(task.id)}/stream?project_uid=${uid}`,
        (text) => {
          if (stream !== source) return;
          if (takeStreamRecord(text, seqOfRecordText(text)) && isFinalText(text)) syncEndedTask(task.id, 10);
        });
    stream = source;
    // A task that had ended by the time its lines were read needs no live
    // lines; the poll's record may be older than the lines, so re-read it.
    if (isFinalLine(lines[lines.length - 1])) syncEndedTask(task.id, 10);
  };
  tasks.openImageCopyTask = async (task) => {
    tasks.closeTaskStream();
    shownTaskId = task.id;
    tasks.selectedTask = {...task};
    tasks.taskDrawerOpen = true;
    ctx.afterDrawerOpen();
    try {
      const reply = await ctx.api(`/api/image-copy-tasks/${encodeURIComponent(task.id)}/refresh`,
          {method: 'POST', body: {}});
      const fresh = reply.task || task;
      const own = fresh.image_copy || task.image_copy || {};
      const imageCopy = {
        source_image: reply.source_image ?? own.source_image ?? '',
        target_image: reply.target_image ?? own.target_image ?? '',
      };
      if (shownTaskId !== task.id) return;
      tasks.selectedTask = {...fresh, image_copy: imageCopy};
      tasks.setTaskLogs(Array.isArray(reply.logs) ? reply.logs : []);
      tasks.mergeTaskRow(fresh);
      await tasks.refreshTasks(false);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
  tasks.refreshTasks = async (notifyOn) => {
    let list;
    try {
      const reply = await ctx.api('/api/tasks');
      list = Array.isArray(reply) ? reply : [];
      ctx.noteLoadSuccess();
    } catch (e) {
      list = [];
      ctx.noteLoadFailure(e);
    }
    ctx.mergeTaskReminders(list, notifyOn);
    // An unchanged list keeps its array: nothing drawn from it is redrawn.
    const text = JSON.stringify(list);
    if (text !== listText) {
      tasks.list = list;
      listText = text;
    }
    // The open drawer's task follows its row; a copy task shows what its
    // last opening read from the remote job until it is opened again.
    const shown = tasks.selectedTask;
    if (tasks.taskDrawerOpen && shown && shown.type !== 'copy-image') {
      const fresh = list.find((x) => String(x.id) === String(shown.id));
      if (fresh) tasks.mergeSelectedTask(fresh);
    }
  };
  ctx.onReload('tasks', () => tasks.refreshTasks(false));
  ctx.onPoll(() => tasks.refreshTasks(true));

  tasks.closeTaskDrawer = () => {
    tasks.taskDrawerOpen = false;
    tasks.closeTaskStream();
    shownTaskId = null;
  };
});

export const useTasks = () => TarsenDomains.use('tasks');
