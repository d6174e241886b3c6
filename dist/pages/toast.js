// The dictation toast: "loading" while dictation starts, "ready" once it listens, then it
// fades out; "error" says why dictation did not start and stays a little longer. The window
// is transparent and lets the pointer through; only the box is drawn. The page shows its
// window while it has something to say and hides it afterwards.
(function () {
  'use strict';
  const box = document.getElementById('toast');
  const text = document.getElementById('toast-text');
  const TEXTS = { loading: 'Starting dictation…', ready: 'Dictation is on' };
  const own = window.kelvra && window.kelvra.window;
  let timer = null;

  function fadeAfter(ms) {
    timer = setTimeout(function () {
      box.style.opacity = '0';
      timer = setTimeout(function () {
        box.hidden = true;
        if (own) own.hide();
      }, 300);
    }, ms);
  }

  Kelvra.on('show-dictation-toast', function (p) {
    const type = p && (p.type === 'ready' || p.type === 'error') ? p.type : 'loading';
    clearTimeout(timer);
    box.dataset.type = type;
    if (type === 'error') {
      text.textContent = 'Dictation did not start: ' + (p && p.message ? String(p.message) : 'unknown error');
      box.setAttribute('role', 'alert');
    } else {
      text.textContent = TEXTS[type];
      box.setAttribute('role', 'status');
    }
    box.hidden = false;
    box.style.opacity = '1';
    if (own) own.show();
    if (type === 'ready') fadeAfter(1500);
    else if (type === 'error') fadeAfter(6000);
  });
  document.documentElement.dataset.ready = 'true';
})();
