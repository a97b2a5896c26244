'use strict';
// The Basic settings page. Its content is not built yet; the frame and title are.
TarsenPages['settings-system'] = consolePage(`
  <div class="page page--settings-system">
    <header-box :title="t.basicSettings"></header-box>
    <div class="page__scroll"></div>
  </div>`);
