// The component cards of the components page and the wizard. A card:
//   {name, label, description, icon, required, requiredText, optionalText,
//    status, dependencies: [{label, active}], params: [{field, label, kind:
//    'select'|'text'|'password'|'number'|'segmented', options: [{label, value}],
//    min, max, hint, placeholder}], noParamsText, disabled, disabledReason,
//    actionLabel}
// A number input sets its aria-disabled only when mounted, so it is keyed on
// its gate: each change of the gate mounts a fresh one.
import {TarsenUtil} from '../lib/util.js';
import {TarsenComponents} from './registry.js';

TarsenComponents.ComponentCards = {
  name: 'ComponentCards',
  props: {
    cards: {type: Array, default: () => []},
    form: {type: Object, default: () => ({})},
    disabled: {type: Boolean, default: false},
    gridClass: {type: String, default: ''},
  },
  emits: ['activate'],
  methods: {
    badge(status) {
      return TarsenUtil.badgeStatus(status);
    },
  },
  template: `
    <div class="component-cards" :class="gridClass || 'component-cards--three'">
      <div v-for="card in cards" :key="card.name" class="component-card">
        <div class="component-card__head">
          <span class="component-card__icon"><lucide-icon :name="card.icon || 'box'" :size="18"></lucide-icon></span>
          <div class="component-card__tags">
            <span class="component-card__req" :class="card.required ? 'component-card__req--required' : 'component-card__req--optional'">
              {{ card.required ? card.requiredText : card.optionalText }}
            </span>
            <status-badge :status="badge(card.status)" :label="card.status || '-'"></status-badge>
          </div>
        </div>
        <div class="component-card__label">{{ card.label }}</div>
        <div class="component-card__desc">{{ card.description }}</div>
        <div v-if="card.dependencies && card.dependencies.length" class="component-card__deps">
          <div v-for="dep in card.dependencies" :key="dep.label" class="component-card__dep">
            <lucide-icon :name="dep.active ? 'check-circle-2' : 'circle-alert'" :size="14"
                         :class="dep.active ? 'component-card__dep--ok' : 'component-card__dep--missing'"></lucide-icon>
            <span>{{ dep.label }}</span>
          </div>
        </div>
        <div v-if="card.params && card.params.length" class="component-card__params">
          <div v-for="p in card.params" :key="p.field" class="component-card__param">
            <label class="component-card__param-label">{{ p.label }}</label>
            <el-select v-if="p.kind === 'select'" v-model="form[p.field]" :placeholder="p.placeholder" :disabled="disabled || card.disabled">
              <el-option v-for="o in p.options" :key="o.value" :label="o.label" :value="o.value"></el-option>
            </el-select>
            <el-input-number v-else-if="p.kind === 'number'" :key="p.field + (disabled || card.disabled ? ':off' : ':on')" v-model="form[p.field]" :min="p.min ?? 1" :max="p.max ?? 65535"
                             :disabled="disabled || card.disabled" controls-position="right"></el-input-number>
            <el-radio-group v-else-if="p.kind === 'segmented'" v-model="form[p.field]" class="radio-segmented" :disabled="disabled || card.disabled">
              <el-radio-button v-for="o in p.options" :key="o.value" :value="o.value">{{ o.label }}</el-radio-button>
            </el-radio-group>
            <el-input v-else v-model="form[p.field]" :type="p.kind === 'password' ? 'password' : 'text'"
                      :show-password="p.kind === 'password'" :placeholder="p.placeholder" :disabled="disabled || card.disabled"></el-input>
            <div v-if="p.hint" class="component-card__hint">{{ p.hint }}</div>
          </div>
        </div>
        <div v-else class="component-card__noparams">{{ card.noParamsText }}</div>
        <div v-if="card.disabledReason" class="component-card__reason">{{ card.disabledReason }}</div>
        <el-button type="primary" class="component-card__action" :disabled="disabled || card.disabled"
                   @click="$emit('activate', card.name)">{{ card.actionLabel }}</el-button>
      </div>
    </div>`,
};
