'use strict';
// The Compute planner page. Its content is not built yet; the frame and title are.
TarsenPages['planner'] = consolePage(`
  <div class="page page--planner">
    <header-box :title="t.computePlanner"></header-box>
    <div class="page__scroll"></div>
  </div>`);
