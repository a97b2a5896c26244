// The console's sources are ES modules run in the page; the vendored
// libraries come in by import (the page's import map names them). The tools
// beside them are Node modules.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['src/**/*.js'],
    languageOptions: {ecmaVersion: 2024, sourceType: 'module', globals: globals.browser},
  },
  {
    files: ['*.mjs'],
    languageOptions: {ecmaVersion: 2024, sourceType: 'module', globals: globals.node},
  },
];
