// The dictation toast: "loading" while dictation starts, "ready" once it listens, then it
// fades out. The window is transparent and lets the pointer through; only the box is drawn.
(function () {
  'use strict';
  const box = document.getElementById('toast');
  const text = document.getElementById('toast-text');
  const TEXTS = { loading: 'Starting dictation…', ready: 'Dictation is on' };
  let timer = null;

  Kelvra.on('show-dictation-toast', function (p) {
    const type = p && p.type === 'ready' ? 'ready' : 'loading';
    clearTimeout(timer);
    box.dataset.type = type;
    text.textContent = TEXTS[type];
    box.hidden = false;
    box.style.opacity = '1';
    if (type === 'ready') {
      timer = setTimeout(function () {
        box.style.opacity = '0';
        timer = setTimeout(function () { box.hidden = true; }, 300);
      }, 1500);
    }
  });
  document.documentElement.dataset.ready = 'true';
})();
