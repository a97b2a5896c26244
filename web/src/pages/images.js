'use strict';
// The Image repositories page. Its content is not built yet; the frame and title are.
TarsenPages['images'] = consolePage(`
  <div class="page page--images">
    <header-box :title="t.imageManagement"></header-box>
    <div class="page__scroll"></div>
  </div>`);
