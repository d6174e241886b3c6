// The settings view: every value of the all-settings answer, grouped by preference section,
// each with a label a user understands and a one-line hint. Values from a set are chosen from
// lists (the microphone from the device list, the default first), numbers have their units
// and bounds, lists are edited row by row, and the dictation shortcut records the pressed
// combination. A change is saved at once through its own setter (on toggling, or when a field
// is left or Enter is pressed; Escape puts the stored value back). The core's answer decides:
// a refusal is told in words beside the field, with the core's exact text in a details line;
// a setter that is not built yet leaves the field read-only with a note. The cloud provider's
// settings are saved together with its API key, which is never shown: only whether one is
// stored. Flags the program keeps for itself are not shown.
(function () {
  'use strict';
  const { h } = UI;
  const { api, on } = Kelvra;

  // The eleven recogniser parameters travel together; the others keep their current values.
  function sherpa(all) {
    return {
      decoding_method: all.decodingMethod,
      enable_endpoint: all.enableEndpoint,
      rule1_min_trailing_silence: all.rule1MinTrailingSilence,
      rule2_min_trailing_silence: all.rule2MinTrailingSilence,
      rule3_min_utterance_length: all.rule3MinUtteranceLength,
      max_active_paths: all.maxActivePaths,
      hotwords_score: all.hotwordsScore,
      hotwords_enabled: all.hotwordsEnabled,
      hotwords_list: all.hotwordsList,
      hotwords_mode: all.hotwordsMode,
      hotwords_bpe_model_path: all.hotwordsBpeModelPath,
    };
  }
  function withValue(all, key, value) {
    const copy = Object.assign({}, all);
    copy[key] = value;
    return copy;
  }
  const viaSherpa = (key) => (v, all) => api.setSherpaParams(sherpa(withValue(all, key, v)));
  const viaAec = (key) => (v, all) => {
    const next = withValue(all, key, v);
    return api.setAecTuning({
      noiseSuppression: next.aecNoiseSuppression,
      echoSuppression: next.aecEchoSuppression,
      transientSuppressor: next.aecTransientSuppressor,
      highPassFilter: next.aecHighPassFilter,
    });
  };

  const LANGUAGES = [
    ['en', 'English'], ['de', 'German'], ['fr', 'French'], ['es', 'Spanish'], ['it', 'Italian'],
    ['nl', 'Dutch'], ['pt', 'Portuguese'], ['pl', 'Polish'], ['sv', 'Swedish'], ['da', 'Danish'],
    ['nb', 'Norwegian'], ['fi', 'Finnish'], ['cs', 'Czech'], ['tr', 'Turkish'], ['ru', 'Russian'],
    ['uk', 'Ukrainian'], ['ja', 'Japanese'], ['ko', 'Korean'], ['zh', 'Chinese'], ['ar', 'Arabic'],
  ].map(function (l) { return [l[0], l[1] + ' (' + l[0] + ')']; });
  const PROFILES = [
    ['off', 'Off: no summaries or chapters'], ['light', 'Light: a small local model'],
    ['standard', 'Standard: a mid-sized local model'], ['advanced', 'Advanced: a large local model'],
    ['maximum', 'Maximum: the largest local model'], ['gemma-e2b', 'Gemma E2B (local)'],
    ['gemma-e4b', 'Gemma E4B (local)'], ['gemma-12b', 'Gemma 12B (local)'], ['cloud', 'Cloud provider'],
  ];
  const WAKE_ACTIONS = [
    ['startDictation', 'Start dictation'], ['stopDictation', 'Stop dictation'],
    ['startMeetingRecording', 'Start the meeting recording'], ['stopMeetingRecording', 'Stop the meeting recording'],
    ['startScratchpad', 'Open the scratchpad'],
  ];
  // Each as it must be said: the recogniser acts only on the whole phrase, "command" first.
  // The stored object keeps switches of commands that do nothing yet (copy, paste, save).
  const VOICE_COMMANDS = [
    ['startOver', '“Command start over” clears the text'], ['insertDate', '“Command insert date” types the date'],
    ['insertTime', '“Command insert time” types the time'],
  ];
  const CLOUD_PROVIDERS = [['', 'None'], ['openai', 'OpenAI'], ['anthropic', 'Anthropic'], ['gemini', 'Gemini'],
    ['custom', 'Other (OpenAI-compatible server)']];

  // Flags the program keeps for itself, and the cloud values the cloud block shows.
  const HIDDEN = new Set(['firstRunCompleted', 'hasCompletedPerformanceSetup', 'cloudProvider', 'cloudHostname',
    'cloudModelId', 'hasCloudApiKey']);

  // {key, label, hint, kind, save, ...}; kinds: bool, number (unit, min, max, step, integer),
  // slider, text, multiline, choice (choices), microphone, model, pipeline, languages, shortcut,
  // list (columns, item), flags (flags), readonly.
  const F = (key, label, kind, save, hint, more) => Object.assign({ key: key, label: label, kind: kind, save: save, hint: hint }, more || {});
  const ms = { unit: 'ms', min: 0, integer: true };
  const sec = { unit: 's', min: 0, step: 0.05 };
  const SECTIONS = [
    ['Voice activity', [
      F('vadOnSilence', 'Detect speech', 'bool', (v) => api.setVadEnabled(v), 'Listens for speech and leaves out the quiet between sentences.'),
      F('silenceThreshold', 'Silence before a pause', 'number', (v) => api.setVadThreshold(v), 'How long it must be quiet before that counts as a pause.', ms),
      F('vadSensitivity', 'Speech sensitivity', 'slider', (v) => api.setVadSensitivity(v), 'Higher hears quieter speech, and more background noise too.', { min: 0, max: 1, step: 0.05 }),
      F('vadMinSpeechDuration', 'Shortest speech', 'number', (v) => api.setVadMinSpeechDuration(v), 'Sounds shorter than this are not taken for speech.', sec),
      F('vadSilencePadding', 'Quiet kept around speech', 'number', (v) => api.setVadSilencePadding(v), 'A little of the quiet before and after speech, so that no word is cut off.', ms),
      F('snrEnabled', 'Ignore quiet background sound', 'bool', (v, all) => api.setSnrSettings(v, all.snrThreshold), 'Leaves out sound far below the level of speech.'),
      F('snrThreshold', 'Background sound level', 'number', (v, all) => api.setSnrSettings(all.snrEnabled, v), 'Sound below this level is ignored when the option above is on.', { unit: 'dB', step: 1 }),
    ]],
    ['Audio', [
      F('microphone', 'Microphone', 'microphone', (v) => api.setInputDevice(v).then(function () { return api.savePreferences(); }), 'Used for dictation and for your side of meetings.'),
      F('enableAudioRecording', 'Keep recordings', 'bool', (v) => api.setEnableAudioRecording(v), 'Saves the audio beside each transcript.'),
      F('recordingFormat', 'Recording format', 'choice', (v) => api.setRecordingFormat(v), 'How the audio of a meeting is stored.',
        { choices: [['stereo', 'Stereo: you left, the others right'], ['mixed', 'One mixed track'], ['separate', 'Two separate files']] }),
      F('enableVoiceIoDictation', 'Voice processing while dictating', 'bool', (v) => api.setEnableVoiceIoDictation(v), 'Uses the system’s own echo and noise removal for dictation.'),
      F('enableVoiceIoMeetings', 'Voice processing in meetings', 'bool', (v) => api.setEnableVoiceIoMeetings(v), 'Uses the system’s own echo and noise removal in meetings.'),
      F('enableSoftwareAecDictation', 'Echo removal while dictating', 'bool', (v) => api.setEnableSoftwareAecDictation(v), 'Takes the sound of your speakers out of the microphone.'),
      F('enableSoftwareAecMeetings', 'Echo removal in meetings', 'bool', (v) => api.setEnableSoftwareAecMeetings(v), 'Takes the other side’s voices out of your microphone.'),
      F('aecMicDelayMs', 'Echo delay', 'number', (v) => api.setAecMicDelayMs(v), 'How much later the speakers’ sound reaches the microphone; 0 suits most computers.', ms),
      F('aecNoiseSuppression', 'Noise removal', 'choice', viaAec('aecNoiseSuppression'), 'How strongly steady background noise is removed.',
        { choices: [['off', 'Off'], ['low', 'Low'], ['moderate', 'Moderate'], ['high', 'High']] }),
      F('aecEchoSuppression', 'Echo removal strength', 'choice', viaAec('aecEchoSuppression'), 'Stronger removes more echo and may soften your voice.',
        { choices: [['low', 'Low'], ['moderate', 'Moderate'], ['high', 'High']] }),
      F('aecTransientSuppressor', 'Soften clicks and taps', 'bool', viaAec('aecTransientSuppressor'), 'Softens short loud noises such as typing.'),
      F('aecHighPassFilter', 'Remove low hum', 'bool', viaAec('aecHighPassFilter'), 'Filters out rumble below the range of the voice.'),
      F('linuxAudioCaptureMethod', 'Audio system', 'choice', (v) => api.setLinuxAudioCaptureMethod(v), 'How the program reaches the microphone and the computer’s sound.',
        { choices: [['pulseaudio', 'PulseAudio'], ['pipewire', 'PipeWire']] }),
    ]],
    ['Models', [
      F('model', 'Speech model', 'model', (v) => api.selectModel(v), 'Turns your speech into text. The Models view downloads more.'),
      F('turnDetectionEnabled', 'Notice the end of a sentence', 'bool', (v) => api.setTurnDetectionEnabled(v), 'Ends a sentence when you pause, not only after a long silence.'),
      F('convertNumbersEnabled', 'Write numbers as digits', 'bool', (v) => api.setConvertNumbersEnabled(v), '“Twenty five” becomes 25.'),
      F('inferenceBatchSizeMs', 'Audio per recognition step', 'number', (v) => api.setInferenceBatchSizeMs(v), 'Smaller steps show words sooner and use more processor time.', { unit: 'ms', min: 1, integer: true }),
      F('mixModeEnabled', 'One stream for the whole meeting', 'bool', (v) => api.setMixedModeEnabled(v), 'Recognises you and the other side together: lighter, but without telling you apart.'),
      F('asrIdleTimeoutMinutes', 'Unload the speech model when unused', 'number', (v) => api.setAsrIdleTimeoutMinutes(v), 'Frees its memory after this many minutes; 0 keeps it loaded.', { unit: 'min', min: 0, integer: true }),
      F('llmIdleTimeoutMinutes', 'Unload the language model when unused', 'number', (v) => api.setLlmIdleTimeoutMinutes(v), 'Frees its memory after this many minutes; 0 keeps it loaded.', { unit: 'min', min: 0, integer: true }),
      F('appleLocale', 'System recogniser language', 'text', (v) => api.setAppleLocale(v), 'Only for the operating system’s own recogniser, where there is one (for example en-US).'),
      F('decodingMethod', 'Search method', 'choice', viaSherpa('decodingMethod'), 'Accurate looks at several possible words; fast takes the first.',
        { choices: [['greedy_search', 'Fast'], ['modified_beam_search', 'Accurate']] }),
      F('enableEndpoint', 'End sentences at pauses', 'bool', viaSherpa('enableEndpoint'), 'Lets the recogniser close a sentence by itself.'),
      F('rule1MinTrailingSilence', 'Pause that ends silence', 'number', viaSherpa('rule1MinTrailingSilence'), 'Quiet that ends a stretch in which nothing was recognised.', sec),
      F('rule2MinTrailingSilence', 'Pause that ends a sentence', 'number', viaSherpa('rule2MinTrailingSilence'), 'Quiet after words that closes the sentence.', sec),
      F('rule3MinUtteranceLength', 'Longest sentence', 'number', viaSherpa('rule3MinUtteranceLength'), 'A sentence is closed after this long even without a pause.', { unit: 's', min: 0, step: 1 }),
      F('maxActivePaths', 'Alternatives weighed', 'number', viaSherpa('maxActivePaths'), 'More can find better words at some cost in speed (accurate search only).', { min: 1, integer: true }),
      F('hotwordsEnabled', 'Favour listed words', 'bool', viaSherpa('hotwordsEnabled'), 'Makes names and terms of your own more likely to be recognised.'),
      F('hotwordsList', 'Words to favour', 'multiline', viaSherpa('hotwordsList'), 'One word or phrase per line.'),
      F('hotwordsScore', 'How strongly to favour them', 'number', viaSherpa('hotwordsScore'), 'Higher favours them more, and may hear them where they were not said.', { min: 0, step: 0.1 }),
      F('hotwordsMode', 'How favoured words are split', 'choice', viaSherpa('hotwordsMode'), 'Characters suit Chinese and Japanese; word pieces need the file below.',
        { choices: [['cjkchar', 'Characters'], ['bpe', 'Word pieces'], ['cjkchar+bpe', 'Both']] }),
      F('hotwordsBpeModelPath', 'Word-piece file', 'text', viaSherpa('hotwordsBpeModelPath'), 'The model’s word-piece file, for the word-piece modes.'),
      F('onnxRuntimeReleaseHost', 'Speaker labels: runtime download site', 'text', (v) => api.setOnnxRuntimeReleaseHost(v), 'Where the runtime that tells speakers apart is downloaded from, when it is not installed (for example https://github.com).'),
      F('diarizationModelRepository', 'Speaker labels: model download site', 'text', (v) => api.setDiarizationModelRepository(v), 'The model repository that holds the speaker model file (https://host/owner/repository); empty when you install a file you have from the Models view.'),
      F('translationModelRepository', 'Translation model download site', 'text', (v) => api.setTranslationModelRepository(v), 'The model repository that holds the translation model file (https://host/owner/repository); empty when you install a file you have from the Models view.'),
    ]],
    ['General', [
      F('globalShortcut', 'Dictation shortcut', 'shortcut', (v) => api.setGlobalShortcut(v), 'Starts and stops dictation anywhere. Click the field and press the new combination.'),
      F('dictationFinalsOnly', 'Type only finished sentences', 'bool', (v) => api.setDictationFinalsOnly(v), 'Waits for the end of a sentence instead of typing words as they come.'),
      F('supportedLanguages', 'Languages you speak', 'languages', (v) => api.setSupportedLanguages(v), 'Ticked languages come first; the first of them is the dictation language.'),
      F('translationSourceLanguage', 'Translate from', 'choice', (v, all) => api.setTranslationLanguages(v, all.translationTargetLanguage), 'The language of live subtitles.', { choices: LANGUAGES }),
      F('translationTargetLanguage', 'Translate to', 'choice', (v, all) => api.setTranslationLanguages(all.translationSourceLanguage, v), 'The language subtitles are translated into.', { choices: LANGUAGES }),
      F('shortcuts', 'Text shortcuts', 'list', (v) => api.setShortcuts(v), 'Say a short phrase and a longer text of your own is typed instead.',
        { item: 'shortcut', columns: [{ key: 'trigger', label: 'When you say', placeholder: 'my address' }, { key: 'expansion', label: 'Type', kind: 'textarea' }] }),
      F('wakeWords', 'Voice triggers', 'list', (v) => api.setWakeWords(v), 'Phrases that start or stop things while the program listens.',
        { item: 'trigger', columns: [{ key: 'trigger', label: 'Phrase', placeholder: 'please start dictation mode' }, { key: 'action', label: 'Does', kind: WAKE_ACTIONS }] }),
      F('voiceCommands', 'Voice commands', 'flags', (v) => api.setVoiceCommands(v), 'Spoken commands that act on the text instead of being typed.',
        { flags: VOICE_COMMANDS }),
      F('customPrompts', 'Prompts of your own', 'list', (v) => api.setCustomPrompts(v), 'Instructions for the language model, offered beside the built-in ones. Write {{text}} where the transcript goes; a prompt without it gets the transcript after it.',
        { item: 'prompt', columns: [{ key: 'name', label: 'Name', placeholder: 'Action items' }, { key: 'template', label: 'Prompt', kind: 'textarea' }],
          fresh: function () { return { id: 'custom-' + Date.now().toString(36) }; } }),
      F('showConferenceWindow', 'Show the meeting window', 'bool', (v) => api.setShowConferenceWindow(v), 'Opens a window with the live transcript while a meeting is recorded.'),
      F('performanceProfile', 'Summaries and chapters', 'choice', (v) => api.setPerformanceProfile(v), 'What writes them; the Models view shows what each choice needs.', { choices: PROFILES }),
      F('defaultMeetingPipelineId', 'Steps after a meeting', 'pipeline', (v) => api.setDefaultMeetingPipeline(v === '' ? null : v), 'The pipeline that runs when a meeting ends; the Automation view edits them.'),
      F('nuvrel_integration', 'Softphone', 'choice', (v) => api.setNuvrelIntegration(v), 'Works with the maker’s softphone when it is installed.',
        { choices: [['unknown', 'Ask when it is found'], ['enabled', 'On'], ['disabled', 'Off']] }),
      F('useOfflineModelForMeetings', 'Finished meetings again, more accurately', 'bool', (v) => api.setUseOfflineModelForMeetings(v), 'Transcribes the recording once more with the offline model.'),
      F('useOfflineModelForFileUpload', 'Files with the offline model', 'bool', (v) => api.setUseOfflineModelForFileUpload(v), 'Transcribes chosen files with the more accurate offline model.'),
      F('useOfflineModelForWatchFolders', 'Watched folders with the offline model', 'bool', (v) => api.setUseOfflineModelForWatchFolders(v), 'The same for files that appear in watched folders.'),
      F('offlineModelPathOverride', 'Offline model file', 'text', (v) => api.setOfflineModelPathOverride(v), 'Empty uses the downloaded offline model.'),
    ]],
  ];

  // A JSON number stays a number; anything else goes to the core as typed, so that the
  // core's own refusal is what the user reads.
  function numberOrText(text) {
    const t = String(text).trim();
    return /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/.test(t) ? Number(t) : text;
  }

  function shown(value) {
    if (value === null || value === undefined) return '';
    if (Array.isArray(value)) return value.join(', ');
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  // What a number field takes, in words, for its error sentence.
  function numberHint(f) {
    const what = f.integer ? 'a whole number' : 'a number';
    const unit = { ms: ' milliseconds', s: ' seconds', min: ' minutes', dB: ' decibels' }[f.unit] || '';
    if (f.min !== undefined && f.max !== undefined) return what + ' from ' + f.min + ' to ' + f.max + unit;
    if (f.min !== undefined) return what + ' of ' + f.min + ' or more' + unit;
    return what + unit;
  }

  function options(choices, value) {
    const list = choices.some(function (c) { return c[0] === value; }) || value === undefined || value === null
      ? choices : [[value, value === '' ? 'Not chosen' : String(value)]].concat(choices);
    return list.map(function (c) { return h('option', { value: c[0] }, c[1]); });
  }

  // The voice commands as switches; `value` is the object as JSON text, as the core stores it.
  function flagsEditor(attrs, flags, labelledBy) {
    const root = h('div', Object.assign({ class: 'flags-editor', role: 'group', 'aria-labelledby': labelledBy }, attrs));
    let state = {};
    let raw = null;
    let disabled = false;
    const boxes = flags.map(function (f) {
      const box = h('input', { type: 'checkbox', 'data-flag': f[0] });
      box.addEventListener('change', function (e) {
        e.stopPropagation();
        raw = null;
        state[f[0]] = box.checked;
        root.dispatchEvent(new Event('change', { bubbles: true }));
      });
      root.append(h('label', { class: 'flag' }, box, ' ', f[1]));
      return box;
    });
    function render() {
      boxes.forEach(function (b) { b.checked = state[b.dataset.flag] === true; b.disabled = disabled; });
    }
    Object.defineProperty(root, 'value', {
      get: function () { return raw !== null ? raw : JSON.stringify(state); },
      set: function (text) {
        let parsed = null;
        try { parsed = JSON.parse(text); } catch (_) { parsed = null; }
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
          raw = null;
          state = parsed;
          render();
        } else {
          raw = String(text);
        }
      },
    });
    Object.defineProperty(root, 'disabled', {
      get: function () { return disabled; },
      set: function (v) { disabled = Boolean(v); render(); },
    });
    return root;
  }

  // Languages as switches in the stored order; the list is the ticked codes.
  function languagesEditor(attrs, value, labelledBy) {
    const root = h('div', Object.assign({ class: 'flags-editor languages', role: 'group', 'aria-labelledby': labelledBy }, attrs));
    let order = Array.isArray(value) ? value.slice() : [];
    // The stored ones first, in their order (the first is the dictation language), then the rest.
    const name = function (c) { const l = LANGUAGES.find(function (x) { return x[0] === c; }); return l ? l[1] : c; };
    const all = order.map(function (c) { return [c, name(c)]; })
      .concat(LANGUAGES.filter(function (l) { return !order.includes(l[0]); }));
    const boxes = all.map(function (l) {
      const box = h('input', { type: 'checkbox', value: l[0], checked: order.includes(l[0]) });
      box.addEventListener('change', function (e) {
        e.stopPropagation();
        if (box.checked && !order.includes(l[0])) order.push(l[0]);
        if (!box.checked) order = order.filter(function (c) { return c !== l[0]; });
        root.dispatchEvent(new Event('change', { bubbles: true }));
      });
      root.append(h('label', { class: 'flag' }, box, ' ', l[1]));
      return box;
    });
    Object.defineProperty(root, 'value', {
      get: function () { return order.slice(); },
      set: function (v) {
        order = Array.isArray(v) ? v.slice() : [];
        boxes.forEach(function (b) { b.checked = order.includes(b.value); });
      },
    });
    Object.defineProperty(root, 'disabled', {
      get: function () { return boxes[0] ? boxes[0].disabled : false; },
      set: function (v) { boxes.forEach(function (b) { b.disabled = Boolean(v); }); },
    });
    return root;
  }

  function mount(container) {
    const status = h('p', { class: 'muted', role: 'status' }, 'Loading the settings…');
    const body = h('div');
    container.append(h('h1', null, 'Settings'), status, body);
    const stops = [];

    // The lists the choices come from; a list that cannot be read leaves the stored value.
    const devices = api.getInputDevices().catch(function () { return null; });
    const models = api.getModels().catch(function () { return null; });
    const pipelines = api.getPipelines().catch(function () { return null; });

    Promise.all([api.getAllSettings(), devices, models, pipelines]).then(function (answers) {
      status.textContent = '';
      render(answers[0] || {}, answers[1], answers[2], answers[3]);
    }, function (e) {
      status.textContent = 'The settings could not be read. ' + Forms.explain(e).sentence;
    });

    function render(all, deviceList, modelList, pipelineList) {
      const known = new Set(HIDDEN);
      for (const [title, fields] of SECTIONS) {
        const present = fields.filter(function (f) { return Object.prototype.hasOwnProperty.call(all, f.key); });
        if (!present.length) continue;
        const section = h('section', { class: 'settings-section', 'aria-label': title }, h('h2', null, title));
        for (const f of present) {
          known.add(f.key);
          section.append(field(all, f, { devices: deviceList, models: modelList, pipelines: pipelineList }));
        }
        if (title === 'General' && Object.prototype.hasOwnProperty.call(all, 'cloudProvider')) section.append(cloudBlock(all));
        if (title === 'General') section.append(alwaysOnBlock());
        body.append(section);
      }
      // Values the table does not know yet are still shown.
      const others = Object.keys(all).filter(function (k) { return !known.has(k); });
      if (others.length) {
        const section = h('section', { class: 'settings-section', 'aria-label': 'Other' }, h('h2', null, 'Other'));
        for (const key of others) section.append(field(all, F(key, key, 'readonly'), {}));
        body.append(section);
      }
    }

    function field(all, f, lists) {
      const key = f.key;
      const kind = f.kind;
      const id = 'setting-' + key;
      const labelId = 'label-' + key;
      const hintId = 'hint-' + key;
      const value = all[key];
      const error = h('div', { class: 'field-error', role: 'alert', 'data-error-for': key });
      const detail = h('div', { class: 'field-detail', 'data-detail-for': key, hidden: true });
      const note = h('div', { class: 'field-note', 'data-note-for': key, 'aria-live': 'polite' });
      const described = f.hint ? hintId : undefined;
      const common = { id: id, 'aria-describedby': described };
      let control;
      let extra = null;
      if (kind === 'bool') {
        control = h('input', Object.assign({ type: 'checkbox', checked: value === true }, common));
      } else if (kind === 'choice') {
        control = h('select', common, options(f.choices, value));
        control.value = value;
      } else if (kind === 'microphone') {
        const names = Array.isArray(lists.devices) ? lists.devices : [];
        const choices = [['', 'System default']].concat(names.map(function (n) { return [n, n]; }));
        if (value && !names.includes(value)) choices.push([value, value + ' (not connected)']);
        control = h('select', common, options(choices, value || ''));
        control.value = value || '';
        if (!Array.isArray(lists.devices)) extra = h('span', { class: 'muted' }, 'The list of microphones could not be read.');
      } else if (kind === 'model') {
        const installed = Array.isArray(lists.models) ? lists.models.filter(function (m) { return m.model_type === 'StreamingTransducer'; }) : [];
        const choices = installed.map(function (m) { return [m.id, Models.friendly(m.name) + (m.language ? ' (' + m.language + ')' : '')]; });
        if (!value) choices.unshift(['', 'None chosen']);
        control = h('select', common, options(choices, value || ''));
        control.value = value || '';
      } else if (kind === 'pipeline' && Array.isArray(lists.pipelines)) {
        const choices = [['', 'None']].concat(lists.pipelines.filter(function (p) { return p && p.id; })
          .map(function (p) { return [p.id, p.name || p.id]; }));
        control = h('select', common, options(choices, value || ''));
        control.value = value || '';
      } else if (kind === 'shortcut') {
        control = Forms.shortcutField(common, shown(value));
      } else if (kind === 'list') {
        control = Forms.listEditor({ id: id, 'aria-labelledby': labelId, 'aria-describedby': described }, f.columns, f.item, f.fresh);
        control.value = typeof value === 'string' ? value : JSON.stringify(value || []);
      } else if (kind === 'flags') {
        control = flagsEditor({ id: id, 'aria-describedby': described }, f.flags, labelId);
        control.value = typeof value === 'string' ? value : JSON.stringify(value || {});
      } else if (kind === 'languages') {
        control = languagesEditor({ id: id, 'aria-describedby': described }, value, labelId);
      } else if (kind === 'multiline') {
        control = h('textarea', Object.assign({ spellcheck: 'false', rows: '3' }, common));
        control.value = shown(value);
      } else if (kind === 'readonly') {
        control = h('output', { id: id }, typeof value === 'boolean' ? (value ? 'yes' : 'no') : shown(value));
      } else if (kind === 'number' || kind === 'slider') {
        control = h('input', Object.assign({ type: kind === 'slider' ? 'range' : 'number',
          min: f.min, max: f.max, step: f.step || (f.integer ? 1 : 'any') }, common));
        // Only once the bounds and the step are set: a range input clamps and rounds its value
        // to them, and 0.5 against the default step of 1 becomes the maximum.
        control.value = shown(value);
        if (kind === 'slider') extra = h('output', { class: 'slider-value', for: id }, shown(value));
      } else {
        control = h('input', Object.assign({ type: 'text', value: shown(value), spellcheck: 'false' }, common));
      }
      control.dataset.key = key;
      const labelTag = control.tagName === 'DIV' ? 'span' : 'label';
      const inline = h('div', { class: 'control-line' }, control, f.unit ? h('span', { class: 'unit', 'aria-hidden': 'true' }, f.unit) : null, extra);
      const row = h('div', { class: 'setting', dataset: { key: key } },
        h('div', { class: 'setting-label' },
          h(labelTag, { for: labelTag === 'label' ? id : undefined, id: labelId }, label(f)),
          f.hint ? h('p', { class: 'hint', id: hintId }, f.hint) : null),
        h('div', { class: 'control' }, inline, error, detail, note));
      if (kind === 'readonly') return row;

      function read() {
        if (kind === 'bool') return control.checked;
        if (kind === 'number' || kind === 'slider') return numberOrText(control.value);
        return control.value;
      }
      function reset() {
        if (kind === 'bool') control.checked = all[key] === true;
        else if (kind === 'languages') control.value = all[key];
        else control.value = kind === 'list' || kind === 'flags' ? all[key] : (kind === 'microphone' || kind === 'model' ? all[key] || '' : shown(all[key]));
      }
      function same(a, b) {
        if (kind === 'languages') return JSON.stringify(a) === JSON.stringify(b);
        if (kind === 'number' || kind === 'slider') return String(a) === String(b);
        return shown(a) === shown(b === null || b === undefined ? '' : b);
      }
      let busy = false;
      function commit() {
        if (busy) return;
        const next = read();
        if (kind !== 'bool' && same(next, all[key]) && !error.textContent) return;
        busy = true;
        row.classList.remove('saved');
        error.textContent = '';
        detail.textContent = '';
        detail.hidden = true;
        control.removeAttribute('aria-invalid');
        note.textContent = 'Saving…';
        Promise.resolve().then(function () { return f.save(next, all); }).then(function () {
          all[key] = next;
          note.textContent = 'Saved';
          row.classList.add('saved');
        }, function (e) {
          note.textContent = '';
          if (e instanceof Kelvra.CommandError && e.unavailable) {
            control.disabled = true;
            reset();
            note.textContent = 'This setting cannot be changed in this version';
            row.dataset.unavailable = 'true';
          } else {
            Forms.showError(error, detail, e, kind === 'number' ? numberHint(f) : null);
            control.setAttribute('aria-invalid', 'true');
          }
        }).finally(function () {
          busy = false;
        });
      }
      control.addEventListener('change', commit);
      if (kind === 'slider') control.addEventListener('input', function () { extra.textContent = control.value; });
      control.addEventListener('keydown', function (e) {
        const single = control.tagName === 'INPUT' && kind !== 'bool';
        if (e.key === 'Enter' && single) {
          e.preventDefault();
          commit();
        } else if (e.key === 'Escape' && kind !== 'bool' && (single || control.tagName === 'TEXTAREA' || control.tagName === 'SELECT')) {
          e.preventDefault();
          reset();
          error.textContent = '';
          detail.textContent = '';
          detail.hidden = true;
          control.removeAttribute('aria-invalid');
        }
      });
      return row;
    }

    function label(f) {
      return f.label;
    }

    // Hands-free listening: the start phrase of the voice triggers starts dictation. Switched
    // here and on the pill; the line follows the program's own state.
    function alwaysOnBlock() {
      const box = h('input', { type: 'checkbox', id: 'setting-alwaysOn', 'aria-describedby': 'hint-alwaysOn' });
      const line = h('span', { class: 'muted', 'data-state': 'always-on', 'aria-live': 'polite' });
      const error = h('div', { class: 'field-error', role: 'alert', 'data-error-for': 'alwaysOn' });
      const TEXT = { disabled: 'Off', listening: 'Listening for the start phrase', dictating: 'Dictating' };
      function showState(state) {
        box.checked = state === 'listening' || state === 'dictating';
        line.textContent = TEXT[state] || '';
      }
      box.addEventListener('change', function () {
        error.textContent = '';
        box.disabled = true;
        api.toggleAlwaysOnDictation().then(function () { return api.getAlwaysOnState(); }).then(showState, function (e) {
          error.textContent = Forms.explain(e).sentence;
          return api.getAlwaysOnState().then(showState, function () {});
        }).finally(function () { box.disabled = false; });
      });
      stops.push(on('always-on-state-changed', showState));
      api.getAlwaysOnState().then(showState, function () {});
      return h('div', { class: 'setting', dataset: { key: 'alwaysOn' } },
        h('div', { class: 'setting-label' }, h('label', { for: box.id, id: 'label-alwaysOn' }, 'Hands-free listening'),
          h('p', { class: 'hint', id: 'hint-alwaysOn' }, 'Listens all the time and starts dictation when you say the start phrase of your voice triggers.')),
        h('div', { class: 'control' }, h('div', { class: 'control-line' }, box, line), error));
    }

    // The cloud provider, its server, model and API key, saved together. The key is never
    // shown or read back: the page knows only whether one is stored, so a change is saved with
    // the key typed again, and "Remove the key" stores the others without one.
    function cloudBlock(all) {
      let hasKey = all.hasCloudApiKey === true;
      const provider = h('select', { id: 'setting-cloudProvider', 'aria-describedby': 'hint-cloud' }, options(CLOUD_PROVIDERS, all.cloudProvider || ''));
      provider.value = all.cloudProvider || '';
      const host = h('input', { type: 'text', id: 'setting-cloudHostname', value: all.cloudHostname || '', spellcheck: 'false',
        placeholder: 'https://llm.example.org' });
      const model = h('input', { type: 'text', id: 'setting-cloudModelId', value: all.cloudModelId || '', spellcheck: 'false' });
      const key = h('input', { type: 'password', id: 'setting-cloudApiKey', autocomplete: 'off', spellcheck: 'false',
        'aria-describedby': 'cloud-key-state' });
      const keyState = h('span', { id: 'cloud-key-state', class: 'key-state', 'data-state': 'cloud-key' });
      const save = h('button', { type: 'button', class: 'primary', 'data-action': 'save-cloud' }, 'Save');
      const removeKey = h('button', { type: 'button', class: 'danger', 'data-action': 'remove-cloud-key' }, 'Remove the key');
      const error = h('div', { class: 'field-error', role: 'alert', 'data-error-for': 'cloud' });
      const detail = h('div', { class: 'field-detail', 'data-detail-for': 'cloud', hidden: true });
      const note = h('div', { class: 'field-note', 'data-note-for': 'cloud', 'aria-live': 'polite' });
      const hostRow = h('div', { class: 'cloud-line' }, h('label', { for: host.id }, 'Server address'), host);
      function showState() {
        keyState.textContent = hasKey ? 'A key is stored' : 'No key stored';
        keyState.dataset.set = hasKey ? 'true' : 'false';
        key.placeholder = hasKey ? 'Type it again to change' : 'Paste the key';
        removeKey.hidden = !hasKey;
        hostRow.hidden = provider.value !== 'custom';
      }
      provider.addEventListener('change', showState);
      function store(withKey) {
        error.textContent = '';
        detail.hidden = true;
        if (withKey && provider.value !== '' && key.value === '') {
          error.textContent = hasKey ? 'Type the API key again to save: the stored key is never shown.' : 'Enter the API key of the provider.';
          key.focus();
          return;
        }
        const typed = withKey ? key.value : '';
        note.textContent = 'Saving…';
        api.setCloudConfig(provider.value, typed, provider.value === 'custom' ? host.value.trim() : '', model.value.trim()).then(function () {
          hasKey = typed !== '';
          key.value = '';
          note.textContent = 'Saved';
          showState();
        }, function (e) {
          note.textContent = '';
          Forms.showError(error, detail, e);
        });
      }
      save.addEventListener('click', function () { store(true); });
      removeKey.addEventListener('click', function () {
        UI.confirm('Remove the stored API key? Cloud summaries stop until a key is entered again.', 'Remove').then(function (yes) {
          if (yes) store(false);
        });
      });
      key.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') { e.preventDefault(); store(true); }
      });
      showState();
      return h('div', { class: 'setting cloud', dataset: { key: 'cloud' } },
        h('div', { class: 'setting-label' }, h('label', { for: provider.id }, 'Cloud provider'),
          h('p', { class: 'hint', id: 'hint-cloud' }, 'Summaries with the “Cloud provider” choice are written by this service, with your key.')),
        h('div', { class: 'control' },
          h('div', { class: 'control-line' }, provider),
          hostRow,
          h('div', { class: 'cloud-line' }, h('label', { for: model.id }, 'Model'), model),
          h('div', { class: 'cloud-line' }, h('label', { for: key.id }, 'API key'), key, keyState),
          h('div', { class: 'control-line' }, save, removeKey),
          error, detail, note));
    }

    return function () {
      for (const stop of stops) stop();
    };
  }

  (window.Views = window.Views || {}).settings = mount;
})();
