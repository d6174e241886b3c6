// The toast: "loading" while a mode starts, "ready" once it runs and "stopped" when it has
// ended or failed; the last two fade out. A toast with a message shows that text. The window is
// transparent and lets the pointer through; only the box is drawn.
(function () {
  'use strict';
  const box = document.getElementById('toast');
  const text = document.getElementById('toast-text');
  const TEXTS = { loading: 'Starting dictation…', ready: 'Dictation is on', stopped: 'Stopped' };
  let timer = null;

  Kelvra.on('show-dictation-toast', function (p) {
    const type = p && (p.type === 'ready' || p.type === 'stopped') ? p.type : 'loading';
    clearTimeout(timer);
    box.dataset.type = type;
    // A toast that says what it is about (the subtitles' and meetings' steps) shows its own text.
    text.textContent = p && typeof p.message === 'string' && p.message !== '' ? p.message : TEXTS[type];
    box.hidden = false;
    box.style.opacity = '1';
    if (type !== 'loading') {
      timer = setTimeout(function () {
        box.style.opacity = '0';
        timer = setTimeout(function () { box.hidden = true; }, 300);
      }, 1500);
    }
  });
  document.documentElement.dataset.ready = 'true';
})();
