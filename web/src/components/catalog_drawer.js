// The drawer of one image catalog form (image source, image record, image
// build): one titled group of fields in the default slot, then Cancel and
// Save. `block` is the drawer's class and the stem of its save button's class
// ("<block>__save"), which the browser tests and styles address.
import * as Vue from 'vue';

import {TarsenComponents} from './registry.js';

TarsenComponents.CatalogDrawer = {
  name: 'CatalogDrawer',
  props: {
    modelValue: {type: Boolean, default: false},
    title: {type: String, default: ''},
    size: {type: String, default: '520px'},
    block: {type: String, required: true},
    icon: {type: String, default: 'box'},
    heading: {type: String, default: ''},
    saving: {type: Boolean, default: false},
    disabled: {type: Boolean, default: false},
  },
  emits: ['update:modelValue', 'save'],
  setup() {
    return {c: Vue.inject('console')};
  },
  template: `
    <el-drawer :model-value="modelValue" @update:model-value="(open) => $emit('update:modelValue', open)"
               :title="title" :size="size" append-to-body :class="block">
      <el-form class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon :name="icon" :size="16"></lucide-icon><span>{{ heading }}</span></div>
          <slot></slot>
        </div>
      </el-form>
      <div class="form-actions">
        <el-button @click="$emit('update:modelValue', false)">{{ c.t.cancel }}</el-button>
        <el-button type="primary" :class="block + '__save'" :loading="saving" :disabled="disabled"
                   @click="$emit('save')">{{ c.t.save }}</el-button>
      </div>
    </el-drawer>`,
};
