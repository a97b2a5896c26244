'use strict';
// The System scripts page. Its content is not built yet; the frame and title are.
TarsenPages['settings-system-scripts'] = consolePage(`
  <div class="page page--settings-system-scripts">
    <header-box :title="t.systemScripts"></header-box>
    <div class="page__scroll"></div>
  </div>`);
