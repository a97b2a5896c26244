// Page frame pieces: header box, filters, empty state, alert, sections, cards.
import * as Vue from 'vue';

import {TarsenComponents} from './registry.js';

TarsenComponents.HeaderBox = {
  name: 'HeaderBox',
  props: {title: {type: String, required: true}, subtitle: {type: String, default: ''}},
  template: `
    <div class="header-box">
      <div class="header-box__row">
        <div class="header-box__titles">
          <h1 class="header-box__title">{{ title }}</h1>
          <div v-if="subtitle" class="header-box__subtitle">{{ subtitle }}</div>
        </div>
        <div class="header-box__actions"><slot name="actions"></slot></div>
      </div>
      <div v-if="$slots.default" class="header-box__filters"><slot></slot></div>
    </div>`,
};

TarsenComponents.FilterBox = {
  name: 'FilterBox',
  props: {variant: {type: String, default: 'standard'}},
  template: `<div class="filter-box" :class="'filter-box--' + variant"><slot></slot></div>`,
};

TarsenComponents.EmptyState = {
  name: 'EmptyState',
  props: {
    icon: {type: String, default: 'inbox'},
    title: {type: String, required: true},
    hint: {type: String, default: ''},
  },
  template: `
    <div class="empty-state">
      <lucide-icon :name="icon" :size="24" class="empty-state__icon"></lucide-icon>
      <div class="empty-state__title">{{ title }}</div>
      <div v-if="hint" class="empty-state__hint">{{ hint }}</div>
      <div v-if="$slots.action" class="empty-state__action"><slot name="action"></slot></div>
    </div>`,
};

TarsenComponents.Alert = {
  name: 'Alert',
  props: {
    variant: {type: String, default: 'info'},
    title: {type: String, required: true},
    desc: {type: String, default: ''},
    closable: {type: Boolean, default: false},
  },
  emits: ['close'],
  setup(props, {emit}) {
    const open = Vue.ref(true);
    const icon = Vue.computed(() => ({success: 'circle-check', warning: 'triangle-alert',
      error: 'circle-x'})[props.variant] || 'info');
    const close = () => {
      open.value = false;
      emit('close');
    };
    return {open, icon, close};
  },
  template: `
    <div v-if="open" class="ui-alert" :class="'ui-alert--' + variant" role="alert">
      <lucide-icon :name="icon" :size="16" class="ui-alert__icon"></lucide-icon>
      <div class="ui-alert__body">
        <div class="ui-alert__title">{{ title }}</div>
        <div v-if="$slots.default" class="ui-alert__desc"><slot></slot></div>
        <div v-else-if="desc" class="ui-alert__desc">{{ desc }}</div>
      </div>
      <button v-if="closable" type="button" class="ui-alert__close" @click="close" aria-label="close">
        <lucide-icon name="x" :size="14"></lucide-icon>
      </button>
    </div>`,
};

TarsenComponents.DetailSection = {
  name: 'DetailSection',
  props: {title: {type: String, required: true}},
  template: `
    <section class="detail-section">
      <div class="detail-section__head">
        <h3 class="detail-section__title">{{ title }}</h3>
        <div><slot name="headerRight"></slot></div>
      </div>
      <div class="detail-section__body"><slot></slot></div>
    </section>`,
};

TarsenComponents.KvCard = {
  name: 'KvCard',
  props: {
    title: {type: String, default: ''},
    items: {type: Array, default: () => []},
    labelWidth: {type: String, default: 'auto'},
    hover: {type: Boolean, default: false},
  },
  methods: {
    slotName(item, index) {
      return item.key || `item${index}`;
    },
  },
  template: `
    <div class="kv-card" :class="{'kv-card--hover': hover}">
      <div v-if="title || $slots.headerRight" class="kv-card__head">
        <span class="kv-card__title">{{ title }}</span>
        <slot name="headerRight"></slot>
      </div>
      <div v-for="(item, index) in items" :key="slotName(item, index)" class="kv-card__row">
        <span class="kv-card__label" :style="{width: labelWidth}">{{ item.label }}：</span>
        <span class="kv-card__value">
          <slot :name="slotName(item, index)" :item="item">{{ item.value }}</slot>
        </span>
      </div>
      <slot></slot>
    </div>`,
};
