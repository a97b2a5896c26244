// The console's sources are plain scripts run in one page, in the order of
// src/manifest.json: the vendored libraries and lib/modules.js's loader are
// the page's globals. The tools beside them are Node modules.
import js from '@eslint/js';
import globals from 'globals';

const page = {
  ...globals.browser,
  Vue: 'readonly',
  ElementPlus: 'readonly',
  ElementPlusIconsVue: 'readonly',
  lucide: 'readonly',
};
const script = {ecmaVersion: 2024, sourceType: 'script'};

export default [
  js.configs.recommended,
  {
    files: ['src/**/*.js'],
    ignores: ['src/lib/modules.js'],
    languageOptions: {...script, globals: {...page, TarsenModules: 'readonly'}},
  },
  {
    files: ['src/lib/modules.js'],
    languageOptions: {...script, globals: page},
  },
  {
    files: ['*.mjs'],
    languageOptions: {ecmaVersion: 2024, sourceType: 'module', globals: globals.node},
  },
];
