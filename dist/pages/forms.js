// Helpers for pages with fields: errors told in words with the core's exact text kept as a
// details line, a field that records a pressed key combination, an editor for lists of
// records, and sizes and speeds for people.
(function () {
  'use strict';
  const { h, clear } = UI;

  // The core's texts that are not sentences for a user, and what to say instead. The hint is
  // what the field expects ("a whole number of 0 or more"); it completes the generic sentence.
  function explain(e, hint) {
    const raw = e && e.message ? e.message : String(e || '');
    if (e instanceof Kelvra.CommandError && e.unavailable) return { sentence: 'Not available in this version.', detail: '' };
    let sentence = null;
    if (/^invalid args `/.test(raw)) {
      sentence = hint ? 'This value is not accepted: ' + hint + '.' : 'This value is not accepted.';
    } else if (/^Failed to parse .*JSON/i.test(raw)) {
      sentence = 'The list could not be read; nothing was changed.';
    } else if (raw === 'Download cancelled' || /^Download task failed/.test(raw)) {
      sentence = 'The download was cancelled.';
    } else if (/^Failed to download model: /.test(raw) || /^Failed to download: HTTP/.test(raw) || /^Download incomplete/.test(raw)) {
      sentence = 'The model could not be downloaded. Check the connection and try again.';
    } else if (/^Failed to send request to /.test(raw) || /^Request failed: /.test(raw)) {
      sentence = 'The service could not be reached. Check the internet connection.';
    } else if (/^Tolva API Error: |^API error \(/.test(raw)) {
      sentence = 'The service refused the request.';
    } else if (/^Failed to (write|create|serialize) settings/.test(raw)) {
      sentence = 'The settings could not be saved on disk.';
    } else if (/^Internal state lock poisoned/.test(raw)) {
      sentence = 'Something went wrong inside the program; restarting it should help.';
    } else if (/^Invalid /.test(raw) && hint) {
      sentence = 'This value is not accepted: ' + hint + '.';
    } else if (/(Could not|Couldn't) (resolve host|connect)|Failed to connect|Connection refused|Timeout was reached/i.test(raw)) {
      sentence = 'The server could not be reached. Check the internet connection and try again.';
    } else if (/^(Decode error|Decoding failed|Audio error): /.test(raw)) {
      sentence = 'The file could not be read as audio: it may be damaged, or in a format this program does not read. Try another file.';
    } else if (/^Failed to load (LLM engine|model from)/.test(raw)) {
      sentence = 'The language model could not be loaded: its file may be damaged or incomplete. Delete it in the Models view and download it again.';
    } else if (/^[A-Z][^`{}]*$/.test(raw) && raw.length < 200) {
      // Already a sentence meant for people.
      return { sentence: /[.!?]$/.test(raw) ? raw : raw + '.', detail: '' };
    } else {
      sentence = 'That did not work.';
    }
    return { sentence: sentence, detail: raw };
  }

  // Like explain, but a text with no better words of its own stays exactly as the core wrote
  // it, rather than becoming the generic sentence (or gaining a full stop).
  function words(e) {
    const said = explain(e);
    const unavailable = e instanceof Kelvra.CommandError && e.unavailable;
    if (unavailable || (said.detail !== '' && said.sentence !== 'That did not work.')) return said;
    return { sentence: e && e.message ? e.message : String(e || ''), detail: '' };
  }

  // Fills an error box: the sentence, and beneath it the exact text in a details line.
  function showError(box, detailBox, e, hint) {
    const said = explain(e, hint);
    box.textContent = said.sentence;
    if (detailBox) {
      detailBox.textContent = said.detail;
      detailBox.hidden = !said.detail;
    }
    return said;
  }

  // ---- a key combination recorder ----
  const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'Super', 'OS', 'AltGraph', 'Hyper']);
  function keyName(e) {
    const code = e.code || '';
    if (/^Key[A-Z]$/.test(code)) return code.slice(3);
    if (/^Digit\d$/.test(code)) return code.slice(5);
    if (/^F\d{1,2}$/.test(code)) return code;
    const named = { Space: 'Space', Enter: 'Enter', Tab: 'Tab', Backspace: 'Backspace', Delete: 'Delete',
      Insert: 'Insert', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown', ArrowUp: 'Up',
      ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', Minus: 'Minus', Equal: 'Equal', Comma: 'Comma',
      Period: 'Period', Slash: 'Slash', Backslash: 'Backslash', Semicolon: 'Semicolon', Quote: 'Quote',
      Backquote: 'Backquote', BracketLeft: 'BracketLeft', BracketRight: 'BracketRight' };
    if (named[code]) return named[code];
    if (e.key && e.key.length === 1 && /[a-z0-9]/i.test(e.key)) return e.key.toUpperCase();
    if (e.key === ' ') return 'Space';
    return null;
  }
  // The combination a key press makes, as the core reads it ("Ctrl+Shift+Space"), or null
  // for a press that is not one (a lone letter, a modifier on its own).
  function combination(e) {
    if (MODIFIER_KEYS.has(e.key)) return null;
    const key = keyName(e);
    if (!key) return null;
    const mods = [];
    if (e.ctrlKey) mods.push('Ctrl');
    if (e.altKey) mods.push('Alt');
    if (e.shiftKey) mods.push('Shift');
    if (e.metaKey) mods.push('Super');
    // A global shortcut needs a modifier, except the function keys.
    if (!mods.length && !/^F\d/.test(key)) return null;
    return mods.concat([key]).join('+');
  }

  // A text field that takes the pressed combination instead of typed text. Tab, Enter and
  // Escape on their own keep their usual meaning; onChange gets each new combination.
  function shortcutField(attrs, value, onChange) {
    const input = h('input', Object.assign({ type: 'text', value: value || '', spellcheck: 'false', autocomplete: 'off',
      class: 'shortcut-field', 'aria-description': 'Press the key combination to use' }, attrs));
    input.addEventListener('keydown', function (e) {
      const plain = !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;
      if (plain && (e.key === 'Tab' || e.key === 'Enter' || e.key === 'Escape')) return;
      if (e.shiftKey && e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) return;
      e.preventDefault();
      e.stopPropagation();
      const combo = combination(e);
      if (!combo) return;
      input.value = combo;
      if (onChange) onChange(combo);
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    // Pasted or dropped text is not a key press.
    input.addEventListener('beforeinput', function (e) { e.preventDefault(); });
    return input;
  }

  // ---- a list of records ----
  // columns: [{key, label, kind: 'text'|'textarea'|choices array, placeholder}]. The editor's
  // `value` is the list as JSON text, the form the core stores; a 'change' event on the editor
  // says that it changed (after a row was added, removed, or a cell left).
  function listEditor(attrs, columns, itemLabel, fresh) {
    const root = h('div', Object.assign({ class: 'list-editor', role: 'group' }, attrs));
    const rows = h('ul', { class: 'list-rows' });
    const add = h('button', { type: 'button', 'data-action': 'add-row' }, 'Add ' + itemLabel);
    root.append(rows, add);
    let items = [];
    let disabled = false;
    let raw = null;  // a value set from outside that is not a list

    function changed() {
      raw = null;
      root.dispatchEvent(new Event('change', { bubbles: true }));
    }
    function render() {
      clear(rows);
      items.forEach(function (item, index) {
        const cells = columns.map(function (c) {
          const label = c.label + ' of ' + itemLabel + ' ' + (index + 1);
          let cell;
          if (Array.isArray(c.kind)) {
            cell = h('select', { 'aria-label': label }, c.kind.map(function (o) { return h('option', { value: o[0] }, o[1]); }));
            if (!c.kind.some(function (o) { return o[0] === item[c.key]; })) cell.prepend(h('option', { value: item[c.key] }, item[c.key]));
          } else if (c.kind === 'textarea') {
            cell = h('textarea', { 'aria-label': label, rows: '3' });
          } else {
            cell = h('input', { type: 'text', 'aria-label': label, placeholder: c.placeholder });
          }
          cell.value = item[c.key] === undefined ? '' : String(item[c.key]);
          cell.disabled = disabled;
          cell.dataset.column = c.key;
          cell.addEventListener('change', function (e) {
            e.stopPropagation();
            item[c.key] = cell.value;
            changed();
          });
          return h('label', { class: 'list-cell' }, h('span', { class: 'list-cell-label' }, c.label), cell);
        });
        const remove = h('button', { type: 'button', class: 'danger', 'data-action': 'remove-row', disabled: disabled,
          'aria-label': 'Remove ' + itemLabel + ' ' + (index + 1) }, 'Remove');
        remove.addEventListener('click', function () {
          items.splice(index, 1);
          render();
          changed();
          (rows.querySelector('[data-action=remove-row]') || add).focus();
        });
        rows.append(h('li', { class: 'list-row' }, cells, remove));
      });
      if (!items.length) rows.append(h('li', { class: 'muted list-empty' }, 'None yet.'));
      add.disabled = disabled;
    }
    add.addEventListener('click', function () {
      const item = fresh ? fresh() : {};
      for (const c of columns) item[c.key] = Array.isArray(c.kind) ? c.kind[0][0] : '';
      items.push(item);
      render();
      // The new row's first cell takes the keyboard; the row is saved once it is left filled.
      const cells = rows.querySelectorAll('.list-row:last-child [data-column]');
      if (cells.length) cells[0].focus();
    });
    Object.defineProperty(root, 'value', {
      get: function () {
        if (raw !== null) return raw;
        return JSON.stringify(items.filter(function (item) {
          return columns.some(function (c) { return !Array.isArray(c.kind) && String(item[c.key] || '').trim() !== ''; });
        }));
      },
      set: function (text) {
        let parsed = null;
        try { parsed = JSON.parse(text); } catch (_) { parsed = null; }
        if (Array.isArray(parsed)) {
          raw = null;
          items = parsed.map(function (x) { return Object.assign({}, x); });
          render();
        } else {
          // Not a list: kept as given, so that the core's answer to it is what the user reads.
          raw = String(text);
        }
      },
    });
    Object.defineProperty(root, 'disabled', {
      get: function () { return disabled; },
      set: function (v) { disabled = Boolean(v); render(); },
    });
    render();
    return root;
  }

  function bytes(n) {
    if (n === null || n === undefined || !Number.isFinite(Number(n))) return '';
    const v = Number(n);
    if (v < 1000) return Math.round(v) + ' B';
    if (v < 1e6) return (v / 1e3).toFixed(0) + ' kB';
    if (v < 1e9) return (v / 1e6).toFixed(1) + ' MB';
    return (v / 1e9).toFixed(2) + ' GB';
  }

  // A download's progress for a bar and a line of text; the speed from the bytes seen so far.
  function progressMeter(label) {
    const bar = h('progress', { max: '100', 'aria-label': label });
    const text = h('span', { class: 'progress-text', 'aria-live': 'polite' });
    const box = h('div', { class: 'progress' }, bar, text);
    let start = null;
    let first = 0;
    function update(p) {
      const now = performance.now();
      const done = Number(p.downloaded) || 0;
      if (start === null) { start = now; first = done; }
      const seconds = (now - start) / 1000;
      const speed = seconds > 0.3 ? (done - first) / seconds : null;
      const parts = [];
      if (p.percentage !== null && p.percentage !== undefined && p.total) {
        const pct = Math.max(0, Math.min(100, Number(p.percentage)));
        bar.value = pct;
        bar.dataset.value = String(Math.round(pct));
        parts.push(Math.floor(pct) + ' %', bytes(done) + ' of ' + bytes(p.total));
      } else {
        // No size known: a bar without a value moves to and fro.
        bar.removeAttribute('value');
        bar.dataset.value = '';
        parts.push(bytes(done));
      }
      if (p.status === 'extracting') parts.push('unpacking…');
      else if (p.status === 'complete') parts.push('done');
      else if (speed !== null && speed > 0) parts.push(bytes(speed) + '/s');
      text.textContent = parts.join(' · ');
    }
    return { element: box, update: update, bar: bar };
  }

  window.Forms = Object.freeze({ explain: explain, words: words, showError: showError, combination: combination,
    shortcutField: shortcutField, listEditor: listEditor, bytes: bytes, progressMeter: progressMeter });
})();
