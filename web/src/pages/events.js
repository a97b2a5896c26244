'use strict';
// The Event reminders page. Its content is not built yet; the frame and title are.
TarsenPages['events'] = consolePage(`
  <div class="page page--events">
    <header-box :title="t.eventReminders"></header-box>
    <div class="page__scroll"></div>
  </div>`);
