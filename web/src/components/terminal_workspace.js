// The terminal workspace: covers the main area while a shell is open.
import * as Vue from 'vue';

import {useTerminal} from '../lib/terminal.js';
import {TarsenComponents} from './registry.js';

TarsenComponents.TerminalWorkspace = {
  name: 'TerminalWorkspace',
  setup() {
    const c = Vue.inject('console');
    const terminal = useTerminal();
    const screen = Vue.ref(null);
    Vue.watch(screen, (el) => terminal.setTerminalScreen(el), {immediate: true});
    Vue.onBeforeUnmount(() => terminal.closeTerminal());
    const caption = Vue.computed(() => {
      const n = terminal.selectedTerminalNode || {};
      return `${n.ip || '-'} · ${(Array.isArray(n.roles) ? n.roles : []).join(', ')}`;
    });
    return {c, terminal, screen, caption};
  },
  template: `
    <div v-if="terminal.terminalVisible" class="terminal-workspace">
      <div class="terminal-workspace__head">
        <div>
          <div class="type-h2">{{ c.t.webTerminal }}</div>
          <div class="terminal-workspace__caption">{{ caption }}</div>
        </div>
        <div class="terminal-workspace__actions">
          <el-button class="terminal-workspace__clear" @click="terminal.clearTerminal"><lucide-icon name="eraser" :size="14"></lucide-icon><span>{{ c.t.clearTerminal }}</span></el-button>
          <el-button class="terminal-workspace__close" @click="terminal.hideTerminal"><lucide-icon name="x" :size="14"></lucide-icon><span>{{ c.t.close }}</span></el-button>
        </div>
      </div>
      <div class="terminal-frame">
        <div class="terminal-frame__bar">
          <span class="terminal-frame__dot" style="background:#ff5f57"></span>
          <span class="terminal-frame__dot" style="background:#febc2e"></span>
          <span class="terminal-frame__dot" style="background:#28c840"></span>
          <span class="terminal-frame__title">{{ caption }}</span>
          <span class="terminal-frame__status">{{ terminal.terminalStatus }}</span>
        </div>
        <div ref="screen" class="terminal-frame__screen"></div>
      </div>
    </div>`,
};
