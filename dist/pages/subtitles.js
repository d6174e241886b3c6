// The subtitle bar: the last lines of what the other side says (and, in a meeting whose sides
// are recognised apart, what the user says; a mixed meeting gives the bar the far side's own
// stream), updated from the live service's events. Final text stays as lines; the text
// still being recognised on each side is one line of its own, replaced as it changes and
// removed when its final form arrives.
(function () {
  'use strict';
  const MAX_FINAL_LINES = 2;
  const lines = document.getElementById('lines');
  const placeholder = document.getElementById('placeholder');
  const label = document.getElementById('label');
  const band = document.getElementById('band');
  const finals = [];  // {side, text}, oldest first
  const partials = { remote: '', local: '' };
  let order = [];  // the sides whose partial line came last, in arrival order

  function line(text, side, partial) {
    const p = document.createElement('p');
    p.className = 'subtitle-line ' + side + (partial ? ' partial' : ' final');
    p.dataset.side = side;
    p.textContent = text;
    return p;
  }

  // Drawn without the GPU compositor, an update of a translucent area is laid over what was
  // there: the old text would stay faintly visible through the band. Two more repaints of the
  // whole band, a frame apart, wash it out.
  let repaints = 0;
  function washOut() {
    if (repaints <= 0) return;
    repaints--;
    requestAnimationFrame(function () {
      band.classList.toggle('repaint');
      washOut();
    });
  }

  function render() {
    const children = [];
    for (const f of finals) children.push(line(f.text, f.side, false));
    for (const side of order) if (partials[side]) children.push(line(partials[side], side, true));
    placeholder.hidden = children.length > 0;
    lines.replaceChildren(placeholder, ...children);
    const idle = repaints <= 0;
    repaints = 3;
    if (idle) washOut();
  }

  function text(v) {
    if (typeof v === 'string') return v.trim();
    if (v && typeof v.text === 'string') return v.text.trim();
    return '';
  }

  function onFinal(side, payload) {
    const t = text(payload);
    partials[side] = '';
    order = order.filter(function (s) { return s !== side; });
    if (t) {
      finals.push({ side: side, text: t });
      while (finals.length > MAX_FINAL_LINES) finals.shift();
    }
    render();
  }

  function onPartial(side, payload) {
    partials[side] = text(payload);
    order = order.filter(function (s) { return s !== side; });
    if (partials[side]) order.push(side);
    render();
  }

  function clear() {
    finals.length = 0;
    partials.remote = '';
    partials.local = '';
    order = [];
    render();
  }

  function showInfo() {
    Kelvra.api.getSubtitlesInfo().then(function (info) {
      label.textContent = info && info.language ? info.language + ' · ' + info.speed : '';
    }, function () {
      label.textContent = '';
    });
  }

  Kelvra.on('subtitle-remote-transcript', function (p) { onFinal('remote', p); });
  Kelvra.on('subtitle-remote-partial', function (p) { onPartial('remote', p); });
  Kelvra.on('subtitle-local-transcript', function (p) { onFinal('local', p); });
  Kelvra.on('subtitle-local-partial', function (p) { onPartial('local', p); });
  // A new start begins with an empty bar and the model it runs with.
  Kelvra.on('subtitles-toggle', function (on) {
    if (on === true) {
      clear();
      showInfo();
    }
  });
  showInfo();
  render();
  document.documentElement.dataset.ready = 'true';
})();
