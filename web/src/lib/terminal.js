'use strict';
// The browser terminal: one shell session at a time over a WebSocket that
// carries the terminal protocol's JSON messages, drawn with xterm.js.
const kTerminalTheme = {
  background: '#0f0e15', foreground: '#e8e2f2', cursor: '#9ee6a8', selectionBackground: '#3a3350',
  black: '#191724', brightBlack: '#6e6a86', red: '#ff9f9f', brightRed: '#ff9f9f',
  green: '#9ee6a8', brightGreen: '#9ee6a8', yellow: '#f6c177', brightYellow: '#f6c177',
  blue: '#9ccfd8', brightBlue: '#9ccfd8', magenta: '#c4a7e7', brightMagenta: '#c4a7e7',
  cyan: '#95d5d2', brightCyan: '#95d5d2', white: '#e8e2f2', brightWhite: '#f4f0ff',
};
// The workspace is still being laid out when the session starts.
const kTerminalFitDelaysMs = [40, 240];

TarsenModules.push((ctx) => {
  ctx.selectedTerminalNode = null;
  ctx.terminalStatus = '';
  ctx.terminalVisible = false;
  // The session's parts stay outside the reactive state: xterm and the
  // socket must not be wrapped in proxies.
  let session = null;
  let screenElement = null;
  ctx.setTerminalScreen = (el) => { screenElement = el; };

  const writeLine = (text, code = 90) => {
    if (!text || !session?.term) return;
    session.term.write(`\x1b[${code}m${text}\x1b[0m\r\n`);
  };
  const send = (s, message) => {
    if (s.socket && s.socket.readyState === WebSocket.OPEN) s.socket.send(JSON.stringify(message));
  };
  const fit = (s) => {
    if (!s.fit || s !== session) return;
    try {
      s.fit.fit();
    } catch {
      return;
    }
    send(s, {type: 'resize', cols: s.term.cols, rows: s.term.rows});
  };
  ctx.fitTerminal = () => { if (session) fit(session); };

  ctx.terminalWSUrl = (target) => {
    const path = target?.terminal_url ||
      ctx.clusterScoped(`/nodes/${encodeURIComponent(target?.ip ?? '')}/terminal/ws`);
    const url = new URL(path, window.location.href);
    url.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.searchParams.set('project_uid', ctx.selectedProjectUid || '');
    return url.toString();
  };

  ctx.closeTerminalSession = () => {
    const s = session;
    session = null;
    if (!s) return;
    for (const d of s.subscriptions) {
      try { d.dispose(); } catch { /* already gone */ }
    }
    window.removeEventListener('resize', s.onWindowResize);
    for (const t of s.timers) clearTimeout(t);
    if (s.socket) {
      s.socket.onopen = s.socket.onmessage = s.socket.onerror = s.socket.onclose = null;
      try { s.socket.close(); } catch { /* closing is best effort */ }
    }
    try { s.term?.dispose(); } catch { /* already gone */ }
    s.fit = null;
  };

  const handleMessage = (s, raw) => {
    let msg;
    try {
      msg = JSON.parse(raw);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'output': s.term.write(String(msg.data ?? '')); break;
      case 'status': if (msg.data) ctx.terminalStatus = String(msg.data); break;
      case 'error': writeLine(String(msg.data || 'Error'), 31); break;
      case 'exit':
        ctx.terminalStatus = ctx.t.terminalDisconnected;
        writeLine(typeof msg.exit_code === 'number'
          ? `${ctx.t.terminalDisconnected} · exit ${msg.exit_code}` : ctx.t.terminalDisconnected);
        break;
      default: break;
    }
  };

  ctx.startTerminalSession = () => {
    const target = ctx.selectedTerminalNode;
    if (!target || !screenElement) return;
    ctx.closeTerminalSession();
    const FitCtor = window.FitAddon ? (window.FitAddon.FitAddon || window.FitAddon) : null;
    if (typeof window.Terminal !== 'function' || typeof FitCtor !== 'function') {
      notify(ctx.t.terminalMissingRuntime, 'error');
      ctx.terminalStatus = ctx.t.terminalDisconnected;
      return;
    }
    const term = new window.Terminal({
      cursorBlink: true, convertEol: true, fontSize: 13, lineHeight: 1.35, scrollback: 5000,
      fontFamily: 'IBM Plex Mono, ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace',
      theme: kTerminalTheme,
    });
    const s = {term, fit: new FitCtor(), socket: null, subscriptions: [], timers: [], onWindowResize: null};
    session = s;
    term.loadAddon(s.fit);
    term.open(screenElement);
    term.focus();
    writeLine(`${ctx.t.terminalConnecting} ${target.ip} ...`);
    for (const ms of kTerminalFitDelaysMs) s.timers.push(setTimeout(() => fit(s), ms));
    let url;
    try {
      url = ctx.terminalWSUrl(target);
    } catch (e) {
      notify(e.message, 'error');
      ctx.terminalStatus = ctx.t.terminalDisconnected;
      return;
    }
    const socket = new WebSocket(url);
    s.socket = socket;
    s.subscriptions.push(term.onData((data) => send(s, {type: 'input', data})));
    s.subscriptions.push(term.onResize(({cols, rows}) => send(s, {type: 'resize', cols, rows})));
    s.onWindowResize = () => fit(s);
    window.addEventListener('resize', s.onWindowResize);
    socket.onopen = () => {
      ctx.terminalStatus = ctx.t.terminalConnected;
      writeLine(ctx.t.terminalConnected, 32);
      fit(s);
    };
    socket.onmessage = (ev) => handleMessage(s, ev.data);
    socket.onerror = () => {
      ctx.terminalStatus = ctx.t.terminalDisconnected;
      writeLine(ctx.t.terminalDisconnected, 31);
    };
    socket.onclose = () => { ctx.terminalStatus = ctx.t.terminalDisconnected; };
  };

  const openTerminal = (target) => {
    ctx.selectedTerminalNode = target;
    ctx.terminalStatus = ctx.t.terminalConnecting;
    ctx.terminalVisible = true;
    Vue.nextTick(() => {
      ctx.iconPass();
      ctx.startTerminalSession();
    });
  };
  ctx.openNodeTerminal = (row) => openTerminal({ip: row.ip, roles: Array.isArray(row.roles) ? row.roles : []});
  ctx.openImageRepositoryTerminal = (row) => {
    if (row?.id === undefined || row?.id === null || row?.id === '') return;
    openTerminal({
      ip: row.deployment_host || row.listen_host || row.name || '-',
      roles: [row.name || 'Image Repositories'],
      terminal_url: `/api/image-service/repositories/${encodeURIComponent(row.id)}/terminal/ws`,
    });
  };
  ctx.clearTerminal = () => { session?.term?.clear(); };
  ctx.hideTerminal = () => { ctx.terminalVisible = false; };
  // No remote shell outlives its workspace, the signed-in user or the tab.
  Vue.watch(() => ctx.terminalVisible, (v) => { if (!v) ctx.closeTerminalSession(); });
  ctx.closeTerminal = () => {
    ctx.terminalVisible = false;
    ctx.closeTerminalSession();
  };
  window.addEventListener('pagehide', () => ctx.closeTerminalSession());
});
