'use strict';
// The Users page. Its content is not built yet; the frame and title are.
TarsenPages['users'] = consolePage(`
  <div class="page page--users">
    <header-box :title="t.users"></header-box>
    <div class="page__scroll"></div>
  </div>`);
