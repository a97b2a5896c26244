// The System scripts page: the templates the installer driver renders for
// every step on a host. Scripts are a fixed set; only their content is
// edited, and the built-in text stays on the daemon.
import * as Vue from 'vue';

import {useSettings} from '../lib/settings.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['settings-system-scripts'] = consolePage(`
  <div class="page page--settings-system-scripts" data-component="system-scripts-page">
    <header-box :title="t.systemScripts">
      <template #actions>
        <el-select :model-value="settings.selectedSystemScriptKey" @change="settings.selectSystemScript" filterable :placeholder="t.selectScript"
                   class="scripts-page__select" style="width: 320px">
          <el-option v-for="s in systemScriptRows" :key="s.key" :label="s.name + ' · ' + s.key" :value="s.key"></el-option>
        </el-select>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
        <el-button type="primary" class="scripts-page__save" :disabled="!canSave" :loading="submitting.saveSystemScript" @click="settings.saveSystemScript">
          <lucide-icon name="save" :size="14"></lucide-icon><span>{{ t.save }}</span>
        </el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <alert v-if="!isAdmin" variant="info" :title="t.readonly" :desc="t.noPermission"></alert>
      <alert variant="info" :title="t.scriptLibrary" :desc="t.systemScriptReadonly"></alert>
      <div class="scripts-page__layout">
        <div class="system-script-list" data-component="system-script-list">
          <button v-for="s in systemScriptRows" :key="s.key" type="button" class="system-script-list__item"
                  :class="{'system-script-list__item--active': selectedSystemScript && s.key === selectedSystemScript.key}"
                  :data-key="s.key" @click="settings.selectSystemScript(s.key)">
            <span class="system-script-list__name">{{ s.name }}</span>
            <span class="system-script-list__key">{{ s.key }}</span>
            <span class="system-script-list__overview">{{ s.overviewText }}</span>
          </button>
        </div>
        <el-form class="modern-form scripts-page__editor" label-position="top" @submit.prevent>
          <div class="form-group">
            <div class="form-group__head">
              <lucide-icon name="file-code-2" :size="16"></lucide-icon>
              <span class="scripts-page__title">{{ selectedSystemScript ? selectedSystemScript.name : t.systemScripts }}</span>
              <span class="form-group__hint">{{ selectedSystemScript ? selectedSystemScript.updatedAtText : '-' }}</span>
            </div>
            <div class="grid-2 scripts-page__texts">
              <div class="scripts-page__text-box">
                <div class="scripts-page__text-label">{{ t.scriptOverview }}</div>
                <div class="scripts-page__text scripts-page__overview">{{ (selectedSystemScript && selectedSystemScript.overviewText) || '-' }}</div>
              </div>
              <div class="scripts-page__text-box">
                <div class="scripts-page__text-label">{{ t.scriptDescription }}</div>
                <div class="scripts-page__text scripts-page__description">{{ (selectedSystemScript && selectedSystemScript.descriptionText) || '-' }}</div>
              </div>
            </div>
            <div class="grid-2">
              <el-form-item :label="t.scriptKey"><el-input :model-value="settings.systemScriptForm.key" disabled name="script-key"></el-input></el-form-item>
              <el-form-item :label="t.scriptName"><el-input :model-value="selectedSystemScript ? selectedSystemScript.name : ''" disabled name="script-name"></el-input></el-form-item>
            </div>
            <el-form-item :label="t.scriptContent">
              <el-input v-model="settings.systemScriptForm.content" type="textarea" class="mono-textarea scripts-page__content" name="script-content"
                        wrap="off" spellcheck="false" :autosize="{minRows: 24, maxRows: 42}" :disabled="!isAdmin"></el-input>
            </el-form-item>
            <div class="form-actions">
              <el-button type="primary" class="scripts-page__save-bottom" :disabled="!canSave" :loading="submitting.saveSystemScript" @click="settings.saveSystemScript">
                <lucide-icon name="save" :size="14"></lucide-icon><span>{{ t.save }}</span>
              </el-button>
            </div>
          </div>
        </el-form>
      </div>
    </div>
  </div>`, {
  setupPage(ctx) {
    const settings = useSettings();
    const systemScriptRows = Vue.computed(() => settings.systemScripts.map((s) => ({
      ...s,
      overviewText: settings.localizedScriptText(s, 'overview'),
      descriptionText: settings.localizedScriptText(s, 'description'),
      updatedAtText: ctx.fmtTime(s.updated_at),
    })));
    const selectedSystemScript = Vue.computed(() => {
      const rows = systemScriptRows.value;
      return rows.find((s) => s.key === settings.selectedSystemScriptKey) || rows[0] || null;
    });
    const canSave = Vue.computed(() => ctx.isAdmin && Boolean(settings.systemScriptForm.key));
    return {
      ...fromShell(ctx, 't', 'reloadAll', 'submitting', 'isAdmin'),
      settings, systemScriptRows, selectedSystemScript, canSave,
    };
  },
});
