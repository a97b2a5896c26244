// The Dictionary page: edits the JSON of one stored dictionary (node check
// requirements, the AI card catalog, ...). Keys are fixed; only the name and
// the value change. The text is checked and normalised in the browser so the
// daemon stores compact JSON.
import {useSettings} from '../lib/settings.js';
import {fromShell} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['settings-dictionaries'] = consolePage(`
  <div class="page page--settings-dictionaries" data-component="dictionary-settings-page">
    <header-box :title="t.dictionaryManagement">
      <template #actions>
        <el-select :model-value="settings.selectedDictionaryKey" @change="settings.selectDictionaryConfig" class="dictionary-page__select" style="width: 260px">
          <el-option v-for="d in settings.dictionaryConfigs" :key="d.key" :label="d.name + ' · ' + d.key" :value="d.key"></el-option>
        </el-select>
        <el-button @click="reloadAll"><lucide-icon name="refresh-cw" :size="14"></lucide-icon><span>{{ t.refresh }}</span></el-button>
        <el-button type="primary" class="dictionary-page__save" :disabled="!isAdmin" :loading="submitting.saveDictionaryConfig" @click="settings.saveDictionaryConfig">
          <lucide-icon name="save" :size="14"></lucide-icon><span>{{ t.save }}</span>
        </el-button>
      </template>
    </header-box>
    <div class="page__scroll">
      <el-form class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="book-marked" :size="16"></lucide-icon><span class="dictionary-page__title">{{ settings.dictionaryForm.name || t.dictionaryManagement }}</span></div>
          <div class="grid-2">
            <el-form-item :label="t.dictionaryKey"><el-input :model-value="settings.dictionaryForm.key" disabled name="dictionary-key"></el-input></el-form-item>
            <el-form-item :label="t.configName"><el-input v-model="settings.dictionaryForm.name" :disabled="!isAdmin" name="dictionary-name"></el-input></el-form-item>
          </div>
          <el-form-item :label="t.dictionaryValue">
            <el-input v-model="settings.dictionaryForm.value_json" type="textarea" class="mono-textarea dictionary-page__value" name="dictionary-value"
                      :autosize="{minRows: 18, maxRows: 28}" :disabled="!isAdmin" spellcheck="false"></el-input>
          </el-form-item>
        </div>
      </el-form>
    </div>
  </div>`, {
  setupPage(ctx) {
    const settings = useSettings();
    return {...fromShell(ctx, 't', 'reloadAll', 'isAdmin', 'submitting'), settings};
  },
});
