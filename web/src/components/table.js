// Tables: the data table (a table when wide, cards when narrow) and the row
// actions with their "More" menu.
import * as Vue from 'vue';

import {TarsenComponents} from './registry.js';

TarsenComponents.TableActions = {
  name: 'TableActions',
  props: {actions: {type: Array, default: () => []}, max: {type: Number, default: 3}},
  computed: {
    shown() {
      return this.actions.slice(0, this.max);
    },
    more() {
      return this.actions.slice(this.max);
    },
  },
  methods: {
    buttonType(a) {
      if (a.danger) return 'danger';
      return a.type || 'primary';
    },
    run(a) {
      if (!a.disabled && typeof a.onClick === 'function') a.onClick();
    },
    onMenu(index) {
      const a = this.more[index];
      if (a) this.run(a);
    },
  },
  template: `
    <div class="table-actions" @click.stop>
      <el-button v-for="(a, i) in shown" :key="i" link size="small" :type="buttonType(a)"
                 :disabled="a.disabled"
                 :class="{'table-actions__strong': a.strong, 'table-actions__icon-only': a.iconOnly && a.icon}"
                 :title="a.iconOnly ? a.label : undefined" :aria-label="a.iconOnly ? a.label : undefined"
                 @click.stop="run(a)">
        <lucide-icon v-if="a.icon" :name="a.icon" :size="14"></lucide-icon>
        <span :class="{'ui-sr-only': a.iconOnly && a.icon}">{{ a.label }}</span>
      </el-button>
      <el-dropdown v-if="more.length" trigger="click" @command="onMenu">
        <el-button link size="small" type="primary" title="More" aria-label="More" @click.stop>
          <lucide-icon name="ellipsis" :size="14"></lucide-icon>
        </el-button>
        <template #dropdown>
          <el-dropdown-menu>
            <el-dropdown-item v-for="(a, i) in more" :key="i" :command="i" :disabled="a.disabled"
                              :class="{'table-actions__danger': a.danger}">
              {{ a.label }}
            </el-dropdown-item>
          </el-dropdown-menu>
        </template>
      </el-dropdown>
    </div>`,
};

// The pager under a list: the total in words, the previous and next
// arrows (icons, named from the dictionary) and at most five page buttons.
TarsenComponents.ListPager = {
  name: 'ListPager',
  props: {
    total: {type: Number, default: 0},
    page: {type: Number, default: 1},
    pageSize: {type: Number, default: 10},
  },
  emits: ['update:page'],
  setup(props) {
    const c = Vue.inject('console', null);
    const pages = Vue.computed(() => Math.max(1, Math.ceil(props.total / props.pageSize)));
    const pageButtons = Vue.computed(() => {
      const n = pages.value;
      let start = Math.max(1, props.page - 2);
      const end = Math.min(n, start + 4);
      start = Math.max(1, end - 4);
      const out = [];
      for (let p = start; p <= end; p++) out.push(p);
      return out;
    });
    const totalText = Vue.computed(() =>
      (c?.t.totalItems ? c.t.totalItems.replace('{n}', String(props.total)) : String(props.total)));
    return {c, pages, pageButtons, totalText};
  },
  template: `
    <div class="data-table__pager">
      <span class="data-table__total">{{ totalText }}</span>
      <el-button size="small" :disabled="page <= 1" :aria-label="c?.t.previousPage"
                 :title="c?.t.previousPage" @click="$emit('update:page', page - 1)">
        <lucide-icon name="chevron-left" :size="14"></lucide-icon>
      </el-button>
      <el-button v-for="p in pageButtons" :key="p" size="small" :type="p === page ? 'primary' : undefined"
                 @click="$emit('update:page', p)">{{ p }}</el-button>
      <el-button size="small" :disabled="page >= pages" :aria-label="c?.t.nextPage"
                 :title="c?.t.nextPage" @click="$emit('update:page', page + 1)">
        <lucide-icon name="chevron-right" :size="14"></lucide-icon>
      </el-button>
    </div>`,
};

