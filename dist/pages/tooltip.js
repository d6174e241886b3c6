// The tooltip: the text of "show-tooltip-text" until "hide-tooltip". The core places and
// shows the window; the page only draws the text on its transparent background.
(function () {
  'use strict';
  const box = document.getElementById('tooltip');
  Kelvra.on('show-tooltip-text', function (p) {
    box.textContent = p && typeof p.text === 'string' ? p.text : '';
    box.hidden = box.textContent === '';
  });
  Kelvra.on('hide-tooltip', function () {
    box.hidden = true;
    box.textContent = '';
  });
  document.documentElement.dataset.ready = 'true';
})();
