'use strict';
// The Dictionary page. Its content is not built yet; the frame and title are.
TarsenPages['settings-dictionaries'] = consolePage(`
  <div class="page page--settings-dictionaries">
    <header-box :title="t.dictionaryManagement"></header-box>
    <div class="page__scroll"></div>
  </div>`);
