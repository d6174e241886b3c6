// The toolbar pill: the dictation state, the button that toggles dictation, and the two
// entries that open the dashboard and the settings. It fills its 420 x 48 window. The window
// never takes the focus (dictation types into the program that has it); the pill is dragged
// by its background. While dictating it shows the last words of the live text
// ("transcript-update") and whether speech is heard ("vad-state"); a meeting or live
// subtitles that run show as such. The global shortcut toggles dictation from the keyboard,
// and the pill follows the events it causes.
(function () {
  'use strict';
  const { h } = UI;
  const { api, on } = Kelvra;

  const STATE_TEXT = { idle: 'Ready', loading: 'Starting…', listening: 'Listening' };

  // Shows the end of a text that may be longer than its box: whole words from the end, with
  // an ellipsis in front of what was left out.
  function fitTail(node, text) {
    const words = String(text).trim().split(/\s+/);
    node.textContent = words.join(' ');
    let first = 0;
    while (first < words.length - 1 && node.scrollWidth > node.clientWidth + 1) {
      first += 1;
      node.textContent = '…' + words.slice(first).join(' ');
    }
  }

  function mount(root) {
    document.documentElement.classList.add('overlay', 'pill-page');
    const dot = h('span', { class: 'dot', 'aria-hidden': 'true' });
    const state = h('span', { class: 'state', role: 'status', 'aria-live': 'polite' }, STATE_TEXT.idle);
    const toggle = h('button', { type: 'button', class: 'toggle', 'data-action': 'toggle-dictation' }, 'Dictate');
    // Hands-free listening: dictation starts when the start phrase is heard.
    // The state dot is the switch: the pill has no room for another word.
    const handsFree = h('button', { type: 'button', class: 'hands-free', 'data-action': 'toggle-always-on',
      'aria-pressed': 'false', 'aria-label': 'Hands-free listening', title: 'Hands-free: listen for the start phrase' }, dot);
    const dashboard = h('button', { type: 'button', 'data-action': 'open-main', title: 'Open the dashboard' }, 'Dashboard');
    const settings = h('button', { type: 'button', 'data-action': 'open-settings', title: 'Open the settings' }, 'Settings');
    // The live text is not announced word by word; the state line says what is going on.
    const live = h('span', { class: 'live', 'aria-hidden': 'true', hidden: true });
    const pill = h('div', { class: 'pill', role: 'toolbar', 'aria-label': 'Dictation', dataset: { state: 'idle' } },
      handsFree, state, live, toggle, dashboard, settings);
    root.appendChild(pill);

    let current = 'idle';
    let note = null;
    const HANDS_FREE_TEXT = 'Hands-free: say the start phrase';
    const WAITING_TEXT = 'Listening for the start phrase';
    let alwaysOn = 'disabled';
    function show(next) {
      current = next;
      pill.dataset.state = next;
      // A stop phrase pauses typing while the recording runs: the pill says it waits for the
      // start phrase rather than the same word it shows while the words are typed.
      const waiting = next === 'listening' && alwaysOn === 'listening';
      if (waiting) pill.dataset.waiting = 'true';
      else delete pill.dataset.waiting;
      state.textContent = note || (waiting ? WAITING_TEXT : STATE_TEXT[next]);
      if (note) state.dataset.note = 'true';
      else delete state.dataset.note;
      state.title = note || '';
      toggle.textContent = next === 'idle' ? 'Dictate' : 'Stop';
      toggle.setAttribute('aria-pressed', next === 'idle' ? 'false' : 'true');
      toggle.setAttribute('aria-label', next === 'idle' ? 'Start dictation' : 'Stop dictation');
      setLive(next === 'listening' ? liveText : '');
      if (next === 'idle') delete pill.dataset.voice;
      if (next === 'idle' && !note && modes.length) state.textContent = modes[modes.length - 1];
      if (next === 'idle' && !note && !modes.length && alwaysOn === 'listening') state.textContent = HANDS_FREE_TEXT;
    }
    function showAlwaysOn(value) {
      alwaysOn = typeof value === 'string' ? value : 'disabled';
      handsFree.setAttribute('aria-pressed', alwaysOn === 'disabled' ? 'false' : 'true');
      pill.dataset.alwaysOn = alwaysOn;
      show(current);
    }
    let liveText = '';
    // The recogniser marks endpoints and the like in its text ("<ENDPOINT>"): never shown.
    function plain(text) {
      return String(text || '').replace(/<[A-Z][A-Z_]*>/g, ' ').replace(/\s+/g, ' ').trim();
    }
    function setLive(text) {
      liveText = plain(text);
      const showing = liveText !== '' && current === 'listening' && !note;
      live.hidden = !showing;
      state.classList.toggle('behind-live', showing);
      if (showing) fitTail(live, liveText);
      else live.textContent = '';
    }
    // Meetings and live subtitles, newest last, shown while dictation is idle.
    let modes = [];
    function mode(text, on) {
      // A message about the last attempt (say, that subtitles were running) is stale now.
      note = null;
      modes = modes.filter(function (m) { return m !== text; });
      if (on) modes.push(text);
      pill.dataset.mode = modes.length ? (modes[modes.length - 1] === 'Meeting on' ? 'meeting' : 'subtitles') : '';
      show(current);
    }
    function say(text) {
      note = text;
      show(current);
    }

    // "typing-toggled" comes first when dictation starts or stops; "dictation-toggle" true
    // once the recording runs, false when it stops or could not start.
    on('typing-toggled', function (typing) {
      note = null;
      show(typing === true ? (current === 'listening' ? 'listening' : 'loading') : 'idle');
    });
    on('dictation-toggle', function (active) {
      note = null;
      show(active === true ? 'listening' : 'idle');
    });
    on('transcript-update', function (text) {
      if (typeof text === 'string' && current === 'listening') setLive(text);
    });
    on('vad-state', function (speech) {
      if (current !== 'idle') pill.dataset.voice = speech === true ? 'speech' : 'silence';
    });
    on('meeting-recording-state', function (active) { mode('Meeting on', active === true); });
    on('subtitles-toggle', function (active) { mode('Subtitles on', active === true); });
    on('model-loading-state', function (p) {
      if (p && typeof p.loading === 'boolean') note = null;
      if (p && p.loading === true && current === 'idle') show('loading');
      else if (p && p.loading === false && current === 'loading') show('idle');
      else show(current);
    });

    api.getDictationState().then(function (typing) {
      if (current === 'idle' && typing === true) show('listening');
    }, function () { /* no state query yet: the events tell */ });

    on('always-on-state-changed', showAlwaysOn);
    api.getAlwaysOnState().then(showAlwaysOn, function () { /* the events tell */ });
    handsFree.addEventListener('click', function () {
      handsFree.disabled = true;
      api.toggleAlwaysOnDictation().then(function () {
        note = null;
        return api.getAlwaysOnState().then(showAlwaysOn);
      }, function (e) {
        say(e.unavailable ? 'Hands-free listening is not available in this version' : e.message);
      }).finally(function () {
        handsFree.disabled = false;
      });
    });

    toggle.addEventListener('click', function () {
      toggle.disabled = true;
      api.toggleDictation().then(function () {
        note = null;
        show(current);
      }, function (e) {
        say(e.unavailable ? 'Dictation is not available in this version' : e.message);
      }).finally(function () {
        toggle.disabled = false;
      });
    });
    dashboard.addEventListener('click', function () {
      api.ensureWindowExists('main').catch(function (e) { say(UI.message(e)); });
    });
    settings.addEventListener('click', function () {
      api.showMainAt('settings').catch(function (e) {
        if (!e.unavailable) return say(e.message);
        // Without the view command, open the dashboard; its own tab leads to the settings.
        return api.ensureWindowExists('main').catch(function (e2) { say(UI.message(e2)); });
      });
    });
    // Held down on the pill itself (not on a button), the window follows the pointer.
    pill.addEventListener('mousedown', function (e) {
      if (e.button !== 0 || e.target.closest('button')) return;
      e.preventDefault();
      if (window.kelvra && window.kelvra.window) window.kelvra.window.startDrag();
    });
  }

  (window.Views = window.Views || {}).toolbar = mount;
})();
