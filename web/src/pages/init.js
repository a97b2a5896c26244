'use strict';
// The Operation wizard page. Its content is not built yet; the frame and title are.
TarsenPages['init'] = consolePage(`
  <div class="page page--init">
    <header-box :title="t.operationWizard"></header-box>
    <div class="page__scroll"></div>
  </div>`);
