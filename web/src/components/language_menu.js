// The language menu of the top bar and the sign-in page.
import * as Vue from 'vue';

import {fromShell} from '../lib/shell.js';
import {TarsenComponents} from './registry.js';

TarsenComponents.LanguageMenu = {
  name: 'LanguageMenu',
  props: {iconOnly: {type: Boolean, default: false}},
  setup() {
    return fromShell(Vue.inject('console'), 'setLanguage', 'languageOptions', 'currentLanguageLabel');
  },
  template: `
    <el-dropdown trigger="click" @command="setLanguage" class="language-menu">
      <el-button text class="language-menu__button" :title="currentLanguageLabel" :aria-label="currentLanguageLabel">
        <lucide-icon name="languages" :size="16"></lucide-icon>
        <span class="language-menu__label">{{ currentLanguageLabel }}</span>
      </el-button>
      <template #dropdown>
        <el-dropdown-menu>
          <el-dropdown-item v-for="o in languageOptions" :key="o.value" :command="o.value">{{ o.label }}</el-dropdown-item>
        </el-dropdown-menu>
      </template>
    </el-dropdown>`,
};
