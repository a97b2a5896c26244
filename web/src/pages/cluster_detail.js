'use strict';
// The Cluster detail page. Its content is not built yet; the frame and title are.
TarsenPages['cluster-detail'] = consolePage(`
  <div class="page page--cluster-detail">
    <header-box :title="t.clusterDetail"></header-box>
    <div class="page__scroll"></div>
  </div>`);
