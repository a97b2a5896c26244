'use strict';
// The Projects page. Its content is not built yet; the frame and title are.
TarsenPages['settings-projects'] = consolePage(`
  <div class="page page--settings-projects">
    <header-box :title="t.projectManagement"></header-box>
    <div class="page__scroll"></div>
  </div>`);
