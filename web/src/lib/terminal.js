// The browser terminal: one shell session at a time over a WebSocket that
// carries the terminal protocol's JSON messages, drawn with xterm.js.
import * as Vue from 'vue';

import {useClusters} from './clusters.js';
import {TarsenDomains} from './domains.js';
import {notify} from './shell_api.js';

const kTerminalTheme = {
  background: '#0f0e15', foreground: '#e8e2f2', cursor: '#9ee6a8', selectionBackground: '#3a3350',
  black: '#191724', brightBlack: '#6e6a86', red: '#ff9f9f', brightRed: '#ff9f9f',
  green: '#9ee6a8', brightGreen: '#9ee6a8', yellow: '#f6c177', brightYellow: '#f6c177',
  blue: '#9ccfd8', brightBlue: '#9ccfd8', magenta: '#c4a7e7', brightMagenta: '#c4a7e7',
  cyan: '#95d5d2', brightCyan: '#95d5d2', white: '#e8e2f2', brightWhite: '#f4f0ff',
};
// The workspace is still being laid out when the session starts.
const kTerminalFitDelaysMs = [40, 240];

// xterm, its fit addon and its styles load when the first terminal opens.
const kTerminalRuntime = {
  styles: '/vendor/xterm/xterm.css',
  scripts: ['/vendor/xterm/xterm.min.js', '/vendor/xterm/addon-fit.min.js'],
};
let terminalRuntime = null;
const loadTerminalRuntime = () => {
  if (terminalRuntime) return terminalRuntime;
  const added = (el) => new Promise((resolve, reject) => {
    el.onload = resolve;
    el.onerror = () => reject(new Error(`${el.src || el.href} did not load`));
  });
  const css = document.createElement('link');
  css.rel = 'stylesheet';
  css.href = kTerminalRuntime.styles;
  const styled = added(css);
  // Before the console's own styles, where it always stood, so they still win.
  document.head.insertBefore(css, document.head.querySelector('style'));
  terminalRuntime = kTerminalRuntime.scripts.reduce((before, src) => before.then(() => {
    const script = document.createElement('script');
    script.src = src;
    const loaded = added(script);
    document.head.appendChild(script);
    return loaded;
  }), styled).catch((e) => {
    terminalRuntime = null;  // the next terminal tries again
    throw e;
  });
  return terminalRuntime;
};

TarsenDomains.define('terminal', (terminal, ctx) => {
  const clusters = useClusters();
  terminal.selectedTerminalNode = null;
  terminal.terminalStatus = '';
  terminal.terminalVisible = false;
  // The session's parts stay outside the reactive state: xterm and the
  // socket must not be wrapped in proxies.
  let session = null;
  let screenElement = null;
  terminal.setTerminalScreen = (el) => { screenElement = el; };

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
  terminal.fitTerminal = () => { if (session) fit(session); };

  terminal.terminalWSUrl = (target) => {
    const path = target?.terminal_url ||
      clusters.clusterScoped(`/nodes/${encodeURIComponent(target?.ip ?? '')}/terminal/ws`);
    const url = new URL(path, window.location.href);
    url.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.searchParams.set('project_uid', ctx.selectedProjectUid || '');
    return url.toString();
  };

  terminal.closeTerminalSession = () => {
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
      case 'status': if (msg.data) terminal.terminalStatus = String(msg.data); break;
      case 'error': writeLine(String(msg.data || 'Error'), 31); break;
      case 'exit':
        terminal.terminalStatus = ctx.t.terminalDisconnected;
        writeLine(typeof msg.exit_code === 'number'
          ? `${ctx.t.terminalDisconnected} · exit ${msg.exit_code}` : ctx.t.terminalDisconnected);
        break;
      default: break;
    }
  };

  terminal.startTerminalSession = () => {
    const target = terminal.selectedTerminalNode;
    if (!target || !screenElement) return;
    terminal.closeTerminalSession();
    if (typeof window.Terminal !== 'function') {
      const failed = () => {
        notify(ctx.t.terminalMissingRuntime, 'error');
        terminal.terminalStatus = ctx.t.terminalDisconnected;
      };
      loadTerminalRuntime().then(() => {
        // Meanwhile the workspace may have closed or moved to another node.
        if (!terminal.terminalVisible || terminal.selectedTerminalNode !== target) return;
        if (typeof window.Terminal === 'function') terminal.startTerminalSession();
        else failed();
      }, failed);
      return;
    }
    const FitCtor = window.FitAddon ? (window.FitAddon.FitAddon || window.FitAddon) : null;
    if (typeof window.Terminal !== 'function' || typeof FitCtor !== 'function') {
      notify(ctx.t.terminalMissingRuntime, 'error');
      terminal.terminalStatus = ctx.t.terminalDisconnected;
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
      url = terminal.terminalWSUrl(target);
    } catch (e) {
      notify(e.message, 'error');
      terminal.terminalStatus = ctx.t.terminalDisconnected;
      return;
    }
    const socket = new WebSocket(url);
    s.socket = socket;
    s.subscriptions.push(term.onData((data) => send(s, {type: 'input', data})));
    s.subscriptions.push(term.onResize(({cols, rows}) => send(s, {type: 'resize', cols, rows})));
    s.onWindowResize = () => fit(s);
    window.addEventListener('resize', s.onWindowResize);
    socket.onopen = () => {
      terminal.terminalStatus = ctx.t.terminalConnected;
      writeLine(ctx.t.terminalConnected, 32);
      fit(s);
    };
    socket.onmessage = (ev) => handleMessage(s, ev.data);
    socket.onerror = () => {
      terminal.terminalStatus = ctx.t.terminalDisconnected;
      writeLine(ctx.t.terminalDisconnected, 31);
    };
    socket.onclose = () => { terminal.terminalStatus = ctx.t.terminalDisconnected; };
  };

  const openTerminal = (target) => {
    terminal.selectedTerminalNode = target;
    terminal.terminalStatus = ctx.t.terminalConnecting;
    terminal.terminalVisible = true;
    Vue.nextTick(() => {
      ctx.iconPass();
      terminal.startTerminalSession();
    });
  };
  terminal.openNodeTerminal = (row) => openTerminal({ip: row.ip, roles: Array.isArray(row.roles) ? row.roles : []});
  terminal.openImageRepositoryTerminal = (row) => {
    if (row?.id === undefined || row?.id === null || row?.id === '') return;
    openTerminal({
      ip: row.deployment_host || row.listen_host || row.name || '-',
      roles: [row.name || 'Image Repositories'],
      terminal_url: `/api/image-service/repositories/${encodeURIComponent(row.id)}/terminal/ws`,
    });
  };
  terminal.clearTerminal = () => { session?.term?.clear(); };
  terminal.hideTerminal = () => { terminal.terminalVisible = false; };
  // No remote shell outlives its workspace, the signed-in user or the tab.
  Vue.watch(() => terminal.terminalVisible, (v) => { if (!v) terminal.closeTerminalSession(); });
  terminal.closeTerminal = () => {
    terminal.terminalVisible = false;
    terminal.closeTerminalSession();
  };
  ctx.onSignOut(() => terminal.closeTerminal());
  window.addEventListener('pagehide', () => terminal.closeTerminalSession());
});

export const useTerminal = () => TarsenDomains.use('terminal');
