'use strict';
// The Overview page. Its content is not built yet; the frame and title are.
TarsenPages['overview'] = consolePage(`
  <div class="page page--overview">
    <header-box :title="t.overview"></header-box>
    <div class="page__scroll"></div>
  </div>`);
