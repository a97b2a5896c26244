'use strict';
// The Tasks page. Its content is not built yet; the frame and title are.
TarsenPages['tasks'] = consolePage(`
  <div class="page page--tasks">
    <header-box :title="t.tasks"></header-box>
    <div class="page__scroll"></div>
  </div>`);
