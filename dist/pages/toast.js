// The toast: "loading" while a mode starts, "ready" once it runs and "stopped" when it has
// ended or failed; the last two fade out. A toast with a message shows that text. "error" says
// why dictation did not start and stays a little longer; "warning" says, in its own words, what
// went wrong with a mode that runs (its microphone lost, say) and stays as long. The window is transparent and lets
// the pointer through; only the box is drawn. The page shows its window while it has something
// to say and hides it afterwards.
(function () {
  'use strict';
  const box = document.getElementById('toast');
  const text = document.getElementById('toast-text');
  const TEXTS = { loading: 'Starting dictation…', ready: 'Dictation is on', stopped: 'Stopped' };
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
    const type = p && (p.type === 'ready' || p.type === 'stopped' || p.type === 'error' || p.type === 'warning')
      ? p.type : 'loading';
    const message = p && typeof p.message === 'string' && p.message !== '' ? p.message : null;
    clearTimeout(timer);
    box.dataset.type = type;
    if (type === 'error') {
      text.textContent = 'Dictation did not start: ' + (message || 'unknown error');
      box.setAttribute('role', 'alert');
    } else if (type === 'warning') {
      text.textContent = message || 'unknown error';
      box.setAttribute('role', 'alert');
    } else {
      // A toast that says what it is about (the subtitles' and meetings' steps) shows its own text.
      text.textContent = message || TEXTS[type];
      box.setAttribute('role', 'status');
    }
    box.hidden = false;
    box.style.opacity = '1';
    if (own) own.show();
    if (type === 'error' || type === 'warning') fadeAfter(6000);
    else if (type !== 'loading') fadeAfter(1500);
  });
  document.documentElement.dataset.ready = 'true';
})();
