// Small helpers shared by the views: building elements (text always as text, never as
// markup, since history and transcripts hold whatever was said), times and dates, the
// confirmation dialog and the clipboard.
(function () {
  'use strict';

  // h('button', {class: 'primary', onclick: f}, 'Delete')
  function h(tag, attrs) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
        else if (key === 'class') node.className = value;
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key === 'value') node.value = value;
        else if (key === 'checked') node.checked = Boolean(value);
        else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    for (let i = 2; i < arguments.length; ++i) append(node, arguments[i]);
    return node;
  }

  function append(node, child) {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) {
      for (const c of child) append(node, c);
      return;
    }
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // Seconds as m:ss, or h:mm:ss from an hour on.
  function clock(seconds) {
    const total = Math.max(0, Math.floor(Number(seconds) || 0));
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const secs = String(total % 60).padStart(2, '0');
    return hours > 0 ? hours + ':' + String(minutes).padStart(2, '0') + ':' + secs : minutes + ':' + secs;
  }

  // A stored time stamp in the user's local form; the text itself when it does not parse.
  function date(stamp) {
    const d = new Date(stamp);
    if (Number.isNaN(d.getTime())) return String(stamp || '');
    return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  // An in-page dialog (a native one would block the window's loop). Resolves true when
  // confirmed. Cancel has the focus; Enter answers the focused button, Escape cancels, and Tab
  // stays inside the dialog. With `keepIsPrimary` the cancelling answer is the one drawn as
  // the main choice (where confirming throws something away).
  function confirm(message, confirmLabel, cancelLabel, keepIsPrimary) {
    return new Promise(function (resolve) {
      const previous = document.activeElement;
      const cancel = h('button', { type: 'button', class: keepIsPrimary ? 'primary' : null, 'data-action': 'cancel' }, cancelLabel || 'Cancel');
      const ok = h('button', { type: 'button', class: keepIsPrimary ? null : 'primary', 'data-action': 'confirm' }, confirmLabel || 'OK');
      const dialog = h('div', { class: 'modal', role: 'alertdialog', 'aria-modal': 'true', 'aria-label': message },
        h('p', null, message), h('div', { class: 'buttons' }, cancel, ok));
      const backdrop = h('div', { class: 'modal-backdrop' }, dialog);
      function done(answer) {
        backdrop.remove();
        if (previous && previous.isConnected) previous.focus();
        resolve(answer);
      }
      cancel.addEventListener('click', function () { done(false); });
      ok.addEventListener('click', function () { done(true); });
      backdrop.addEventListener('keydown', function (e) {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          done(false);
        } else if (e.key === 'Enter') {
          // Enter answers the focused button (a button's own Enter would click it as well).
          e.preventDefault();
          e.stopPropagation();
          done(e.target === ok);
        } else if (e.key === 'Tab') {
          e.preventDefault();
          (document.activeElement === ok ? cancel : ok).focus();
        }
      });
      document.body.appendChild(backdrop);
      // The safe answer has the focus, so that Enter pressed by habit does not delete.
      cancel.focus();
    });
  }

  // Copies text; the asynchronous clipboard first, the selection command where it is refused.
  function copy(text) {
    function fallback() {
      const area = h('textarea', { 'aria-hidden': 'true' });
      area.value = text;
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      const ok = document.execCommand('copy');
      area.remove();
      if (!ok) throw new Error('The text could not be copied');
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(fallback);
    }
    return Promise.resolve().then(fallback);
  }

  // The text an error shows the user.
  function message(e) {
    if (e instanceof Kelvra.CommandError && e.unavailable) return 'Not available in this version';
    return e && e.message ? e.message : String(e);
  }

  // ---- transcripts as people read them ----

  // What each kind of history item is, in words.
  const KINDS = { dictation: 'dictation', meeting: 'meeting', file_upload: 'file', automation: 'queued job' };
  function kind(type) {
    return KINDS[type] || (type ? String(type).replace(/_/g, ' ') : 'item');
  }

  // The speaker of the microphone side, and the diarizer's labels of the others.
  const LOCAL_SPEAKER = 99;
  // A speaker's name: the one given, else "You" for the microphone side, else the label.
  function speaker(id, name) {
    const label = 'SPEAKER_' + id;
    if (name && name !== label) return name;
    return Number(id) === LOCAL_SPEAKER ? 'You' : label;
  }

  // A transcript text as the core stores it for a meeting (a report whose "=== TRANSCRIPT ==="
  // part holds "[00:03] YOU: words" lines, the same lines with the names the user gave, or
  // "SPEAKER_0: words" lines) read into turns of {id, who, start, text}; null for a text that
  // holds no such lines. `names` maps a speaker id to the name the user gave it.
  const TIMED_LINE = /^\[(\d+(?::\d\d){1,2})\]\s+([^:]{1,80}?):\s?(.*)$/;
  const LABEL_LINE = /^()(YOU|SPEAKER_\d+):\s?(.*)$/;
  function speakerOf(label) {
    if (label === 'YOU') return LOCAL_SPEAKER;
    const m = /^SPEAKER_(\d+)$/.exec(label);
    return m ? Number(m[1]) : null;
  }
  function turns(text, names) {
    if (typeof text !== 'string' || text === '') return null;
    const marker = text.indexOf('=== TRANSCRIPT ===');
    const body = marker >= 0 ? text.slice(marker + '=== TRANSCRIPT ==='.length) : text;
    const out = [];
    for (const raw of body.split('\n')) {
      const line = raw.trim();
      if (line === '') continue;
      const m = TIMED_LINE.exec(line) || LABEL_LINE.exec(line);
      if (!m) {
        if (!out.length) return null;
        out[out.length - 1].text += ' ' + line;
        continue;
      }
      const id = speakerOf(m[2]);
      const start = m[1] ? m[1].split(':').reduce(function (t, part) { return t * 60 + Number(part); }, 0) : null;
      const who = id === null ? m[2] : speaker(id, names ? names.get(id) : null);
      out.push({ id: id, who: who, start: start, text: m[3] });
    }
    return out.length || marker >= 0 ? out : null;
  }

  // Turns ({who, text}) as the "Who: words" lines of a preview, cut to a few lines' length.
  function lines(list) {
    const text = list.map(function (t) { return t.who + ': ' + t.text; }).join('\n');
    return text.length > 240 ? text.slice(0, 240).trimEnd() + '…' : text;
  }

  // An item's text for its preview: a stored transcript as speaker lines, else as it is.
  function preview(item, names) {
    const read = item.title ? null : turns(item.text, names) || turns(item.preview, names);
    return read ? lines(read) : item.title || item.preview || item.text || '';
  }

  window.UI = Object.freeze({ h: h, clear: clear, clock: clock, date: date, confirm: confirm, copy: copy, message: message,
    kind: kind, speaker: speaker, turns: turns, lines: lines, preview: preview });
})();
