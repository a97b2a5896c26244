'use strict';
// The Operation audit page. Its content is not built yet; the frame and title are.
TarsenPages['audit'] = consolePage(`
  <div class="page page--audit">
    <header-box :title="t.operationAudit"></header-box>
    <div class="page__scroll"></div>
  </div>`);
