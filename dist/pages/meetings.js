// Meetings: start and stop a meeting recording, its running time, and the live transcript of
// both sides as the recognisers send it: "You" for the microphone, "Other side" for what the
// computer plays (the other people on a call). In mixed mode one recogniser hears both sides
// together: its lines are "Both sides", never "You" (the speakers are told apart only when
// the meeting is saved). Words still being recognised are shown apart from the final lines.
// Once the stopped meeting is saved, its transcript opens.
//
// The meeting itself lives in the core; this page follows it through the events. Its state is
// kept for the life of the page (not of the view), so that a meeting started from the tray or
// the shortcut, or one that runs while another view is open, shows when the view opens.
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;

  const SIDES = { you: 'You', them: 'Other side', both: 'Both sides' };
  const HINTS = {
    apart: 'What you say into the microphone appears as “You”, what the computer plays (the others on a call) as “Other side”. ' +
      'When you stop, the meeting is saved to the history with its recording.',
    mixed: 'Both sides of the call are recognised together and appear as “Both sides”; the speakers are told apart when the meeting is saved. ' +
      'When you stop, the meeting is saved to the history with its recording.',
  };
  // How long the page waits for the core to say the meeting runs after the toggle answered;
  // a toggle that found another one running answers without a word.
  const START_SILENCE_MS = 4000;

  const meeting = {
    phase: 'idle', // idle | preparing | starting | recording | stopping
    startedAt: 0, // Date.now() when the recording began; 0 when the page does not know
    lines: [], // final lines: { side, text }
    partial: { you: '', them: '', both: '' },
    mixed: false, // the local stream hears both sides mixed (the session said so at its start)
    error: '',
    microphone: '', // what the core last said of the microphone during this meeting
    before: null, // ids of the meetings in the history when this one began (null: not read)
    finished: null, // after a stop: { item } or { none: true }; taken by the view that opens it
    speakerNote: false, // a saved meeting had no speaker labels: the view says how to get them
    speakersExplained: false, // looked into once per run
  };
  // Whether the transcription session last started is mixed: a meeting's session starts just
  // before the meeting says it records.
  let sessionMixed = false;
  const watchers = new Set();
  function changed(what) {
    for (const w of watchers) w(what);
  }
  function setPhase(phase) {
    meeting.phase = phase;
    changed('phase');
  }

  function meetingIds(items) {
    return new Set((Array.isArray(items) ? items : []).filter(function (i) { return i.type === 'meeting'; })
      .map(function (i) { return i.id; }));
  }

  // The meeting the stop stored: a meeting item that was not in the history when it began
  // (or, when that was not read, one stored since it began), the newest of them.
  function findFinished() {
    const before = meeting.before;
    const since = meeting.startedAt;
    return api.getHistory().then(function (items) {
      const fresh = (Array.isArray(items) ? items : []).filter(function (i) {
        if (i.type !== 'meeting') return false;
        if (before) return !before.has(i.id);
        const t = Date.parse(i.timestamp);
        return since > 0 && !Number.isNaN(t) && t >= since - 5000;
      });
      fresh.sort(function (a, b) { return (Date.parse(b.timestamp) || 0) - (Date.parse(a.timestamp) || 0); });
      meeting.finished = fresh.length ? { item: fresh[0] } : { none: true };
      if (fresh.length) return noteMissingSpeakers(fresh[0]);
    }, function (e) {
      meeting.finished = { none: true, error: 'The saved meeting could not be looked up: ' + UI.message(e) };
    }).then(function () { changed('finished'); });
  }

  // A meeting saved without speaker labels: said once per run, with how to get them.
  function noteMissingSpeakers(item) {
    if (meeting.speakersExplained) return null;
    return api.getTranscriptData(item.id).then(function (data) {
      if (data && data.has_diarization) return;
      meeting.speakersExplained = true;
      meeting.speakerNote = true;
    }, function () { /* the transcript view says what it can */ });
  }

  function began() {
    meeting.startedAt = Date.now();
    meeting.lines = [];
    meeting.partial = { you: '', them: '', both: '' };
    meeting.mixed = sessionMixed;
    meeting.error = '';
    meeting.microphone = '';
    meeting.finished = null;
    meeting.before = null;
    api.getHistory().then(function (items) {
      if (meeting.phase === 'recording') meeting.before = meetingIds(items);
    }, function () { /* looked up by time instead */ });
    setPhase('recording');
  }

  function follow() {
    on('meeting-recording-state', function (active) {
      if (active === true) {
        if (meeting.phase !== 'recording') began();
        return;
      }
      const was = meeting.phase;
      if (was === 'idle') return;
      if (was === 'starting' || was === 'preparing') {
        // The core shows the reason in its notification; the page can only say that it failed.
        meeting.error = 'The meeting did not start. The notification in the corner of the screen says why.';
        setPhase('idle');
        return;
      }
      setPhase('idle');
      findFinished();
    });
    on('meeting-recording-stopping', function (stopping) {
      if (stopping === true && meeting.phase !== 'stopping') setPhase('stopping');
    });
    // The side a stream's words are shown under: the local stream is the microphone, or both
    // sides in a mixed session.
    function sideOf(stream) {
      if (stream === 'remote') return 'them';
      return meeting.mixed ? 'both' : 'you';
    }
    function final(stream) {
      return function (segment) {
        const side = sideOf(stream);
        const text = segment && typeof segment.text === 'string' ? segment.text.trim() : '';
        meeting.partial[side] = '';
        if (text !== '') meeting.lines.push({ side: side, text: text });
        changed('lines');
      };
    }
    function partial(stream) {
      return function (text) {
        const side = sideOf(stream);
        meeting.partial[side] = typeof text === 'string' ? text.trim() : '';
        changed('lines');
      };
    }
    // The microphone lost, suspended, back or moved: the meeting goes on, and says so.
    on('microphone-state', function (p) {
      if (!p || typeof p.message !== 'string') return;
      meeting.microphone = p.message;
      changed('microphone');
    });
    on('recording-session-started', function (session) {
      sessionMixed = !!session && session.mixed === true;
    });
    on('meeting-local-transcript', final('local'));
    on('meeting-remote-transcript', final('remote'));
    on('meeting-local-partial', partial('local'));
    on('meeting-remote-partial', partial('remote'));

    // A meeting that already ran when the page loaded (the page was reloaded during it).
    api.isMeetingModeActive().then(function (active) {
      if (active !== true || meeting.phase !== 'idle') return;
      // The session's start went by unseen: a meeting can only run mixed with the setting on,
      // and its lines are then never put under "You".
      const mixed = api.getAllSettings().then(function (s) { return !!s && s.mixModeEnabled !== false; },
        function () { return true; });
      return Promise.all([api.getMeetingTranscripts(), mixed]).then(function ([t, isMixed]) {
        if (meeting.phase !== 'idle') return;
        meeting.mixed = isMixed;
        const lines = [];
        for (const [side, list] of [[sideOf('local'), t && t.local_segments], ['them', t && t.remote_segments]]) {
          for (const s of Array.isArray(list) ? list : []) {
            const text = typeof s.text === 'string' ? s.text.trim() : '';
            if (text !== '') lines.push({ side: side, text: text, start: Number(s.start_time) || 0 });
          }
        }
        lines.sort(function (a, b) { return a.start - b.start; });
        meeting.lines = lines;
        meeting.startedAt = 0;
        setPhase('recording');
      });
    }).catch(function () { /* no state query yet: the events tell */ });
  }

  function start() {
    if (meeting.phase !== 'idle') return;
    meeting.error = '';
    meeting.finished = null;
    setPhase('preparing');
    // The speech model is loaded first, so that the recording starts at once and a missing
    // model is said in words here rather than only in the notification.
    api.prepareMeetingMode().catch(function (e) {
      if (!e.unavailable) throw e;
    }).then(function () {
      if (meeting.phase !== 'preparing') return;
      setPhase('starting');
      return api.toggleMeetingRecording().then(function () {
        setTimeout(function () {
          if (meeting.phase !== 'starting') return;
          meeting.error = 'The meeting did not start: a start or stop was still under way. Try again.';
          setPhase('idle');
        }, START_SILENCE_MS);
      });
    }).catch(function (e) {
      meeting.error = e.unavailable ? 'Meetings are not available in this version.' : 'The meeting did not start: ' + UI.message(e);
      setPhase('idle');
    });
  }

  function stop() {
    if (meeting.phase !== 'recording') return;
    setPhase('stopping');
    api.toggleMeetingRecording().catch(function (e) {
      meeting.error = 'The meeting could not be stopped: ' + UI.message(e);
      setPhase('recording');
    });
  }

  const STATUS = {
    idle: 'Not recording',
    preparing: 'Loading the speech model…',
    starting: 'Starting…',
    recording: 'Recording',
    stopping: 'Saving the meeting…',
  };

  // Live subtitles: what the other side says, in a bar of its own, with or without a meeting.
  // The button follows the subtitles however they were started (the tray, say).
  function subtitlesToggle() {
    const button = h('button', { type: 'button', 'data-action': 'subtitles-toggle', 'aria-pressed': 'false' }, 'Start subtitles');
    const error = h('p', { class: 'error', role: 'alert', 'data-state': 'subtitles-error', hidden: true });
    // What the button does follows the subtitles' own "subtitles-toggle" announcements, which
    // come as soon as they run or stop, before the command's answer.
    let active = false;
    function show(on) {
      active = on === true;
      button.textContent = active ? 'Stop subtitles' : 'Start subtitles';
      button.setAttribute('aria-pressed', active ? 'true' : 'false');
    }
    button.addEventListener('click', function () {
      error.hidden = true;
      const wanted = !active;
      (wanted ? api.startSubtitles() : api.stopSubtitles()).then(function () { show(wanted); }, function (e) {
        error.textContent = UI.message(e);
        error.hidden = false;
      });
    });
    const stop = on('subtitles-toggle', show);
    api.isSubtitlesActive().then(show, function () { /* the toggle events tell */ });
    return { element: h('div', null, h('div', { class: 'buttons' }, button), error), stop: stop };
  }

  function mount(container, nav) {
    const dot = h('span', { class: 'rec-dot', 'aria-hidden': 'true' });
    const timer = h('span', { class: 'meeting-timer', role: 'timer', 'aria-label': 'Recording time' }, '0:00');
    const status = h('span', { class: 'meeting-status', role: 'status' });
    // Never disabled while busy: a disabled button loses the keyboard focus.
    const toggle = h('button', { type: 'button', class: 'primary', 'data-action': 'meeting-toggle' });
    const bar = h('div', { class: 'meeting-bar' }, dot, timer, status, h('span', { class: 'spacer' }), toggle);
    const error = h('p', { class: 'error', role: 'alert', 'data-state': 'meeting-error' });
    const note = h('p', { class: 'notice', 'data-state': 'meeting-note' });
    const microphone = h('p', { class: 'notice', role: 'status', 'data-state': 'meeting-microphone', hidden: true });
    const speakers = h('p', { class: 'notice', 'data-state': 'speaker-labels-note', hidden: true },
      'Your meetings are saved without speaker labels: telling the speakers apart needs the diarization model. ',
      h('button', { type: 'button', 'data-action': 'open-models', onclick: function () { nav.models(); } }, 'Install it in the Models view'));
    const lines = h('div', { class: 'live-lines' });
    const live = h('section', { class: 'live-transcript', 'aria-label': 'Live transcript', 'aria-live': 'polite' }, lines);
    const hint = h('p', { class: 'muted meeting-hint' });
    const subtitles = subtitlesToggle();
    container.append(h('h1', null, 'Meeting'), bar, error, microphone, note, speakers, live, hint, subtitles.element);

    toggle.addEventListener('click', function () {
      if (meeting.phase === 'idle') start();
      else if (meeting.phase === 'recording') stop();
    });

    function tick() {
      timer.textContent = meeting.phase === 'recording' || meeting.phase === 'stopping'
        ? (meeting.startedAt > 0 ? UI.clock((Date.now() - meeting.startedAt) / 1000) : '–:––')
        : '0:00';
    }
    const clock = setInterval(tick, 1000);

    function renderPhase() {
      const phase = meeting.phase;
      bar.dataset.state = phase;
      status.textContent = STATUS[phase];
      const busy = phase === 'preparing' || phase === 'starting' || phase === 'stopping';
      toggle.textContent = phase === 'recording' || phase === 'stopping' ? 'Stop meeting' : 'Start meeting';
      toggle.classList.toggle('stop', phase === 'recording' || phase === 'stopping');
      toggle.setAttribute('aria-disabled', busy ? 'true' : 'false');
      toggle.setAttribute('aria-pressed', phase === 'recording' || phase === 'stopping' ? 'true' : 'false');
      error.textContent = meeting.error;
      error.hidden = meeting.error === '';
      microphone.textContent = meeting.microphone;
      microphone.hidden = meeting.microphone === '' || phase === 'idle';
      tick();
    }

    function renderLines() {
      const atEnd = live.scrollTop + live.clientHeight >= live.scrollHeight - 8;
      clear(lines);
      for (const l of meeting.lines) {
        lines.append(h('div', { class: 'live-line', dataset: { side: l.side } },
          h('span', { class: 'who' }, SIDES[l.side]), h('span', { class: 'text' }, l.text)));
      }
      for (const side of ['you', 'both', 'them']) {
        if (meeting.partial[side] === '') continue;
        lines.append(h('div', { class: 'live-line partial', dataset: { side: side }, 'aria-label': SIDES[side] + ', still speaking' },
          h('span', { class: 'who' }, SIDES[side]), h('span', { class: 'text' }, meeting.partial[side])));
      }
      hint.textContent = meeting.mixed ? HINTS.mixed : HINTS.apart;
      const empty = meeting.lines.length === 0 && meeting.partial.you === '' && meeting.partial.them === '' &&
        meeting.partial.both === '';
      live.dataset.empty = empty ? 'true' : 'false';
      if (empty) {
        lines.append(h('p', { class: 'muted live-empty' }, meeting.phase === 'recording'
          ? 'Listening… the transcript appears here as people speak.'
          : 'The live transcript of a meeting appears here.'));
      }
      if (atEnd) live.scrollTop = live.scrollHeight;
    }

    // A meeting that ends while this view is open opens in the transcript view; one that
    // ended meanwhile is offered; one that was not kept says so.
    function renderFinished(opening) {
      const done = meeting.finished;
      clear(note);
      note.hidden = true;
      if (!done) return;
      if (done.item && opening) {
        meeting.finished = null;
        nav.transcript(done.item);
        return;
      }
      if (done.item) {
        note.append('The last meeting was saved. ', h('button', { type: 'button', 'data-action': 'open-meeting', onclick: function () {
          meeting.finished = null;
          nav.transcript(done.item);
        } }, 'Open its transcript'));
      } else {
        note.append(done.error || 'The meeting was not kept: nothing was recognised in it.');
      }
      note.hidden = false;
    }

    function onChange(what) {
      speakers.hidden = meeting.speakerNote !== true;
      if (what === 'lines') return renderLines();
      renderPhase();
      renderLines();
      renderFinished(what === 'finished');
    }
    watchers.add(onChange);
    renderPhase();
    renderLines();
    renderFinished(false);
    speakers.hidden = meeting.speakerNote !== true;
    toggle.focus();
    return function () {
      watchers.delete(onChange);
      clearInterval(clock);
      subtitles.stop();
    };
  }

  if (Kelvra.connected && (Kelvra.label === 'main' || Kelvra.label === 'meeting')) follow();
  (window.Views = window.Views || {}).meetings = mount;
})();
