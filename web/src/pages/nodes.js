'use strict';
// The Nodes page. Its content is not built yet; the frame and title are.
TarsenPages['nodes'] = consolePage(`
  <div class="page page--nodes">
    <header-box :title="t.nodes"></header-box>
    <div class="page__scroll"></div>
  </div>`);
