'use strict';
// The Components page. Its content is not built yet; the frame and title are.
TarsenPages['components'] = consolePage(`
  <div class="page page--components">
    <header-box :title="t.components"></header-box>
    <div class="page__scroll"></div>
  </div>`);
