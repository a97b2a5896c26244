'use strict';
// The task log drawer's state: the task shown, its lines (stored, then live
// from the event stream, each seq once), and its phase and error.
function taskLogSummary(lines) {
  let phase = '';
  let error = '';
  for (const l of lines || []) {
    const text = String(l?.line ?? '').trim();
    if (!text) continue;
    if (text.startsWith('Step ') || text.startsWith('==> Step ') || text.startsWith('<== Step ')) {
      phase = text;
    }
    if (l.stream === 'error' || text.startsWith('ERROR:')) error = text;
  }
  return {phase, error};
}

TarsenModules.push((ctx) => {
  ctx.selectedTask = null;
  ctx.taskLogs = [];
  ctx.taskDrawerOpen = false;
  let stream = null;
  let shownTaskId = null;

  ctx.taskLogSummary = taskLogSummary;
  const applySummary = () => {
    if (!ctx.selectedTask) return;
    const s = taskLogSummary(ctx.taskLogs);
    ctx.selectedTask = {...ctx.selectedTask, phase: s.phase, error_message: s.error};
  };
  ctx.closeTaskStream = () => {
    if (stream) stream.close();
    stream = null;
  };
  ctx.mergeTaskRow = (task) => {
    if (!task) return;
    const i = ctx.tasks.findIndex((x) => String(x.id) === String(task.id));
    if (i >= 0) ctx.tasks.splice(i, 1, {...ctx.tasks[i], ...task});
    else ctx.tasks.unshift(task);
  };
  ctx.openTask = async (task) => {
    if (!task) return;
    if (task.type === 'copy-image') return ctx.openImageCopyTask(task);
    ctx.closeTaskStream();
    shownTaskId = task.id;
    ctx.selectedTask = {...task};
    ctx.taskDrawerOpen = true;
    ctx.afterDrawerOpen();
    let lines;
    try {
      const reply = await ctx.api(`/api/tasks/${encodeURIComponent(task.id)}/logs`);
      lines = Array.isArray(reply) ? reply : [];
    } catch (e) {
      notify(e.message, 'error');
      return;
    }
    if (shownTaskId !== task.id) return;
    ctx.taskLogs = lines;
    applySummary();
    const uid = encodeURIComponent(ctx.selectedProjectUid || 'default');
    const source = new EventSource(`/api/tasks/${encodeURIComponent(task.id)}/stream?project_uid=${uid}`,
        {withCredentials: true});
    stream = source;
    source.onmessage = (event) => {
      if (stream !== source) return;
      let record;
      try {
        record = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!record || typeof record !== 'object') return;
      if (ctx.taskLogs.some((l) => l.seq === record.seq)) return;
      ctx.taskLogs.push(record);
      applySummary();
    };
  };
  ctx.openImageCopyTask = async (task) => {
    ctx.closeTaskStream();
    shownTaskId = task.id;
    ctx.selectedTask = {...task};
    ctx.taskDrawerOpen = true;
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
      ctx.taskLogs = Array.isArray(reply.logs) ? reply.logs : [];
      ctx.selectedTask = {...fresh, image_copy: imageCopy};
      applySummary();
      ctx.mergeTaskRow(fresh);
      await ctx.refreshTasks(false);
    } catch (e) {
      notify(e.message, 'error');
    }
  };
  ctx.closeTaskDrawer = () => {
    ctx.taskDrawerOpen = false;
    ctx.closeTaskStream();
    shownTaskId = null;
  };
});
