// The settings view: every value of the all-settings answer, grouped by preference section.
// A change is saved at once through its own setter (on toggling, or when a text field is
// left or Enter is pressed; Escape puts the stored value back). The core's answer decides:
// its error text is shown beside the field, and a setter that is not built yet leaves the
// field read-only with a note.
(function () {
  'use strict';
  const { h } = UI;
  const { api } = Kelvra;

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

  // [key, label, kind, save(value, all)]; kinds: bool, number, text, list, json, readonly,
  // or an array of choices.
  const SECTIONS = [
    ['Voice activity', [
      ['vadOnSilence', 'Voice-activity detection', 'bool', (v) => api.setVadEnabled(v)],
      ['silenceThreshold', 'Silence threshold (ms)', 'number', (v) => api.setVadThreshold(v)],
      ['vadSensitivity', 'Sensitivity', 'number', (v) => api.setVadSensitivity(v)],
      ['vadMinSpeechDuration', 'Minimum speech duration (s)', 'number', (v) => api.setVadMinSpeechDuration(v)],
      ['vadSilencePadding', 'Silence padding (ms)', 'number', (v) => api.setVadSilencePadding(v)],
      ['snrEnabled', 'Signal-to-noise gate', 'bool', (v, all) => api.setSnrSettings(v, all.snrThreshold)],
      ['snrThreshold', 'Signal-to-noise threshold (dB)', 'number', (v, all) => api.setSnrSettings(all.snrEnabled, v)],
    ]],
    ['Audio', [
      ['microphone', 'Microphone (empty for the default)', 'text', (v) => api.setInputDevice(v)],
      ['enableAudioRecording', 'Keep audio recordings', 'bool', (v) => api.setEnableAudioRecording(v)],
      ['recordingFormat', 'Recording format', 'text', (v) => api.setRecordingFormat(v)],
      ['enableVoiceIoDictation', 'Voice processing for dictation', 'bool', (v) => api.setEnableVoiceIoDictation(v)],
      ['enableVoiceIoMeetings', 'Voice processing for meetings', 'bool', (v) => api.setEnableVoiceIoMeetings(v)],
      ['enableSoftwareAecDictation', 'Echo cancellation for dictation', 'bool', (v) => api.setEnableSoftwareAecDictation(v)],
      ['enableSoftwareAecMeetings', 'Echo cancellation for meetings', 'bool', (v) => api.setEnableSoftwareAecMeetings(v)],
      ['aecMicDelayMs', 'Echo canceller microphone delay (ms)', 'number', (v) => api.setAecMicDelayMs(v)],
      ['aecNoiseSuppression', 'Noise suppression', 'text', viaAec('aecNoiseSuppression')],
      ['aecEchoSuppression', 'Echo suppression', 'text', viaAec('aecEchoSuppression')],
      ['aecTransientSuppressor', 'Transient suppressor', 'bool', viaAec('aecTransientSuppressor')],
      ['aecHighPassFilter', 'High-pass filter', 'bool', viaAec('aecHighPassFilter')],
      ['linuxAudioCaptureMethod', 'Audio capture method', 'text', (v) => api.setLinuxAudioCaptureMethod(v)],
    ]],
    ['Models', [
      ['model', 'Speech model', 'text', (v) => api.selectModel(v)],
      ['turnDetectionEnabled', 'End-of-turn detection', 'bool', (v) => api.setTurnDetectionEnabled(v)],
      ['convertNumbersEnabled', 'Spoken numbers as digits', 'bool', (v) => api.setConvertNumbersEnabled(v)],
      ['inferenceBatchSizeMs', 'Inference batch size (ms)', 'number', (v) => api.setInferenceBatchSizeMs(v)],
      ['mixModeEnabled', 'Mixed mode', 'bool', (v) => api.setMixedModeEnabled(v)],
      ['asrIdleTimeoutMinutes', 'Unload the speech model after (minutes, 0 never)', 'number', (v) => api.setAsrIdleTimeoutMinutes(v)],
      ['llmIdleTimeoutMinutes', 'Unload the language model after (minutes, 0 never)', 'number', (v) => api.setLlmIdleTimeoutMinutes(v)],
      ['appleLocale', 'Platform speech locale', 'text', (v) => api.setAppleLocale(v)],
      ['decodingMethod', 'Decoding method', ['greedy_search', 'modified_beam_search'], viaSherpa('decodingMethod')],
      ['enableEndpoint', 'Endpoint detection', 'bool', viaSherpa('enableEndpoint')],
      ['rule1MinTrailingSilence', 'Rule 1: trailing silence (s)', 'number', viaSherpa('rule1MinTrailingSilence')],
      ['rule2MinTrailingSilence', 'Rule 2: trailing silence (s)', 'number', viaSherpa('rule2MinTrailingSilence')],
      ['rule3MinUtteranceLength', 'Rule 3: utterance length (s)', 'number', viaSherpa('rule3MinUtteranceLength')],
      ['maxActivePaths', 'Maximum active paths', 'number', viaSherpa('maxActivePaths')],
      ['hotwordsEnabled', 'Hotwords', 'bool', viaSherpa('hotwordsEnabled')],
      ['hotwordsList', 'Hotword list', 'text', viaSherpa('hotwordsList')],
      ['hotwordsScore', 'Hotword score', 'number', viaSherpa('hotwordsScore')],
      ['hotwordsMode', 'Hotword mode', 'text', viaSherpa('hotwordsMode')],
      ['hotwordsBpeModelPath', 'Hotword BPE model path', 'text', viaSherpa('hotwordsBpeModelPath')],
    ]],
    ['General', [
      ['firstRunCompleted', 'First-run wizard completed', 'bool', (v) => api.setFirstRunCompleted(v)],
      ['globalShortcut', 'Dictation shortcut', 'text', (v) => api.setGlobalShortcut(v)],
      ['dictationFinalsOnly', 'Type only final text', 'bool', (v) => api.setDictationFinalsOnly(v)],
      ['supportedLanguages', 'Languages (comma-separated codes)', 'list', (v) => api.setSupportedLanguages(v)],
      ['translationSourceLanguage', 'Translate from', 'text', (v, all) => api.setTranslationLanguages(v, all.translationTargetLanguage)],
      ['translationTargetLanguage', 'Translate to', 'text', (v, all) => api.setTranslationLanguages(all.translationSourceLanguage, v)],
      ['shortcuts', 'Text shortcuts (JSON)', 'json', (v) => api.setShortcuts(v)],
      ['wakeWords', 'Wake words (JSON)', 'json', (v) => api.setWakeWords(v)],
      ['voiceCommands', 'Voice commands (JSON)', 'json', (v) => api.setVoiceCommands(v)],
      ['customPrompts', 'Custom prompts (JSON)', 'json', (v) => api.setCustomPrompts(v)],
      ['showConferenceWindow', 'Open the meeting window for meetings', 'bool', (v) => api.setShowConferenceWindow(v)],
      ['performanceProfile', 'Performance profile', 'text', (v) => api.setPerformanceProfile(v)],
      ['hasCompletedPerformanceSetup', 'Performance setup completed', 'readonly'],
      ['defaultMeetingPipelineId', 'Default meeting pipeline', 'text', (v) => api.setDefaultMeetingPipeline(v)],
      // The cloud settings are changed together with the API key, which the pages never see.
      ['cloudProvider', 'Cloud provider', 'readonly'],
      ['cloudHostname', 'Cloud host name', 'readonly'],
      ['cloudModelId', 'Cloud model', 'readonly'],
      ['hasCloudApiKey', 'Cloud API key stored', 'readonly'],
      ['nuvrel_integration', 'Softphone integration', ['unknown', 'enabled', 'disabled'], (v) => api.setNuvrelIntegration(v)],
      ['useOfflineModelForMeetings', 'Offline model for meetings', 'bool', (v) => api.setUseOfflineModelForMeetings(v)],
      ['useOfflineModelForFileUpload', 'Offline model for uploaded files', 'bool', (v) => api.setUseOfflineModelForFileUpload(v)],
      ['useOfflineModelForWatchFolders', 'Offline model for watched folders', 'bool', (v) => api.setUseOfflineModelForWatchFolders(v)],
      ['offlineModelPathOverride', 'Offline model path', 'text', (v) => api.setOfflineModelPathOverride(v)],
    ]],
  ];

  // A JSON number stays a number; anything else goes to the core as typed, so that the
  // core's own refusal is what the user reads.
  function numberOrText(text) {
    const t = text.trim();
    return /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/.test(t) ? Number(t) : text;
  }

  function shown(value) {
    if (value === null || value === undefined) return '';
    if (Array.isArray(value)) return value.join(', ');
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  function mount(container) {
    const status = h('p', { class: 'muted', role: 'status' }, 'Loading the settings…');
    const body = h('div');
    container.append(h('h1', null, 'Settings'), status, body);

    api.getAllSettings().then(function (all) {
      status.textContent = '';
      render(all || {});
    }, function (e) {
      status.textContent = 'The settings could not be read: ' + UI.message(e);
    });

    function render(all) {
      const known = new Set();
      for (const [title, fields] of SECTIONS) {
        const present = fields.filter(function (f) { return Object.prototype.hasOwnProperty.call(all, f[0]); });
        if (!present.length) continue;
        const section = h('section', { class: 'settings-section', 'aria-label': title }, h('h2', null, title));
        for (const f of present) {
          known.add(f[0]);
          section.append(field(all, f));
        }
        body.append(section);
      }
      // Values the table does not know yet are still shown.
      const others = Object.keys(all).filter(function (k) { return !known.has(k); });
      if (others.length) {
        const section = h('section', { class: 'settings-section', 'aria-label': 'Other' }, h('h2', null, 'Other'));
        for (const key of others) section.append(field(all, [key, key, 'readonly']));
        body.append(section);
      }
    }

    function field(all, entry) {
      const [key, label, kind, save] = entry;
      const id = 'setting-' + key;
      const value = all[key];
      const error = h('div', { class: 'field-error', role: 'alert', 'data-error-for': key });
      const note = h('div', { class: 'field-note', 'data-note-for': key });
      let control;
      if (kind === 'bool') {
        control = h('input', { type: 'checkbox', id: id, checked: value === true });
      } else if (Array.isArray(kind)) {
        const choices = kind.includes(value) ? kind : [value].concat(kind);
        control = h('select', { id: id }, choices.map(function (c) { return h('option', { value: c }, c); }));
        control.value = value;
      } else if (kind === 'json') {
        control = h('textarea', { id: id, spellcheck: 'false' });
        control.value = shown(value);
      } else if (kind === 'readonly') {
        control = h('output', { id: id }, typeof value === 'boolean' ? (value ? 'yes' : 'no') : shown(value));
      } else {
        control = h('input', { type: 'text', id: id, value: shown(value), spellcheck: 'false', inputmode: kind === 'number' ? 'decimal' : undefined });
      }
      control.dataset.key = key;
      const row = h('div', { class: 'setting', dataset: { key: key } },
        h('label', { for: id }, label), h('div', { class: 'control' }, control, error, note));
      if (kind === 'readonly') return row;

      function read() {
        if (kind === 'bool') return control.checked;
        if (kind === 'number') return numberOrText(control.value);
        if (kind === 'list') return control.value.split(',').map(function (s) { return s.trim(); }).filter(Boolean);
        return control.value;
      }
      function reset() {
        if (kind === 'bool') control.checked = all[key] === true;
        else control.value = shown(all[key]);
      }
      let busy = false;
      function commit() {
        if (busy) return;
        const next = read();
        if (kind !== 'bool' && shown(next) === shown(all[key]) && !error.textContent) return;
        busy = true;
        row.classList.remove('saved');
        error.textContent = '';
        note.textContent = 'Saving…';
        Promise.resolve().then(function () { return save(next, all); }).then(function () {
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
            error.textContent = UI.message(e);
          }
        }).finally(function () {
          busy = false;
        });
      }
      control.addEventListener('change', commit);
      control.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' && kind !== 'json' && kind !== 'bool' && control.tagName === 'INPUT') {
          e.preventDefault();
          commit();
        } else if (e.key === 'Enter' && kind === 'json' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          commit();
        } else if (e.key === 'Escape' && kind !== 'bool') {
          e.preventDefault();
          reset();
          error.textContent = '';
        }
      });
      return row;
    }
  }

  (window.Views = window.Views || {}).settings = mount;
})();
