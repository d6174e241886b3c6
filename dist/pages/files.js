// Transcribing a file: the file is chosen in the open dialog or dropped on the window, its
// channels are checked (a stereo file, such as a recorded call with one party per channel,
// can be transcribed one channel at a time), and a bar follows the progress the core
// reports. The finished transcript opens in the transcript view and is kept in the history.
//
// A run cannot be cancelled: the core has no command for it. Its state is kept for the life
// of the page, so that leaving the view and coming back shows the run where it is.
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;

  const STATUS = {
    'Processing Audio...': 'Transcribing…',
    'Processing Channel 1 (Left)...': 'Transcribing the left channel (1 of 2)…',
    'Processing Channel 2 (Right)...': 'Transcribing the right channel (2 of 2)…',
  };

  const run = {
    phase: 'empty', // empty | checking | ready | decoding | running | done | failed
    path: '',
    channels: 0,
    separate: false,
    progress: 0, // 0..1
    status: '',
    error: '',
    // The core's own text beneath the error, when the error words it for people.
    detail: '',
    item: null, // the finished history item
  };
  const watchers = new Set();
  function changed() {
    for (const w of watchers) w();
  }
  function busy() {
    return run.phase === 'decoding' || run.phase === 'running';
  }

  function fileName(path) {
    const parts = String(path).split('/');
    return parts[parts.length - 1] || path;
  }

  // A chosen or dropped path: its channels decide whether separate channels are offered.
  function choose(path) {
    if (busy()) return;
    run.path = path;
    run.channels = 0;
    run.separate = false;
    run.error = '';
    run.detail = '';
    run.item = null;
    run.progress = 0;
    run.status = '';
    run.phase = 'checking';
    changed();
    api.checkFileChannels(path).then(function (channels) {
      if (run.path !== path || run.phase !== 'checking') return;
      run.channels = Number(channels) || 1;
      run.phase = 'ready';
      changed();
    }, function (e) {
      if (run.path !== path || run.phase !== 'checking') return;
      run.phase = 'failed';
      run.error = e.unavailable ? 'Transcribing files is not available in this version.'
        : 'This file cannot be read as audio: it may be damaged, or in a format this program does not read. Try another file.';
      run.detail = e.unavailable ? '' : UI.message(e);
      changed();
    });
  }

  function transcribe() {
    if (run.phase !== 'ready') return;
    run.phase = 'decoding';
    run.progress = 0;
    run.status = 'Reading the file…';
    run.error = '';
    run.detail = '';
    changed();
    const separate = run.channels === 2 && run.separate;
    api.transcribeFile(run.path, separate).then(function () {
      if (run.phase === 'decoding') {
        run.phase = 'running';
        changed();
      }
    }, function (e) {
      if (!busy()) return;
      run.phase = 'failed';
      const said = Forms.words(e);
      run.error = e.unavailable ? 'Transcribing files is not available in this version.'
        : 'The file could not be transcribed. ' + said.sentence;
      run.detail = e.unavailable ? '' : said.detail;
      changed();
    });
  }

  function follow() {
    // A file dropped on any view must not replace the page with the file.
    for (const type of ['dragover', 'drop']) {
      document.addEventListener(type, function (e) {
        if (isFileDrag(e)) e.preventDefault();
      });
    }
    // A file dropped on the window: the window hands over its local path.
    on('file-dropped', function (path) {
      if (typeof path === 'string' && path !== '' && !busy()) choose(path);
    });
    // The events go to every window; they count only while this page's run is under way.
    on('file-transcription-status', function (text) {
      if (!busy()) return;
      run.phase = 'running';
      run.status = STATUS[text] || String(text || '');
      changed();
    });
    on('file-transcription-progress', function (value) {
      if (!busy()) return;
      const f = Number(value);
      if (!Number.isFinite(f)) return;
      run.phase = 'running';
      run.progress = Math.min(1, Math.max(run.progress, f));
      changed();
    });
    on('file-transcription-error', function (text) {
      if (!busy()) return;
      run.phase = 'failed';
      const said = Forms.words({ message: String(text || 'unknown error') });
      run.error = 'The transcription failed. ' + said.sentence;
      run.detail = said.detail;
      changed();
    });
    on('file-transcription-complete', function (id) {
      if (!busy()) return;
      run.progress = 1;
      run.status = 'Done';
      api.getHistory().then(function (items) {
        const item = (Array.isArray(items) ? items : []).find(function (i) { return i.id === id; });
        run.phase = 'done';
        run.item = item || null;
        if (!item) run.error = 'The transcript was saved, but it could not be found in the history.';
        changed();
      }, function (e) {
        run.phase = 'done';
        run.error = 'The transcript was saved, but the history could not be read: ' + UI.message(e);
        run.detail = '';
        changed();
      });
    });
  }

  // The path of a file dropped from a file manager: WebKitGTK hands over its address as a
  // file: URI in the drop's list of addresses. null when the drop holds none.
  function droppedPath(data) {
    if (!data) return null;
    const lists = [data.getData('text/uri-list'), data.getData('text/plain')];
    for (const list of lists) {
      for (const raw of String(list || '').split(/\r?\n/)) {
        const line = raw.trim();
        if (line === '' || line.startsWith('#')) continue;
        if (line.startsWith('file://')) {
          try {
            const url = new URL(line);
            if (url.host === '' || url.host === 'localhost') return decodeURIComponent(url.pathname);
          } catch (_) { /* not an address */ }
        } else if (line.startsWith('/')) {
          return line;
        }
      }
    }
    return null;
  }

  function isFileDrag(e) {
    const types = e.dataTransfer ? Array.from(e.dataTransfer.types || []) : [];
    return types.includes('Files') || types.includes('text/uri-list');
  }

  // The same view in a window of its own (not offered in that window), and the offline
  // transcriber, which has only a window.
  function windowButtons() {
    const row = h('div', { class: 'buttons' });
    function opener(action, label, text) {
      const b = h('button', { type: 'button', 'data-action': action }, text);
      b.addEventListener('click', function () {
        api.ensureWindowExists(label).catch(function (e) {
          run.error = 'The window could not be opened: ' + UI.message(e);
          run.detail = '';
          changed();
        });
      });
      row.append(b);
    }
    if (Kelvra.label !== 'uploader') opener('open-uploader', 'uploader', 'Open in a window of its own');
    opener('open-offline', 'offline', 'Offline transcriber…');
    return row;
  }

  function mount(container, nav) {
    const pick = h('button', { type: 'button', 'data-action': 'choose-file' }, 'Choose file…');
    const zone = h('div', { class: 'drop-zone', 'data-state': 'drop-zone' },
      h('p', null, 'Drop an audio file here, or'), pick,
      h('p', { class: 'muted' }, 'WAV, MP3, Ogg, Opus, FLAC and M4A files can be chosen or dropped here.'));
    const name = h('span', { class: 'file-name' });
    const kind = h('span', { class: 'muted file-kind' });
    const separate = h('input', { type: 'checkbox', id: 'files-separate', 'data-key': 'separate-channels' });
    const separateRow = h('label', { class: 'separate-channels', for: 'files-separate' }, separate,
      ' Transcribe the two channels one at a time (for a call recorded with one person on each channel)');
    const go = h('button', { type: 'button', class: 'primary', 'data-action': 'transcribe' }, 'Transcribe');
    const chosen = h('div', { class: 'file-chosen' }, h('div', null, name, ' ', kind), separateRow, h('div', { class: 'buttons' }, go));
    const bar = h('progress', { class: 'file-progress-bar', max: '1', 'aria-label': 'Transcription progress' });
    const percent = h('span', { class: 'file-percent' });
    const status = h('span', { class: 'file-status', role: 'status' });
    const progress = h('div', { class: 'file-progress' }, h('div', { class: 'bar-row' }, bar, percent), status,
      h('p', { class: 'muted' }, 'A transcription runs to its end; you can use the other views meanwhile.'));
    const error = h('p', { class: 'error', role: 'alert', 'data-state': 'file-error' });
    const errorDetail = h('p', { class: 'field-detail', 'data-state': 'file-error-detail' });
    const open = h('button', { type: 'button', class: 'primary', 'data-action': 'open-result' }, 'Open the transcript');
    const result = h('div', { class: 'file-result' }, h('span', null, 'The transcript is ready and saved in the history. '), open);
    const windows = windowButtons();
    container.append(h('h1', null, 'Transcribe a file'), zone, chosen, progress, result, error, errorDetail, windows);

    pick.addEventListener('click', function () {
      if (busy()) return;
      api.pickAudioFile().then(function (path) {
        if (typeof path === 'string' && path !== '') choose(path);
      }, function (e) {
        run.error = 'The file dialog could not be opened: ' + UI.message(e);
        run.detail = '';
        changed();
      });
    });
    separate.addEventListener('change', function () {
      run.separate = separate.checked;
    });
    go.addEventListener('click', transcribe);
    open.addEventListener('click', function () {
      if (run.item) nav.transcript(run.item);
    });

    function onDragOver(e) {
      if (!isFileDrag(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = busy() ? 'none' : 'copy';
      zone.classList.add('over');
    }
    function onDragLeave(e) {
      if (!e.relatedTarget || !container.contains(e.relatedTarget)) zone.classList.remove('over');
    }
    function onDrop(e) {
      if (!isFileDrag(e)) return;
      // A file dropped anywhere on the window must not replace the page.
      e.preventDefault();
      zone.classList.remove('over');
      if (busy()) return;
      const path = droppedPath(e.dataTransfer);
      if (path) return choose(path);
      run.error = 'The window was not told where the dropped file is. Choose it with “Choose file…” instead.';
      run.detail = '';
      changed();
    }
    document.addEventListener('dragover', onDragOver);
    document.addEventListener('dragleave', onDragLeave);
    document.addEventListener('drop', onDrop);

    let shownItem = null;
    function render() {
      const p = run.phase;
      container.dataset.state = p;
      zone.setAttribute('aria-disabled', busy() ? 'true' : 'false');
      pick.setAttribute('aria-disabled', busy() ? 'true' : 'false');
      chosen.hidden = !(p === 'checking' || p === 'ready');
      name.textContent = run.path ? fileName(run.path) : '';
      name.title = run.path;
      kind.textContent = p === 'checking' ? '(checking…)'
        : run.channels === 1 ? '(mono)' : run.channels === 2 ? '(stereo, 2 channels)' : run.channels > 2 ? '(' + run.channels + ' channels, mixed into one)' : '';
      separateRow.hidden = !(p === 'ready' && run.channels === 2);
      separate.checked = run.separate;
      go.setAttribute('aria-disabled', p === 'ready' ? 'false' : 'true');
      progress.hidden = !busy();
      if (p === 'decoding') {
        bar.removeAttribute('value'); // indeterminate while the file is read
        percent.textContent = '';
      } else {
        bar.value = run.progress;
        percent.textContent = Math.floor(run.progress * 100) + ' %';
      }
      status.textContent = run.status;
      result.hidden = !(p === 'done' && run.item);
      error.textContent = run.error;
      error.hidden = run.error === '';
      errorDetail.textContent = run.detail;
      errorDetail.hidden = run.detail === '' || error.hidden;
    }
    let lastPhase = run.phase;
    function onChange() {
      render();
      // Once a chosen file has been checked, Enter goes on to the transcription.
      if (run.phase === 'ready' && lastPhase !== 'ready' &&
          (document.activeElement === pick || document.activeElement === document.body)) go.focus();
      lastPhase = run.phase;
      // The finished run opens its transcript once, when it ends while the view is shown.
      if (run.phase === 'done' && run.item && shownItem !== run.item) {
        shownItem = run.item;
        nav.transcript(run.item);
      }
    }
    watchers.add(onChange);
    shownItem = run.item;
    render();
    (run.phase === 'ready' ? go : pick).focus();
    return function () {
      watchers.delete(onChange);
      document.removeEventListener('dragover', onDragOver);
      document.removeEventListener('dragleave', onDragLeave);
      document.removeEventListener('drop', onDrop);
    };
  }

  if (Kelvra.connected && (Kelvra.label === 'main' || Kelvra.label === 'uploader')) follow();
  (window.Views = window.Views || {}).files = mount;
})();
