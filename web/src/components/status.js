// Status and figures: badges, usage bars, metric strips, step pills.
import {TarsenComponents} from './registry.js';

TarsenComponents.StatusBadge = {
  name: 'StatusBadge',
  props: {status: {type: String, required: true}, label: {type: String, default: ''}},
  computed: {
    /** @this {any} */
    tone() {
      switch (this.status) {
        case 'active': return 'green';
        case 'pending':
        case 'expiringSoon': return 'orange';
        case 'revoked':
        case 'error': return 'red';
        default: return 'muted';
      }
    },
  },
  template: `
    <span class="status-badge" :class="'status-badge--' + tone">
      <span class="status-badge__dot"></span>
      <span class="status-badge__label"><slot>{{ label || status }}</slot></span>
    </span>`,
};

TarsenComponents.UsageBar = {
  name: 'UsageBar',
  props: {
    used: {type: Number, required: true},
    total: {type: Number, required: true},
    unit: {type: String, default: ''},
    color: {type: String, default: 'auto'},
    showText: {type: Boolean, default: true},
  },
  computed: {
    percent() {
      if (!this.total) return 0;
      return Math.min(100, (this.used / this.total) * 100);
    },
    tone() {
      if (this.color !== 'auto') return this.color;
      // A computed value is read as its number (the checker sees the getter).
      const percent = Number(this.percent);
      if (percent >= 100) return 'danger';
      if (percent >= 80) return 'warning';
      return 'primary';
    },
  },
  template: `
    <div class="usage-bar" :class="'usage-bar--' + tone">
      <div class="usage-bar__track"><div class="usage-bar__fill" :style="{width: percent + '%'}"></div></div>
      <div v-if="showText || $slots.default" class="usage-bar__text">
        <slot>{{ used }}{{ unit }} / {{ total }}{{ unit }}</slot>
      </div>
    </div>`,
};

TarsenComponents.MetricsStrip = {
  name: 'MetricsStrip',
  props: {
    items: {type: Array, default: () => []},
    cols: {type: Number, default: 0},
    divided: {type: Boolean, default: true},
  },
  computed: {
    style() {
      const n = this.cols || this.items.length || 1;
      return {gridTemplateColumns: `repeat(${n}, minmax(0, 1fr))`};
    },
  },
  template: `
    <div class="metrics-strip" :class="{'metrics-strip--divided': divided}" :style="style">
      <div v-for="(item, index) in items" :key="item.key || index" class="metrics-strip__cell">
        <div class="metrics-strip__label">{{ item.label }}</div>
        <div class="metrics-strip__value" :class="{'metrics-strip__value--accent': item.accent}">
          <slot v-if="item.slot" :name="item.slot" :item="item"></slot>
          <template v-else>{{ item.value }}</template>
        </div>
        <div v-if="item.sub" class="metrics-strip__sub">{{ item.sub }}</div>
      </div>
    </div>`,
};

TarsenComponents.StepPills = {
  name: 'StepPills',
  props: {steps: {type: Array, default: () => []}, separator: {type: String, default: ''}},
  emits: ['select'],
  template: `
    <div class="step-pills">
      <button v-for="(step, index) in steps" :key="index" type="button" class="step-pill"
              :class="['step-pill--' + (step.state || 'todo'), {'step-pill--selected': step.selected}]"
              @click="$emit('select', step)">
        <span class="step-pill__index">{{ index + 1 }}</span>
        <lucide-icon v-if="step.icon" :name="step.icon" :size="14"></lucide-icon>
        <span class="step-pill__label">{{ step.label }}</span>
        <span v-if="step.stateText" class="step-pill__state">{{ step.stateText }}</span>
      </button>
    </div>`,
};
