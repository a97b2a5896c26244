// The Compute planner page: a calculator over the console's own catalog of
// models and cards. It calls no daemon route; lib/planner.js does the sums.
import * as Vue from 'vue';

import {usePlanner} from '../lib/planner.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['planner'] = consolePage(`
  <div class="page page--planner" data-component="planner-page">
    <header-box :title="t.computePlanner">
      <template #actions>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <div class="planner-layout">
        <el-form class="modern-form planner-form" label-position="top" @submit.prevent>
          <div class="form-group">
            <div class="form-group__head"><lucide-icon name="calculator" :size="16"></lucide-icon><span>{{ t.computePlanner }}</span></div>
            <el-form-item :label="t.model">
              <el-select v-model="planner.plannerForm.model" filterable class="planner-form__model" @change="planner.onPlannerModelChange">
                <el-option v-for="m in planner.plannerCatalog.models" :key="m.name" :label="m.name + ' · ' + m.paramCount" :value="m.name"></el-option>
              </el-select>
            </el-form-item>
            <el-form-item :label="t.gpu">
              <el-select v-model="planner.plannerForm.gpu" filterable class="planner-form__gpu" @change="planner.onPlannerGpuChange">
                <el-option v-for="g in planner.plannerCatalog.gpus" :key="g.name" :label="g.name + ' · ' + g.memory_gb + 'GB'" :value="g.name"></el-option>
              </el-select>
            </el-form-item>
            <div class="grid-2">
              <el-form-item :label="t.framework">
                <el-select v-model="planner.plannerForm.framework" class="planner-form__framework">
                  <el-option v-for="(f, key) in planner.plannerFrameworkProfiles" :key="key" :label="f.label" :value="key"></el-option>
                </el-select>
              </el-form-item>
              <el-form-item :label="t.gpusPerServer">
                <el-input-number v-model="planner.plannerForm.gpus_per_server" :min="1" :max="16" controls-position="right" class="planner-form__per-server"></el-input-number>
              </el-form-item>
              <el-form-item :label="t.concurrency">
                <el-input-number v-model="planner.plannerForm.concurrency" :min="1" controls-position="right" class="planner-form__concurrency"></el-input-number>
              </el-form-item>
              <el-form-item :label="t.context">
                <el-input-number v-model="planner.plannerForm.context_tokens" :min="1" :step="1024" controls-position="right" class="planner-form__context"></el-input-number>
              </el-form-item>
              <el-form-item :label="t.precision">
                <el-select v-model="planner.plannerForm.quantization" class="planner-form__precision">
                  <el-option v-for="(q, key) in planner.plannerQuantProfiles" :key="key" :label="q.label" :value="key"
                             :disabled="key === 'int4' && !planner.plannerQuantSupported('int4')"></el-option>
                </el-select>
              </el-form-item>
              <el-form-item :label="t.kvDtype">
                <el-select v-model="planner.plannerForm.kv_dtype" class="planner-form__kv">
                  <el-option label="fp16" value="fp16"></el-option>
                  <el-option label="int8" value="int8"></el-option>
                </el-select>
              </el-form-item>
            </div>
            <el-form-item :label="t.reserveRatio">
              <el-slider v-model="planner.plannerForm.reserve_ratio" :min="0" :max="0.5" :step="0.01" class="planner-form__reserve"></el-slider>
            </el-form-item>
          </div>
        </el-form>
        <div class="planner-result-card" data-component="planner-result-card">
          <div class="planner-result-card__head">
            <div>
              <div class="planner-result-card__caption">{{ t.planningResult }}</div>
              <h2 class="planner-result-card__model">{{ planner.plannerForm.model }}</h2>
              <div class="planner-result-card__sub">{{ r.model.architecture }} · {{ r.model.context }} tokens · {{ r.gpu.name }}</div>
            </div>
            <el-tag class="planner-result-card__tag" effect="plain">{{ r.quant.label }}</el-tag>
          </div>
          <div class="planner-result-card__count">
            <span class="planner-result-card__gpus">{{ r.gpuCount }}</span>
            <span class="planner-result-card__gpus-label">{{ t.gpuCount }}</span>
          </div>
          <div class="planner-result-card__budget">
            <div class="planner-result-card__budget-head">
              <span>{{ t.memoryBudget }}</span>
              <span class="planner-result-card__budget-text">{{ gb(r.total) }} GB / {{ gb(r.capacity) }} GB</span>
            </div>
            <usage-bar :used="round1(r.total)" :total="r.capacity ? round1(r.capacity) : 1" unit=" GB" :show-text="false"></usage-bar>
          </div>
          <metrics-strip :items="metrics" class="planner-result-card__metrics"></metrics-strip>
          <div class="planner-breakdown" data-component="planner-breakdown">
            <div class="planner-breakdown__row" data-item="weights"><span>{{ t.weights }}</span><span>{{ gb(r.weights) }} GB</span></div>
            <div class="planner-breakdown__row" data-item="kv-cache"><span>{{ t.kvCache }}</span><span>{{ gb(r.kvCache) }} GB</span></div>
            <div class="planner-breakdown__row" data-item="framework-overhead"><span>{{ t.frameworkOverhead }}</span><span>{{ gb(r.frameworkOverhead) }} GB</span></div>
            <div class="planner-breakdown__row" data-item="effective-capacity"><span>{{ t.effectiveCapacity }}</span><span>{{ gb(r.capacity) }} GB</span></div>
            <div class="planner-breakdown__row" data-item="serving-shape"><span>{{ t.servingShape }}</span><span>{{ r.serverCount }} × {{ r.gpusPerServer }} GPU</span></div>
            <div v-if="!r.quantSupported" class="planner-breakdown__row planner-breakdown__row--advice" data-item="advice">
              <span>{{ t.plannerAdvice }}</span><span>{{ t.quantizationNotSupported }}</span>
            </div>
          </div>
        </div>
      </div>
    </div>
  </div>`, {
  setupPage(ctx) {
    const planner = usePlanner();
    const r = Vue.computed(() => planner.plannerResult);
    const gb = (v) => Number(v).toFixed(1);
    const round1 = (v) => Math.round(Number(v) * 10) / 10;
    const metrics = Vue.computed(() => {
      const res = r.value;
      return [
        {key: 'servers', label: ctx.t.serverCount, value: String(res.serverCount),
          sub: `${res.gpusPerServer} GPU`, accent: true},
        {key: 'vram', label: ctx.t.totalVram, value: `${gb(res.total)} GB`, sub: ctx.t.vramUsed},
        {key: 'concurrency', label: ctx.t.supportedConcurrency, value: String(res.supportedConcurrency),
          sub: ctx.t.concurrency},
        {key: 'reserve', label: ctx.t.reserveRatio,
          value: `${Math.round((Number(planner.plannerForm.reserve_ratio) || 0) * 100)}%`, sub: ctx.t.capacity},
      ];
    });
    return {...fromShell(ctx, 't', 'reloadAll'), planner, r, gb, round1, metrics};
  },
});
