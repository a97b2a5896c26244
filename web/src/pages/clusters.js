'use strict';
// The Cluster list page. Its content is not built yet; the frame and title are.
TarsenPages['clusters'] = consolePage(`
  <div class="page page--clusters">
    <header-box :title="t.clusterManagement"></header-box>
    <div class="page__scroll"></div>
  </div>`);
