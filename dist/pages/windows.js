// The windows beside the main one, each with a view of its own: the notes editor ("editor"),
// the meeting window ("meeting", the live meeting as the main window's Meetings view shows
// it), the uploader ("uploader", the file transcription view) and the offline transcriber
// ("offline"). A window that opens a transcript shows it in place, and goes back to its own
// view; what belongs to the main window (its Models view) opens there.
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;
  const Views = (window.Views = window.Views || {});

  // A window with one view of its own and the transcript view for what it opens.
  function ownWindow(name) {
    return function (root) {
      const body = h('main', { class: 'view', tabindex: '-1' });
      root.append(body);
      let leave = null;
      function show(view, item) {
        if (leave) leave();
        leave = null;
        clear(body);
        document.body.dataset.view = view;
        leave = Views[view](body, nav, item) || null;
      }
      const home = () => show(name);
      const inMain = (view) => () => api.showMainAt(view).catch(function (e) { console.warn('main window', e); });
      const nav = {
        dashboard: home, meetings: home, files: home, transcript: (item) => show('transcript', item),
        models: inMain('models'), settings: inMain('settings'),
      };
      home();
    };
  }

  // ---- notes editor ----

  function editor(root) {
    const text = h('textarea', { id: 'note-text', class: 'note-text', rows: 18, 'aria-label': 'Note', spellcheck: 'true' });
    const save = h('button', { type: 'button', class: 'primary', 'data-action': 'save-note' }, 'Save');
    const fresh = h('button', { type: 'button', 'data-action': 'new-note' }, 'New note');
    const status = h('span', { class: 'muted', role: 'status', 'data-state': 'note' });
    const list = h('ul', { class: 'note-list', 'aria-label': 'Saved notes' });
    root.append(h('main', { class: 'view notes' }, h('h1', null, 'Notes'),
      text, h('div', { class: 'buttons' }, save, fresh, status),
      h('h2', null, 'Saved notes'), list));
    document.body.dataset.view = 'editor';
    let current = null;  // the id of the note being edited
    let saved = '';
    function load() {
      return api.getHistory().then(function (items) {
        clear(list);
        const notes = (Array.isArray(items) ? items : []).filter(function (i) { return i.type === 'note'; });
        if (!notes.length) list.append(h('li', { class: 'muted', 'data-empty': 'notes' }, 'No saved notes yet.'));
        for (const n of notes) {
          const open = h('button', { type: 'button', class: 'link', 'data-note': n.id }, (n.preview || n.text || '').slice(0, 80) || '(empty)');
          open.addEventListener('click', function () {
            current = n.id;
            saved = n.text || '';
            text.value = saved;
            status.textContent = 'Saved ' + UI.date(n.timestamp);
            text.focus();
          });
          list.append(h('li', null, open, ' ', h('span', { class: 'muted' }, UI.date(n.timestamp))));
        }
      }, function (e) { status.textContent = 'The saved notes could not be read: ' + UI.message(e); });
    }
    function store() {
      const value = text.value;
      if (value.trim() === '') {
        status.textContent = 'An empty note is not saved.';
        return;
      }
      save.setAttribute('aria-disabled', 'true');
      api.saveNote(current, value).then(function (id) {
        current = typeof id === 'string' ? id : current;
        saved = value;
        status.textContent = 'Saved.';
        return load();
      }, function (e) {
        status.textContent = 'The note could not be saved: ' + UI.message(e);
      }).finally(function () { save.removeAttribute('aria-disabled'); });
    }
    save.addEventListener('click', store);
    fresh.addEventListener('click', function () {
      current = null;
      saved = '';
      text.value = '';
      status.textContent = '';
      text.focus();
    });
    // Ctrl+S saves, as in any editor.
    text.addEventListener('keydown', function (e) {
      if ((e.ctrlKey || e.metaKey) && e.key === 's') {
        e.preventDefault();
        store();
      }
    });
    on('history-updated', load);
    text.focus();
    return load();
  }

  // ---- offline transcriber ----

  function offline(root) {
    const paths = { model: '', silero: '', wav: '' };
    const rows = {};
    function fileRow(key, label, pick) {
      const shown = h('span', { class: 'file-name', 'data-file': key }, 'None chosen');
      const choose = h('button', { type: 'button', 'data-action': 'choose-' + key }, 'Choose…');
      choose.addEventListener('click', function () {
        pick().then(function (path) {
          if (typeof path !== 'string' || path === '') return;
          paths[key] = path;
          shown.textContent = path;
          refresh();
        }, function (e) { say('The file dialog could not be opened: ' + UI.message(e)); });
      });
      rows[key] = choose;
      return h('div', { class: 'setting' }, h('div', { class: 'setting-label' }, label), h('div', { class: 'control' }, choose, ' ', shown));
    }
    const load = h('button', { type: 'button', class: 'primary', 'data-action': 'load-offline-model' }, 'Load the model');
    const go = h('button', { type: 'button', class: 'primary', 'data-action': 'transcribe-offline' }, 'Transcribe');
    const status = h('p', { class: 'muted', role: 'status', 'data-state': 'offline' });
    const error = h('p', { class: 'error', role: 'alert', 'data-state': 'offline-error' });
    const detail = h('p', { class: 'field-detail', 'data-state': 'offline-error-detail', hidden: true });
    const result = h('pre', { class: 'offline-result', 'data-state': 'offline-result', tabindex: '0' });
    let loaded = false;
    let busy = false;
    // A sentence, and beneath it the core's own text when the sentence words it differently.
    function say(text, raw) {
      error.textContent = text;
      detail.textContent = raw || '';
      detail.hidden = !raw;
    }
    function failed(what, e) {
      const said = Forms.words(e);
      say(what + ' ' + said.sentence, said.detail);
    }
    function refresh() {
      load.setAttribute('aria-disabled', paths.model && !busy ? 'false' : 'true');
      go.setAttribute('aria-disabled', loaded && paths.wav && !busy ? 'false' : 'true');
    }
    root.append(h('main', { class: 'view offline' }, h('h1', null, 'Offline transcriber'),
      h('p', { class: 'hint' }, 'Transcribes a WAV file with an offline model, without the live recogniser.'),
      fileRow('model', 'Offline model (.data)', api.pickModelFile),
      fileRow('silero', 'Voice activity model (.onnx, optional)', api.pickSileroFile),
      h('div', { class: 'buttons' }, load),
      fileRow('wav', 'Audio file (.wav)', api.pickWavFile),
      h('div', { class: 'buttons' }, go), status, error, detail, result));
    document.body.dataset.view = 'offline';
    load.addEventListener('click', function () {
      if (!paths.model || busy) return;
      busy = true;
      say('');
      status.textContent = 'Loading the model…';
      refresh();
      api.loadOfflineModel(paths.model, paths.silero).then(function (text) {
        loaded = true;
        status.textContent = typeof text === 'string' ? text : 'Model loaded';
      }, function (e) {
        status.textContent = '';
        failed('The model could not be loaded.', e);
      }).finally(function () { busy = false; refresh(); });
    });
    go.addEventListener('click', function () {
      if (!loaded || !paths.wav || busy) return;
      busy = true;
      say('');
      result.textContent = '';
      status.textContent = 'Transcribing…';
      refresh();
      api.transcribeWavOffline(paths.wav, paths.silero).then(function (r) {
        status.textContent = 'Done.';
        result.textContent = r && typeof r.text === 'string' ? r.text : '';
      }, function (e) {
        status.textContent = '';
        failed('The file could not be transcribed.', e);
      }).finally(function () { busy = false; refresh(); });
    });
    refresh();
    rows.model.focus();
  }

  Views.editor = editor;
  Views.offline = offline;
  Views.meetingWindow = ownWindow('meetings');
  Views.uploader = ownWindow('files');
})();
