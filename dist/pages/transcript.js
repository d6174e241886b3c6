// The transcript of one history entry: its turns with speaker names and times (or the plain
// text of an entry without speakers), renaming and merging speakers, the summary and the
// chapters when they exist, copying the whole as text, and the AI panel, which runs a saved
// prompt or a question of the user's own over the transcript and shows the answer as it is
// written. Escape goes back to the history.
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;

  function parseJson(text) {
    if (typeof text !== 'string') return null;
    try {
      return JSON.parse(text);
    } catch (_) {
      return null;
    }
  }

  function list(values) {
    return Array.isArray(values) ? values.filter(function (v) { return typeof v === 'string' && v !== ''; }) : [];
  }

  // The summary document (an object of texts and lists), or the text as it is.
  function summaryNode(text) {
    const doc = parseJson(text);
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return h('div', { class: 'summary' }, text);
    const box = h('div', { class: 'summary' });
    if (doc.title) box.append(h('h3', null, doc.title));
    if (doc.executive_summary) box.append(h('p', null, doc.executive_summary));
    if (doc.detailed_notes) box.append(h('p', null, doc.detailed_notes));
    const sections = [['Topics', list(doc.topics)], ['Key decisions', list(doc.key_decisions)], ['Participants', list(doc.participants)]];
    for (const [title, entries] of sections) {
      if (entries.length) box.append(h('h3', null, title), h('ul', null, entries.map(function (t) { return h('li', null, t); })));
    }
    const actions = Array.isArray(doc.action_items) ? doc.action_items : [];
    if (actions.length) {
      box.append(h('h3', null, 'Action items'), h('ul', null, actions.map(function (a) {
        if (typeof a === 'string') return h('li', null, a);
        const who = [a.owner, a.deadline].filter(Boolean).join(', ');
        return h('li', null, a.task || '', who ? ' (' + who + ')' : '');
      })));
    }
    return box;
  }

  function summaryText(text) {
    const doc = parseJson(text);
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return text;
    const out = [];
    for (const key of ['title', 'executive_summary', 'detailed_notes']) if (doc[key]) out.push(doc[key]);
    for (const a of Array.isArray(doc.action_items) ? doc.action_items : []) out.push('- ' + (typeof a === 'string' ? a : a.task || ''));
    return out.join('\n\n');
  }

  function chapters(text) {
    const doc = parseJson(text);
    return Array.isArray(doc) ? doc.filter(function (c) { return c && typeof c === 'object'; }) : [];
  }

  // The turns to show: the diarized ones of the transcript data, else those of a stored
  // transcript text ("[00:03] YOU: words" lines under its header), each {who, start, end, text};
  // null for an item whose text holds no turns.
  function shownTurns(item, data) {
    if (data && Array.isArray(data.turns) && data.turns.length) {
      return data.turns.map(function (t) {
        return { id: t.speaker_id, who: UI.speaker(t.speaker_id, t.speaker_name), start: t.start_time, end: t.end_time, text: t.text };
      });
    }
    const read = UI.turns(item.text);
    return read && read.length ? read : null;
  }

  // The transcript as plain text, for the clipboard.
  function asText(item, data) {
    const parts = [];
    if (item.title) parts.push(item.title);
    const turns = shownTurns(item, data);
    if (turns) {
      parts.push(turns.map(function (t) {
        return (t.start === null ? '' : '[' + UI.clock(t.start) + '] ') + t.who + ': ' + t.text;
      }).join('\n'));
    } else {
      parts.push(item.text || '');
    }
    if (data && data.summary_text) parts.push('Summary\n' + summaryText(data.summary_text));
    const chs = data ? chapters(data.chapters_json) : [];
    if (chs.length) {
      parts.push('Chapters\n' + chs.map(function (c) { return UI.clock(c.time) + ' ' + (c.title || ''); }).join('\n'));
    }
    return parts.join('\n\n');
  }

  // The transcript as the language model reads it: one line per turn with its speaker.
  function promptText(item, data) {
    if (data && Array.isArray(data.turns) && data.turns.length) {
      return data.turns.map(function (t) { return t.speaker_name + ': ' + t.text; }).join('\n');
    }
    const read = UI.turns(item.text);
    return read && read.length ? read.map(function (t) { return t.who + ': ' + t.text; }).join('\n') : item.text || '';
  }

  // The prompts of the user's own from the settings ({id, name, template} each).
  function savedPrompts(all) {
    let list = all ? all.customPrompts : null;
    if (typeof list === 'string') list = parseJson(list);
    return Array.isArray(list) ? list.filter(function (p) { return p && typeof p.id === 'string' && p.id !== ''; }) : [];
  }

  const STATUS_TEXT = {
    loading_engine: 'Loading the language model…',
    ready: 'The language model is loaded.',
    busy: 'Writing the answer…',
  };

  // A saved prompt runs by its id; a question of the user's own goes as the system prompt over
  // the bare transcript. Local answers come as "llm-token" pieces; cloud answers as
  // "job-llm-token" pieces under the run's id, then once more whole (without reasoning) as one
  // "llm-token". Stop asks the core to end the answer (a cloud request is aborted); whatever
  // still arrives is not shown.
  function aiPanel(getTranscript) {
    const OWN = '';
    const choice = h('select', { 'aria-label': 'Prompt', 'data-ai': 'prompt' }, h('option', { value: OWN }, 'Your own question'));
    const question = h('textarea', { rows: 3, 'aria-label': 'Your question', 'data-ai': 'question',
      placeholder: 'What was decided, and who does what next?' });
    const runButton = h('button', { type: 'button', 'data-action': 'ai-run' }, 'Ask');
    const stopButton = h('button', { type: 'button', 'data-action': 'ai-stop', disabled: true }, 'Stop');
    const state = h('p', { role: 'status', class: 'muted', 'data-ai': 'status' });
    const stateDetail = h('p', { class: 'field-detail', 'data-ai': 'status-detail', hidden: true });
    const answer = h('div', { class: 'ai-answer', 'aria-live': 'polite', 'data-ai': 'answer' });
    const node = h('section', { class: 'ai-panel', 'aria-label': 'AI assistant' },
      h('h2', null, 'AI assistant'),
      h('div', { class: 'toolbar-row' }, choice, runButton, stopButton),
      question, state, stateDetail, answer);

    let run = null;
    api.getAllSettings().then(function (all) {
      for (const p of savedPrompts(all)) choice.append(h('option', { value: p.id }, p.name || p.id));
    }, function () {});
    choice.addEventListener('change', function () { question.hidden = choice.value !== OWN; });

    function show(text) {
      run.text = text;
      answer.textContent = text;
    }
    const stops = [
      on('llm-token', function (piece) {
        if (!run || run.stopped || typeof piece !== 'string') return;
        show(run.cloud ? piece : run.text + piece);
      }),
      on('job-llm-token', function (p) {
        if (!run || run.stopped || !p || p.id !== 'aipopup-' + run.promptId || typeof p.token !== 'string') return;
        run.cloud = true;
        show(run.text + p.token);
      }),
      on('llm-status', function (status) {
        if (!run || run.stopped || typeof status !== 'string') return;
        if (STATUS_TEXT[status]) state.textContent = STATUS_TEXT[status];
      }),
    ];

    function start() {
      const own = choice.value === OWN;
      const text = question.value.trim();
      if (own && text === '') {
        state.textContent = 'Type a question, or choose one of your prompts.';
        question.focus();
        return;
      }
      const mine = { promptId: own ? '' : choice.value, cloud: false, stopped: false, text: '' };
      run = mine;
      answer.textContent = '';
      state.textContent = 'Starting…';
      stateDetail.hidden = true;
      runButton.disabled = true;
      stopButton.disabled = false;
      api.startLlmInference(mine.promptId, getTranscript(), own ? text : null).then(function () {
        if (run === mine) state.textContent = mine.stopped ? 'Stopped.' : 'Done.';
      }, function (e) {
        if (run !== mine) return;
        // A failure the user can act on is said in words, with the core's text beneath.
        const said = mine.stopped ? { sentence: 'Stopped.', detail: '' } : Forms.words(e);
        state.textContent = said.sentence;
        stateDetail.textContent = said.detail;
        stateDetail.hidden = !said.detail;
      }).then(function () {
        if (run !== mine) return;
        run = null;
        runButton.disabled = false;
        stopButton.disabled = true;
      });
    }
    runButton.addEventListener('click', start);
    question.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        if (!runButton.disabled) start();
      }
    });
    stopButton.addEventListener('click', function () {
      if (!run) return;
      run.stopped = true;
      stopButton.disabled = true;
      state.textContent = 'Stopping…';
      api.abortLlmInference().catch(function (e) { state.textContent = UI.message(e); });
    });

    return {
      node: node,
      dispose: function () { for (const stop of stops) stop(); },
    };
  }

  // For an item with a recording: the speakers found in the recording after the fact, and the
  // speakers named by the language model. Each is a queued job whose state and progress show
  // here ("job-update", "job-progress"); once it is done the transcript is read again and what
  // it found is said.
  const SPEAKER_JOBS = {
    diarize: {
      run: function (id) { return api.enqueuePostHocDiarization(id); },
      busy: 'Finding the speakers in the recording…',
      failed: 'The speakers could not be found: ',
      done: function (data) {
        const n = data && Array.isArray(data.speakers) ? data.speakers.length : 0;
        return n ? 'Done: ' + n + (n === 1 ? ' speaker' : ' speakers') + ' found.' : 'Done: no speakers were told apart.';
      },
    },
    name: {
      run: function (id) { return api.enqueueLlmDiarization(id); },
      busy: 'The language model is naming the speakers…',
      failed: 'The speakers could not be named: ',
      done: function (data) {
        const names = data && Array.isArray(data.speakers) ? data.speakers.map(function (s) { return s.name; }) : [];
        return names.length ? 'Done: the speakers are ' + names.join(', ') + '.' : 'Done: the transcript has no speakers to name.';
      },
    },
  };
  function speakerTools(item, reread) {
    const paths = Array.isArray(item.audio_paths) ? item.audio_paths.filter(function (p) { return typeof p === 'string' && p; }) : [];
    if (!paths.length) return { node: null, stop: function () {} };
    const buttons = {
      diarize: h('button', { type: 'button', 'data-action': 'diarize-recording' }, 'Find the speakers in the recording'),
      name: h('button', { type: 'button', 'data-action': 'name-speakers' }, 'Name the speakers with the language model'),
    };
    const status = h('span', { class: 'muted', 'aria-live': 'polite', 'data-state': 'speaker-job' });
    const node = h('div', { class: 'toolbar-row speaker-tools' }, buttons.diarize, buttons.name, status);
    // The job in flight: {kind, id}; its id is known once the core answers, and the events
    // that came before that are kept by id.
    let job = null;
    const early = new Map();
    function setBusy(busy) { for (const k in buttons) buttons[k].disabled = busy; }
    function finish(text) {
      job = null;
      setBusy(false);
      status.textContent = text;
    }
    function follow(j) {
      const kind = SPEAKER_JOBS[job.kind];
      if (j.status === 'queued') status.textContent = 'Queued…';
      else if (j.status === 'processing') status.textContent = kind.busy + ' ' + Math.round(Number(j.progress) || 0) + ' %';
      else if (j.status === 'failed') finish(kind.failed + (j.error || 'no reason given'));
      else if (j.status === 'completed') {
        const mine = job;
        reread().then(function (data) { if (job === mine) finish(kind.done(data)); });
      }
    }
    function start(kind) {
      if (job) return;
      const mine = { kind: kind, id: null };
      job = mine;
      early.clear();
      setBusy(true);
      status.textContent = 'Queued…';
      SPEAKER_JOBS[kind].run(item.id).then(function (id) {
        if (job !== mine) return;
        mine.id = id;
        if (early.has(id)) follow(early.get(id));
      }, function (e) {
        if (job === mine) finish(SPEAKER_JOBS[kind].failed + UI.message(e));
      });
    }
    buttons.diarize.addEventListener('click', function () { start('diarize'); });
    buttons.name.addEventListener('click', function () { start('name'); });
    const stops = [
      on('job-update', function (j) {
        if (!job || !j || !j.id) return;
        if (job.id === null) return void early.set(j.id, j);
        if (j.id === job.id) follow(j);
      }),
      on('job-progress', function (p) {
        if (!job || !p || p.id !== job.id || job.id === null) return;
        follow({ status: 'processing', progress: p.progress });
      }),
    ];
    return { node: node, stop: function () { for (const s of stops) s(); } };
  }

  function mount(container, nav, item) {
    if (!item) return nav.dashboard();
    const status = h('p', { role: 'status', class: 'muted' });
    const back = h('button', { type: 'button', 'data-action': 'back' }, '← History');
    const copyButton = h('button', { type: 'button', 'data-action': 'copy' }, 'Copy text');
    const saveButton = h('button', { type: 'button', 'data-action': 'save' }, 'Save as text…');
    const content = h('div', { class: 'transcript' });
    const replay = Replay.control(item, nav);
    let data = null;
    const ai = aiPanel(function () { return promptText(item, data); });
    const speakers = speakerTools(item, function () { return load().then(function () { return data; }); });
    container.append(
      h('div', { class: 'toolbar-row' }, back, h('span', { class: 'spacer' }), copyButton, saveButton),
      h('h1', null, item.title || UI.date(item.timestamp)),
      h('p', { class: 'muted kind-line' }, UI.kind(item.type) + ' · ' + UI.date(item.timestamp)),
      // A history item without a recording has no replay control.
      ...[replay.node, speakers.node, status, content, ai.node].filter(Boolean));

    // Merges made in this view. The core stores the speaker edits as one whole set, so each
    // save sends every name shown and these merges, not only the newest change.
    const merges = [];
    back.addEventListener('click', nav.dashboard);
    copyButton.addEventListener('click', function () {
      UI.copy(asText(item, data)).then(function () { status.textContent = 'Copied.'; },
        function (e) { status.textContent = UI.message(e); });
    });
    // The core writes only to a path the user chose in its save dialog.
    saveButton.addEventListener('click', function () {
      const name = ((item.title || '').replace(/[\\/:*?"<>|]+/g, ' ').trim() || 'transcript') + '.txt';
      api.showSaveDialog('Save as text', name).then(function (path) {
        if (!path) return;
        return api.writeTextFileAtPath(path, asText(item, data)).then(function () {
          status.textContent = 'Saved to ' + path + '.';
        });
      }).catch(function (e) { status.textContent = UI.message(e); });
    });
    function onKey(e) {
      if (e.key === 'Escape' && !document.querySelector('.modal-backdrop')) {
        e.preventDefault();
        nav.dashboard();
      }
    }
    document.addEventListener('keydown', onKey);

    function load() {
      return api.getTranscriptData(item.id).then(function (d) {
        data = d;
        render();
      }, function (e) {
        data = null;
        status.textContent = 'The transcript could not be read: ' + UI.message(e);
        render();
      });
    }

    function render() {
      clear(content);
      const turns = shownTurns(item, data);
      if (data && data.has_diarization && Array.isArray(data.speakers) && data.speakers.length) {
        content.append(h('h2', null, 'Speakers'), speakerList(data.speakers));
      }
      content.append(h('h2', null, 'Transcript'));
      if (turns) {
        content.append(h('div', { class: 'turns' }, turns.map(function (t) {
          const when = t.start === null ? null : UI.clock(t.start) + (t.end === undefined ? '' : ' – ' + UI.clock(t.end));
          return h('div', { class: 'turn', dataset: { speaker: t.id } },
            h('div', { class: 'who' }, t.who, when ? h('span', { class: 'when' }, when) : null),
            h('div', { class: 'text' }, t.text));
        })));
      } else {
        content.append(h('div', { class: 'plain-text' }, item.text || ''));
      }
      if (data && data.summary_text) content.append(h('h2', null, 'Summary'), summaryNode(data.summary_text));
      const chs = data ? chapters(data.chapters_json) : [];
      if (chs.length) {
        content.append(h('h2', null, 'Chapters'), h('ol', { class: 'chapters' }, chs.map(function (c) {
          return h('li', null, h('strong', null, UI.clock(c.time) + ' '), c.title || '',
            c.description ? h('div', { class: 'muted' }, c.description) : null);
        })));
      }
    }

    // The whole set of edits: the names that differ from the diarizer's labels (with the
    // renamed one replaced), then the merges, each named after its target.
    function allChanges(speakers, renamed) {
      const names = new Map(speakers.map(function (s) { return [s.id, s.name]; }));
      if (renamed) names.set(renamed.id, renamed.name);
      const mergedAway = new Set(merges.map(function (m) { return m.from; }));
      const out = [];
      for (const [id, name] of names) {
        if (!mergedAway.has(id) && name !== 'SPEAKER_' + id) out.push({ speaker_id: id, new_name: name });
      }
      for (const m of merges) out.push({ speaker_id: m.from, new_name: names.get(m.to) || 'SPEAKER_' + m.to, merge_into: m.to });
      return out;
    }

    // One row per speaker: a name field (Enter saves) and a choice to merge into another.
    function speakerList(speakers) {
      return h('ul', { class: 'speakers' }, speakers.map(function (s) {
        const name = h('input', { type: 'text', value: s.name, 'aria-label': 'Name of ' + s.name, 'data-speaker': s.id });
        const rename = h('button', { type: 'button', 'data-action': 'rename' }, 'Rename');
        const into = h('select', { 'aria-label': 'Merge ' + s.name + ' into' },
          h('option', { value: '' }, 'Merge into…'),
          speakers.filter(function (o) { return o.id !== s.id; }).map(function (o) { return h('option', { value: String(o.id) }, o.name); }));
        const merge = h('button', { type: 'button', 'data-action': 'merge' }, 'Merge');
        function save(renamed, undo) {
          api.updateSpeakerNames(item.id, allChanges(speakers, renamed)).then(function () {
            status.textContent = 'Speakers updated.';
            return load();
          }, function (e) {
            if (undo) undo();
            status.textContent = UI.message(e);
          });
        }
        function doRename() {
          const text = name.value.trim();
          if (text === '' || text === s.name) return;
          save({ id: s.id, name: text });
        }
        rename.addEventListener('click', doRename);
        name.addEventListener('keydown', function (e) {
          if (e.key === 'Enter') doRename();
          if (e.key === 'Escape') {
            e.stopPropagation();
            name.value = s.name;
          }
        });
        merge.addEventListener('click', function () {
          if (into.value === '') return;
          const merge = { from: s.id, to: Number(into.value) };
          merges.push(merge);
          save(null, function () { merges.splice(merges.indexOf(merge), 1); });
        });
        return h('li', { class: 'speaker' }, name, rename, into, merge,
          h('span', { class: 'stats' }, s.turn_count + ' turns, ' + UI.clock(s.total_speaking_time_sec)));
      }));
    }

    const stop = on('history-updated', load);
    load();
    back.focus();
    return function () {
      stop();
      replay.stop();
      speakers.stop();
      ai.dispose();
      document.removeEventListener('keydown', onKey);
    };
  }

  (window.Views = window.Views || {}).transcript = mount;
})();
