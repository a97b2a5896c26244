// The Basic settings page: the system-wide language, theme and resources
// base URL. The time zone sent with them is the one chosen in the top bar.
import {useSettings} from '../lib/settings.js';
import {fromShell, kBuiltinResourcesBaseURL} from '../lib/shell.js';
import {TarsenPages, consolePage} from './registry.js';

TarsenPages['settings-system'] = consolePage(`
  <div class="page page--settings-system" data-component="system-settings-page">
    <header-box :title="t.basicSettings"></header-box>
    <div class="page__scroll">
      <el-form class="modern-form" label-position="top" @submit.prevent>
        <div class="form-group">
          <div class="form-group__head"><lucide-icon name="settings" :size="16"></lucide-icon><span>{{ t.basicSettings }}</span></div>
          <div class="grid-2">
            <el-form-item :label="t.language">
              <el-select v-model="systemDefaults.language" class="system-settings__language">
                <el-option v-for="o in languageOptions" :key="o.value" :label="o.label" :value="o.value"></el-option>
              </el-select>
            </el-form-item>
            <el-form-item :label="t.theme">
              <el-select v-model="systemDefaults.theme" class="system-settings__theme">
                <el-option :label="t.light" value="light"></el-option>
                <el-option :label="t.dark" value="dark"></el-option>
              </el-select>
            </el-form-item>
          </div>
          <el-form-item :label="t.kubeResourcesBaseURL">
            <el-input v-model="systemDefaults.kube_resources_base_url" name="kube-resources-base-url" :placeholder="builtinResourcesBaseURL"></el-input>
          </el-form-item>
          <div class="form-actions">
            <el-button type="primary" class="system-settings__save" :disabled="!isAdmin" :loading="submitting.saveSystemDefaults" @click="settings.saveSystemDefaults">
              <lucide-icon name="save" :size="14"></lucide-icon><span>{{ t.save }}</span>
            </el-button>
          </div>
        </div>
      </el-form>
    </div>
  </div>`, {
  setupPage(ctx) {
    const settings = useSettings();
    return {
      ...fromShell(ctx, 't', 'systemDefaults', 'languageOptions', 'isAdmin', 'submitting'),
      settings, builtinResourcesBaseURL: kBuiltinResourcesBaseURL,
    };
  },
});