TarsenComponents.DataTable = {
  name: 'DataTable',
  props: {
    data: {type: Array, default: () => []},
    columns: {type: Array, default: () => []},
    total: {type: Number, default: 0},
    page: {type: Number, default: 1},
    pageSize: {type: Number, default: 10},
    loading: {type: Boolean, default: false},
    emptyText: {type: String, default: ''},
    showPagination: {type: Boolean, default: true},
    operationsLabel: {type: String, default: ''},
    operationsWidth: {type: [Number, String], default: undefined},
  },
  emits: ['row-click', 'update:page', 'update:pageSize'],
  setup() {
    const c = Vue.inject('console', null);
    const root = Vue.ref(null);
    const width = Vue.ref(window.innerWidth);
    let observer = null;
    const measure = () => {
      width.value = root.value ? root.value.clientWidth || window.innerWidth : window.innerWidth;
    };
    Vue.onMounted(() => {
      measure();
      if (typeof ResizeObserver === 'function' && root.value) {
        observer = new ResizeObserver(measure);
        observer.observe(root.value);
      } else {
        window.addEventListener('resize', measure);
      }
    });
    Vue.onBeforeUnmount(() => {
      if (observer) observer.disconnect();
      window.removeEventListener('resize', measure);
    });
    const cards = Vue.computed(() => width.value < 900);
    const fixedAllowed = Vue.computed(() => width.value >= 960);
    const rowKey = (row, index) => row?.id ?? row?.uid ?? row?.key ?? index;
    const cell = (row, column) => {
      const v = column.prop ? row?.[column.prop] : undefined;
      if (v === undefined || v === null || v === '') return '-';
      if (Array.isArray(v)) return v.length ? v.join(', ') : '-';
      if (typeof v === 'object') return JSON.stringify(v);
      return v;
    };
    return {c, root, cards, fixedAllowed, rowKey, cell};
  },
  template: `
    <div ref="root" class="data-table">
      <template v-if="!cards">
        <el-table :data="data" v-loading="loading" :empty-text="emptyText" :row-key="(row) => rowKey(row, data.indexOf(row))"
                  @row-click="(row) => $emit('row-click', row)" style="width: 100%">
          <el-table-column v-for="(c, ci) in columns" :key="c.key || c.prop || ci" :label="c.label"
                           :prop="c.prop" :width="c.width" :min-width="c.minWidth"
                           :fixed="fixedAllowed ? c.fixed : undefined" :align="c.align" :sortable="c.sortable">
            <template #default="scope">
              <slot v-if="c.slot" :name="c.slot" :row="scope.row" :index="scope.$index"></slot>
              <template v-else>{{ cell(scope.row, c) }}</template>
            </template>
          </el-table-column>
          <el-table-column v-if="$slots.operations" :label="operationsLabel" :width="operationsWidth"
                           :fixed="fixedAllowed ? 'right' : undefined">
            <template #default="scope">
              <slot name="operations" :row="scope.row" :index="scope.$index"></slot>
            </template>
          </el-table-column>
        </el-table>
      </template>
      <div v-else class="data-table__cards" v-loading="loading">
        <div v-if="!data.length" class="data-table__empty">{{ emptyText }}</div>
        <div v-for="(row, index) in data" :key="rowKey(row, index)" class="data-table__card"
             @click="$emit('row-click', row)">
          <div v-for="(c, ci) in columns" :key="c.key || c.prop || ci" class="data-table__line">
            <span class="data-table__label">{{ c.label }}</span>
            <span class="data-table__value">
              <slot v-if="c.slot" :name="c.slot" :row="row" :index="index"></slot>
              <template v-else>{{ cell(row, c) }}</template>
            </span>
          </div>
          <div v-if="$slots.operations" class="data-table__card-actions" @click.stop>
            <slot name="operations" :row="row" :index="index"></slot>
          </div>
        </div>
      </div>
      <list-pager v-if="showPagination && total > 0" :total="total" :page="page" :page-size="pageSize"
                  @update:page="(p) => $emit('update:page', p)"></list-pager>
    </div>`,
};
