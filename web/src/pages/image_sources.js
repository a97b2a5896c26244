'use strict';
// The Image copy page. Its content is not built yet; the frame and title are.
TarsenPages['image-sources'] = consolePage(`
  <div class="page page--image-sources">
    <header-box :title="t.imageSources"></header-box>
    <div class="page__scroll"></div>
  </div>`);
