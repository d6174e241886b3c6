// Shows which window this page is in and whether the bridge to the core is there.
(function () {
  'use strict';
  const page = document.body.dataset.page;
  const heading = document.getElementById('window');
  const status = document.getElementById('status');
  if (!window.kelvra) {
    status.textContent = 'No bridge';
    return;
  }
  heading.textContent = window.kelvra.label + ' (' + page + '.html)';
  status.textContent = 'Bridge ready';
  document.documentElement.dataset.ready = 'true';
})();
