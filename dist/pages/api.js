// The one place where the pages reach the core. Every command a page uses has a helper here
// that names it once, with its arguments under their camelCase keys; no page calls
// kelvra.invoke itself. A command the core routes but has not built yet answers
// "Command <name> not found": the helpers turn that into an error whose `unavailable` is true,
// so that a page can say the feature is not there instead of failing.
(function () {
  'use strict';
  const bridge = window.kelvra;

  class CommandError extends Error {
    constructor(command, message) {
      super(message);
      this.command = command;
      this.unavailable = message === 'Command ' + command + ' not found';
    }
  }

  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try {
      return JSON.stringify(e);
    } catch (_) {
      return String(e);
    }
  }

  function call(command, args) {
    if (!bridge) return Promise.reject(new CommandError(command, 'No connection to the core'));
    return bridge.invoke(command, args === undefined ? {} : args).catch(function (e) {
      throw new CommandError(command, text(e));
    });
  }

  // Subscribes to a core event; the callback gets the payload. Returns the unsubscriber.
  function on(event, callback) {
    if (!bridge) return function () {};
    return bridge.listen(event, function (e) { callback(e.payload); });
  }

  const api = {
    // first run and settings
    checkFirstRun: () => call('check_first_run'),
    completeOnboarding: (initialLanguage) => call('complete_onboarding', { initialLanguage: initialLanguage }),
    getAllSettings: () => call('get_all_settings'),
    setVadEnabled: (enabled) => call('set_vad_enabled', { enabled: enabled }),
    setVadThreshold: (thresholdMs) => call('set_vad_threshold', { thresholdMs: thresholdMs }),
    setVadSensitivity: (sensitivity) => call('set_vad_sensitivity', { sensitivity: sensitivity }),
    setVadMinSpeechDuration: (duration) => call('set_vad_min_speech_duration', { duration: duration }),
    setVadSilencePadding: (paddingMs) => call('set_vad_silence_padding', { paddingMs: paddingMs }),
    setSnrSettings: (enabled, threshold) => call('set_snr_settings', { enabled: enabled, threshold: threshold }),
    setTurnDetectionEnabled: (enabled) => call('set_turn_detection_enabled', { enabled: enabled }),
    setInferenceBatchSizeMs: (sizeMs) => call('set_inference_batch_size_ms', { sizeMs: sizeMs }),
    setAsrIdleTimeoutMinutes: (minutes) => call('set_asr_idle_timeout_minutes', { minutes: minutes }),
    setLlmIdleTimeoutMinutes: (minutes) => call('set_llm_idle_timeout_minutes', { minutes: minutes }),
    setRecordingFormat: (format) => call('set_recording_format', { format: format }),
    setWakeWords: (wakeWords) => call('set_wake_words', { wakeWords: wakeWords }),
    setGlobalShortcut: (shortcut) => call('set_global_shortcut', { shortcut: shortcut }),
    setFirstRunCompleted: (completed) => call('set_first_run_completed', { completed: completed }),
    setSupportedLanguages: (languages) => call('set_supported_languages', { languages: languages }),
    setCustomPrompts: (prompts) => call('set_custom_prompts', { prompts: prompts }),
    setDictationFinalsOnly: (enabled) => call('set_dictation_finals_only', { enabled: enabled }),
    setOfflineModelPathOverride: (path) => call('set_offline_model_path_override', { path: path }),
    setOnnxRuntimeReleaseHost: (host) => call('set_onnx_runtime_release_host', { host: host }),
    setDiarizationModelRepository: (repository) => call('set_diarization_model_repository', { repository: repository }),
    setTranslationModelRepository: (repository) => call('set_translation_model_repository', { repository: repository }),
    installLlmModel: (modelId) => call('install_llm_model', { modelId: modelId }),
    setNuvrelIntegration: (value) => call('set_nuvrel_integration', { value: value }),
    setSherpaParams: (params) => call('set_sherpa_params', { params: params }),
    setConvertNumbersEnabled: (enabled) => call('set_convert_numbers_enabled', { enabled: enabled }),
    setEnableAudioRecording: (enabled) => call('set_enable_audio_recording', { enabled: enabled }),
    setEnableVoiceIoDictation: (enabled) => call('set_enable_voice_io_dictation', { enabled: enabled }),
    setEnableVoiceIoMeetings: (enabled) => call('set_enable_voice_io_meetings', { enabled: enabled }),
    setEnableSoftwareAecDictation: (enabled) => call('set_enable_software_aec_dictation', { enabled: enabled }),
    setEnableSoftwareAecMeetings: (enabled) => call('set_enable_software_aec_meetings', { enabled: enabled }),
    setLinuxAudioCaptureMethod: (method) => call('set_linux_audio_capture_method', { method: method }),
    setShortcuts: (shortcuts) => call('set_shortcuts', { shortcuts: shortcuts }),
    setTranslationLanguages: (source, target) => call('set_translation_languages', { source: source, target: target }),
    setUseOfflineModelForMeetings: (enabled) => call('set_use_offline_model_for_meetings', { enabled: enabled }),
    setUseOfflineModelForFileUpload: (enabled) => call('set_use_offline_model_for_file_upload', { enabled: enabled }),
    setUseOfflineModelForWatchFolders: (enabled) =>
      call('set_use_offline_model_for_watch_folders', { enabled: enabled }),
    setInputDevice: (deviceName) => call('set_input_device', { deviceName: deviceName }),
    selectModel: (modelId) => call('select_model', { modelId: modelId }),
    setAppleLocale: (locale) => call('set_apple_locale', { locale: locale }),
    setVoiceCommands: (commands) => call('set_voice_commands', { commands: commands }),
    setAecMicDelayMs: (delayMs) => call('set_aec_mic_delay_ms', { delayMs: delayMs }),
    setAecTuning: (t) => call('set_aec_tuning', {
      noiseSuppression: t.noiseSuppression,
      echoSuppression: t.echoSuppression,
      transientSuppressor: t.transientSuppressor,
      highPassFilter: t.highPassFilter,
    }),
    setMixedModeEnabled: (enabled) => call('set_mixed_mode_enabled', { enabled: enabled }),
    setShowConferenceWindow: (enabled) => call('set_show_conference_window', { enabled: enabled }),
    setPerformanceProfile: (profile) => call('set_performance_profile', { profile: profile }),
    setPerformanceSetupComplete: () => call('set_performance_setup_complete'),
    setDefaultMeetingPipeline: (pipelineId) => call('set_default_meeting_pipeline', { pipelineId: pipelineId }),

    // history and transcripts
    getHistory: () => call('get_history'),
    deleteHistoryItem: (id) => call('delete_history_item', { id: id }),
    // A note of the notes editor: a history item of type "note", replaced whole when its id is given.
    saveNote: (id, text) => call('save_history_item', {
      id: id || null, timestamp: new Date().toISOString(), text: text, preview: text.slice(0, 100), itemType: 'note',
      durationSec: null, audioPaths: null, keepAudio: null, sourceApp: null, title: null,
    }),
    getTranscriptData: (historyId) => call('get_transcript_data', { historyId: historyId }),
    updateSpeakerNames: (historyId, changes) => call('update_speaker_names', { historyId: historyId, changes: changes }),
    // The chosen path, or null when the user cancels; only such a path may be written.
    showSaveDialog: (title, defaultName) => call('show_save_dialog', { title: title, defaultName: defaultName }),
    writeTextFileAtPath: (path, content) => call('write_text_file_at_path', { path: path, content: content }),

    // dictation and windows
    toggleDictation: () => call('toggle_dictation'),
    getAlwaysOnState: () => call('get_always_on_state'),
    toggleAlwaysOnDictation: () => call('toggle_always_on_dictation'),
    getDictationState: () => call('get_dictation_state'),
    ensureWindowExists: (label) => call('ensure_window_exists', { label: label }),
    showMainAt: (view) => call('show_main_at', { view: view }),

    // meetings
    prepareMeetingMode: () => call('prepare_meeting_mode'),
    toggleMeetingRecording: () => call('toggle_meeting_recording'),
    isMeetingModeActive: () => call('is_meeting_mode_active'),
    // A recorded meeting's audio through recognition and diarization again.
    replayMeetingAudio: (path) => call('replay_meeting_audio', { path: path }),
    getMeetingTranscripts: () => call('get_meeting_transcripts'),

    // file transcription: the path comes from the open dialog or a drop, never typed by a page
    pickWavFile: () => call('pick_wav_file'),
    // Every format the decoder reads.
    pickAudioFile: () => call('pick_audio_file'),
    // the offline transcriber: a model file, a voice-activity file, then a WAV file
    pickModelFile: () => call('pick_model_file'),
    pickSileroFile: () => call('pick_silero_file'),
    loadOfflineModel: (modelPath, sileroPath) => call('load_offline_model', { modelPath: modelPath, sileroPath: sileroPath || null }),
    transcribeWavOffline: (wavPath, sileroPath) => call('transcribe_wav_offline', { wavPath: wavPath, sileroPath: sileroPath || null }),
    checkFileChannels: (path) => call('check_file_channels', { path: path }),
    transcribeFile: (path, separateChannels) =>
      call('transcribe_file', { path: path, separateChannels: separateChannels, language: null }),

    // jobs, watched folders and pipelines
    getJobs: () => call('get_jobs'),
    retryJob: (id) => call('retry_job', { id: id }),
    deleteJob: (id) => call('delete_job', { id: id }),
    getWatchers: () => call('get_watchers'),
    addWatcher: (config) => call('add_watcher', { config: config }),
    // The folder dialog: the chosen folder's path, or null.
    pickWatchFolder: () => call('pick_watch_folder'),
    updateWatcher: (config) => call('update_watcher', { config: config }),
    removeWatcher: (id) => call('remove_watcher', { id: id }),
    getPipelines: () => call('get_pipelines'),
    savePipeline: (pipeline) => call('save_pipeline', { pipeline: pipeline }),
    deletePipeline: (id) => call('delete_pipeline', { id: id }),
    checkPipelineReadiness: (pipelineId) => call('check_pipeline_readiness', { pipelineId: pipelineId }),
    // Jobs for a history item with a recording: its speakers found, or named by the language model.
    enqueuePostHocDiarization: (historyId) => call('enqueue_post_hoc_diarization', { historyId: historyId }),
    enqueueLlmDiarization: (historyId) => call('enqueue_llm_diarization', { historyId: historyId }),

    // live subtitles
    getSubtitlesInfo: () => call('get_subtitles_info'),
    isSubtitlesActive: () => call('is_subtitles_active'),
    startSubtitles: () => call('start_subtitles'),
    stopSubtitles: () => call('stop_subtitles'),

    // speech models, the catalogue and downloads
    getModels: () => call('get_models'),
    fetchTolvaLanguages: () => call('fetch_tolva_languages'),
    fetchTolvaModels: (languageIso) => call('fetch_tolva_models', { languageIso: languageIso }),
    selectTolvaModel: (model) => call('select_tolva_model', { model: model }),
    cancelDownload: () => call('cancel_download'),
    deleteModel: (modelId) => call('delete_model', { modelId: modelId }),
    // language models
    getDiarizationModelStatus: () => call('get_diarization_model_status'),
    downloadDiarizationModel: () => call('download_diarization_model'),
    installDiarizationModel: () => call('install_diarization_model'),
    deleteDiarizationModel: () => call('delete_diarization_model'),
    getAvailableLlms: () => call('get_available_llms'),
    downloadLlmModel: (modelId) => call('download_llm_model', { modelId: modelId }),
    cancelLlmDownload: () => call('cancel_llm_download'),
    selectLlmModel: (modelId) => call('select_llm_model', { modelId: modelId }),
    deleteLlmModel: (modelId) => call('delete_llm_model', { modelId: modelId }),
    // One prompt over a transcript: a saved prompt by its id ('' for none), and a system
    // prompt (null for the core's default). The answer arrives as events; the call ends with it.
    startLlmInference: (promptId, transcriptText, systemPrompt) => call('start_llm_inference',
      systemPrompt === null || systemPrompt === undefined
        ? { promptId: promptId, transcriptText: transcriptText }
        : { promptId: promptId, transcriptText: transcriptText, systemPrompt: systemPrompt }),
    abortLlmInference: () => call('abort_llm_inference'),

    // devices and the cloud provider
    getInputDevices: () => call('get_input_devices'),
    // Watches the microphones coming and going; the program does not start it by itself.
    startDeviceWatcher: () => call('start_device_watcher'),
    // Writes the preferences held in memory to settings.json (the microphone is kept only in memory until then).
    savePreferences: () => call('save_preferences'),
    setCloudConfig: (provider, apiKey, hostname, modelId) =>
      call('set_cloud_config', { provider: provider, apiKey: apiKey, hostname: hostname, modelId: modelId }),

    // the jobs left over from the last run
    checkStartupQueue: () => call('check_startup_queue'),
    clearStartupQueue: () => call('clear_startup_queue'),
    startQueueProcessing: () => call('start_queue_processing'),

    // sign-in
    oauthGetStatus: () => call('oauth_get_status'),
    oauthLogin: () => call('oauth_login'),
    oauthLogout: () => call('oauth_logout'),
  };

  window.Kelvra = Object.freeze({
    label: bridge ? bridge.label : '',
    connected: Boolean(bridge),
    api: Object.freeze(api),
    on: on,
    CommandError: CommandError,
  });
})();
