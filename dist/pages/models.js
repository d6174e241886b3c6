// The models view: the installed speech models with the one in use marked; the vendor's
// catalogue by language, each model with a download that shows its progress (percentage,
// bytes and speed; a moving bar when the size is unknown) and can be cancelled; the local
// language models with their download state; and the performance profile with what it needs.
// Lists are read again when the core announces "models-updated" or "model-changed".
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;

  const LANGUAGE_NAMES = { EN: 'English', DE: 'German', FR: 'French', ES: 'Spanish', IT: 'Italian', NL: 'Dutch',
    PT: 'Portuguese', PL: 'Polish', SV: 'Swedish', DA: 'Danish', NB: 'Norwegian', FI: 'Finnish', CS: 'Czech',
    TR: 'Turkish', RU: 'Russian', UK: 'Ukrainian', JA: 'Japanese', KO: 'Korean', ZH: 'Chinese', AR: 'Arabic' };

  // The vendor's model names made readable ("tolva-de-64-streaming" is "German - Balanced (64L)").
  function friendly(name) {
    const text = String(name || '');
    if (!text) return 'Unknown model';
    if (!/tolva/i.test(text)) return text;
    const pieces = text.split('-');
    let language = pieces.length >= 2 ? pieces[1] : 'Unknown';
    if (language.length === 2) language = LANGUAGE_NAMES[language.toUpperCase()] || language.toUpperCase();
    const upper = text.toUpperCase();
    let size = 'Standard';
    if (upper.includes('-16-')) size = 'Ultra Fast (16L)';
    else if (upper.includes('-32-')) size = 'Fast (32L)';
    else if (upper.includes('-64-')) size = 'Balanced (64L)';
    else if (upper.includes('-128-')) size = 'Best Quality (128L)';
    return language + ' - ' + size;
  }

  // The local model each performance profile uses.
  const PROFILE_MODELS = { off: null, light: 'qwen3-0.6b', standard: 'lfm2-2.6b-transcript', advanced: 'qwen3-4b',
    maximum: 'qwen3-8b', 'gemma-e2b': 'gemma-4-e2b', 'gemma-e4b': 'gemma-4-e4b', 'gemma-12b': 'gemma-4-12b', cloud: null };
  const PROFILE_NAMES = { off: 'Off', light: 'Light', standard: 'Standard', advanced: 'Advanced', maximum: 'Maximum',
    'gemma-e2b': 'Gemma E2B', 'gemma-e4b': 'Gemma E4B', 'gemma-12b': 'Gemma 12B', cloud: 'Cloud provider' };

  // The translation model has no download address of its own: the setting names one.
  const TRANSLATION_MODEL = 'translategemma-4b-it-q4';
  const TRANSLATION_HOW = 'No download site is known for this model: install a .gguf file you have, or name the site that holds it in Settings (Translation model download site).';

  function errorLine(e) {
    const said = Forms.explain(e);
    return h('div', { class: 'model-error', role: 'alert' }, h('span', { class: 'error' }, said.sentence),
      said.detail ? h('div', { class: 'field-detail' }, said.detail) : null);
  }

  function mount(container, nav, opened) {
    const installedStatus = h('p', { class: 'muted', role: 'status', 'data-status': 'installed' });
    const installedList = h('ul', { class: 'model-list', 'aria-label': 'Installed speech models', 'data-list': 'installed' });
    const languageSelect = h('select', { id: 'catalogue-language', 'aria-label': 'Language of the models to download' });
    const catalogueStatus = h('p', { class: 'muted', role: 'status', 'data-status': 'catalogue' });
    const catalogueList = h('ul', { class: 'model-list', 'aria-label': 'Speech models to download', 'data-list': 'catalogue' });
    const llmStatus = h('p', { class: 'muted', role: 'status', 'data-status': 'llm' });
    const llmList = h('ul', { class: 'model-list', 'aria-label': 'Language models', 'data-list': 'llm' });
    const profileSelect = h('select', { id: 'performance-profile', 'aria-describedby': 'profile-needs' },
      Object.keys(PROFILE_NAMES).map(function (p) { return h('option', { value: p }, PROFILE_NAMES[p]); }));
    const profileNeeds = h('div', { id: 'profile-needs', class: 'profile-needs', 'aria-live': 'polite' });
    const speakerStatus = h('p', { class: 'muted', role: 'status', 'data-status': 'speakers' });
    const speakerDownload = h('button', { type: 'button', 'data-action': 'download-speakers' }, 'Download');
    const speakerInstall = h('button', { type: 'button', 'data-action': 'install-speakers' }, 'Install a model file…');
    const speakerRemove = h('button', { type: 'button', class: 'danger', 'data-action': 'remove-speakers', hidden: true }, 'Remove');
    const speakerLine = h('div', { class: 'model-line', 'data-line': 'speakers' });
    container.append(h('h1', null, 'Models'));
    // What the view was opened to tell (the onboarding ended without a model of its language).
    if (opened && opened.notice) container.append(h('p', { class: 'notice', role: 'status', 'data-state': 'missing-model' }, opened.notice));
    container.append(
      h('section', { class: 'settings-section', 'aria-labelledby': 'models-installed' },
        h('h2', { id: 'models-installed' }, 'Speech models on this computer'), installedStatus, installedList),
      h('section', { class: 'settings-section', 'aria-labelledby': 'models-catalogue' },
        h('h2', { id: 'models-catalogue' }, 'Download speech models'),
        h('div', { class: 'control-line' }, h('label', { for: languageSelect.id }, 'Language'), languageSelect),
        catalogueStatus, catalogueList),
      h('section', { class: 'settings-section', 'aria-labelledby': 'models-llm' },
        h('h2', { id: 'models-llm' }, 'Language models'),
        h('p', { class: 'hint' }, 'They write summaries, chapters and answers on this computer.'), llmStatus, llmList),
      h('section', { class: 'settings-section', 'aria-labelledby': 'models-speakers' },
        h('h2', { id: 'models-speakers' }, 'Speaker labels'),
        h('p', { class: 'hint' }, 'Tells the people in a meeting apart. Download the model from the site named in Settings, or install a .onnx model file you have.'),
        speakerStatus, h('div', { class: 'control-line' }, speakerDownload, speakerInstall, speakerRemove), speakerLine),
      h('section', { class: 'settings-section', 'aria-labelledby': 'models-profile' },
        h('h2', { id: 'models-profile' }, 'Performance profile'),
        h('div', { class: 'control-line' }, h('label', { for: profileSelect.id }, 'Summaries and chapters'), profileSelect),
        profileNeeds));

    let installed = [];
    let current = '';
    let llms = [];
    // The translation model's download site (a setting); empty: it cannot be downloaded.
    let translationSite = '';
    // The speech-model download in flight: {model, meter, row}; one at a time.
    let download = null;
    // The language-model download in flight: {id, meter}.
    let llmDownload = null;
    let gone = false;

    // ---- installed speech models ----
    function loadInstalled() {
      return Promise.all([api.getModels(), api.getAllSettings().catch(function () { return {}; })]).then(function (answers) {
        if (gone) return;
        installed = Array.isArray(answers[0]) ? answers[0] : [];
        current = (answers[1] && answers[1].model) || current;
        translationSite = (answers[1] && answers[1].translationModelRepository) || '';
        if (llms.length) renderLlms();
        if (answers[1] && PROFILE_NAMES[answers[1].performanceProfile]) profileSelect.value = answers[1].performanceProfile;
        renderInstalled();
        renderCatalogue();
      }, function (e) {
        installedStatus.textContent = 'The installed models could not be read. ' + Forms.explain(e).sentence;
      });
    }
    function renderInstalled() {
      clear(installedList);
      installedStatus.textContent = installed.length ? '' : 'No speech model is installed yet. Download one below.';
      for (const m of installed) {
        const inUse = m.id === current;
        const streaming = m.model_type === 'StreamingTransducer';
        const use = h('button', { type: 'button', 'data-action': 'use-model', disabled: inUse || !streaming,
          'aria-label': 'Use ' + friendly(m.name) }, inUse ? 'In use' : 'Use');
        const remove = h('button', { type: 'button', class: 'danger', 'data-action': 'delete-model', disabled: inUse,
          'aria-label': 'Delete ' + friendly(m.name), title: inUse ? 'Choose another model first' : undefined }, 'Delete');
        const line = h('div', { class: 'model-message' });
        use.addEventListener('click', function () {
          use.disabled = true;
          clear(line);
          line.append(h('span', { class: 'muted' }, 'Loading…'));
          api.selectModel(m.id).then(function () {
            current = m.id;
            renderInstalled();
          }, function (e) {
            clear(line);
            line.append(errorLine(e));
            use.disabled = false;
          });
        });
        remove.addEventListener('click', function () {
          UI.confirm('Delete ' + friendly(m.name) + ' from this computer? It can be downloaded again.', 'Delete').then(function (yes) {
            if (!yes) return;
            api.deleteModel(m.id).then(loadInstalled, function (e) {
              clear(line);
              line.append(errorLine(e));
            });
          });
        });
        installedList.append(h('li', { class: 'model-item' + (inUse ? ' in-use' : ''), dataset: { id: m.id, current: inUse ? 'true' : 'false' } },
          h('div', { class: 'model-main' },
            h('span', { class: 'model-name' }, friendly(m.name)),
            inUse ? h('span', { class: 'badge', 'data-badge': 'in-use' }, 'In use') : null,
            h('span', { class: 'model-meta muted' }, [m.language, streaming ? 'for dictation and meetings' : 'for files (offline)'].filter(Boolean).join(' · '))),
          h('div', { class: 'actions' }, use, remove), line));
      }
    }

    // ---- the catalogue ----
    let catalogue = [];
    // The catalogue's last failure, shown (with its way to try again) until a read succeeds:
    // the installed list's changes redraw the catalogue and must not drop it.
    let catalogueFailure = null;
    // How the last download of each catalogue model ended, until it is tried again.
    const results = {};
    function loadLanguages() {
      catalogueStatus.textContent = 'Reading the catalogue…';
      return api.fetchTolvaLanguages().then(function (langs) {
        if (gone) return;
        clear(languageSelect);
        const list = Array.isArray(langs) ? langs : [];
        for (const l of list) languageSelect.append(h('option', { value: l.iso }, l.name + ' (' + l.iso + ')'));
        const wanted = (navigator.language || 'en').slice(0, 2).toLowerCase();
        const match = list.find(function (l) { return String(l.iso).toLowerCase() === wanted; }) || list[0];
        if (!match) {
          catalogueStatus.textContent = 'The catalogue lists no languages.';
          return;
        }
        languageSelect.value = match.iso;
        return loadCatalogue();
      }, function (e) {
        catalogueStatus.textContent = '';
        languageSelect.disabled = true;
        catalogueFailure = function () {
          const again = h('button', { type: 'button', 'data-action': 'retry-catalogue' }, 'Try again');
          again.addEventListener('click', function () {
            catalogueFailure = null;
            languageSelect.disabled = false;
            loadLanguages();
          });
          return h('li', { class: 'model-item' }, h('div', null, h('span', { class: 'error' }, 'The catalogue of models could not be read.'),
            h('div', { class: 'field-detail' }, Forms.explain(e).detail || '')), h('div', { class: 'actions' }, again));
        };
        renderCatalogue();
      });
    }
    function loadCatalogue() {
      const iso = languageSelect.value;
      catalogueStatus.textContent = 'Reading the catalogue…';
      return api.fetchTolvaModels(iso).then(function (list) {
        if (gone || iso !== languageSelect.value) return;
        catalogueFailure = null;
        catalogue = Array.isArray(list) ? list : [];
        catalogueStatus.textContent = catalogue.length ? '' : 'No models for this language.';
        renderCatalogue();
      }, function (e) {
        catalogueStatus.textContent = '';
        catalogueFailure = function () { return h('li', null, errorLine(e)); };
        renderCatalogue();
      });
    }
    languageSelect.addEventListener('change', loadCatalogue);

    function isInstalled(model) {
      return installed.some(function (m) { return m.id === 'tolva-' + model.model_id; });
    }
    function renderCatalogue() {
      clear(catalogueList);
      if (catalogueFailure) return catalogueList.append(catalogueFailure());
      for (const model of catalogue) {
        const mine = Boolean(download && download.meter && download.model.model_id === model.model_id);
        const have = isInstalled(model);
        const item = h('li', { class: 'model-item', dataset: { modelId: model.model_id, installed: have ? 'true' : 'false' } });
        const main = h('div', { class: 'model-main' },
          h('span', { class: 'model-name' }, friendly(model.name)),
          have ? h('span', { class: 'badge', 'data-badge': 'installed' }, 'Installed') : null,
          h('span', { class: 'model-meta muted' }, [model.file_size ? Forms.bytes(model.file_size) : null,
            model.streaming ? 'for dictation and meetings' : 'for files (offline)'].filter(Boolean).join(' · ')),
          model.description ? h('span', { class: 'model-description' }, model.description) : null);
        const actions = h('div', { class: 'actions' });
        const line = h('div', { class: 'model-message' });
        if (mine) {
          const cancel = h('button', { type: 'button', 'data-action': 'cancel-download', 'aria-label': 'Cancel the download of ' + friendly(model.name) }, 'Cancel');
          cancel.addEventListener('click', function () {
            cancel.disabled = true;
            api.cancelDownload().catch(function (e) { line.append(errorLine(e)); });
          });
          actions.append(cancel);
          line.append(download.meter.element);
        } else if (!have) {
          const get = h('button', { type: 'button', class: 'primary', 'data-action': 'download-model', disabled: Boolean(download),
            'aria-label': 'Download ' + friendly(model.name) }, 'Download');
          get.addEventListener('click', function () { start(model); });
          actions.append(get);
        }
        if (!mine && results[model.model_id]) line.append(results[model.model_id]);
        item.append(main, actions, line);
        catalogueList.append(item);
      }
    }
    function start(model) {
      const meter = Forms.progressMeter('Download of ' + friendly(model.name));
      meter.update({ downloaded: 0, total: model.file_size || null, percentage: model.file_size ? 0 : null, status: 'downloading' });
      delete results[model.model_id];
      download = { model: model, meter: meter };
      renderCatalogue();
      const focus = catalogueList.querySelector('[data-action=cancel-download]');
      if (focus) focus.focus();
      api.selectTolvaModel(model).then(function () {
        finish(model, h('span', { class: 'ok', 'data-result': 'installed' }, friendly(model.name) + ' is installed' +
          (model.streaming ? ' and in use.' : '.')));
        if (model.streaming) current = 'tolva-' + model.model_id;
        return loadInstalled();
      }, function (e) {
        const said = Forms.explain(e);
        finish(model, said.sentence === 'The download was cancelled.'
          ? h('span', { class: 'muted', 'data-result': 'cancelled' }, 'The download was cancelled.')
          : h('span', { 'data-result': 'failed' }, errorLine(e)));
        return loadInstalled();
      });
    }
    function finish(model, message) {
      results[model.model_id] = message;
      download = null;
      renderCatalogue();
      const first = catalogueList.querySelector('[data-model-id="' + CSS.escape(model.model_id) + '"] button') || languageSelect;
      if (document.activeElement === document.body || !document.activeElement) first.focus();
    }

    // ---- language models ----
    function loadLlms() {
      return api.getAvailableLlms().then(function (list) {
        if (gone) return;
        llms = Array.isArray(list) ? list : [];
        llmStatus.textContent = '';
        renderLlms();
        showNeeds();
      }, function (e) {
        llmStatus.textContent = '';
        clear(llmList);
        llmList.append(h('li', null, errorLine(e)));
      });
    }
    function renderLlms() {
      clear(llmList);
      for (const m of llms) {
        const mine = llmDownload && llmDownload.id === m.id;
        const actions = h('div', { class: 'actions' });
        const line = h('div', { class: 'model-message' });
        if (mine) {
          const cancel = h('button', { type: 'button', 'data-action': 'cancel-llm-download', 'aria-label': 'Cancel the download of ' + m.name }, 'Cancel');
          cancel.addEventListener('click', function () { api.cancelLlmDownload().catch(function (e) { line.append(errorLine(e)); }); });
          actions.append(cancel);
          line.append(llmDownload.meter.element);
        } else if (!m.downloaded) {
          const noSite = m.id === TRANSLATION_MODEL && !String(translationSite).trim();
          const get = h('button', { type: 'button', 'data-action': 'download-llm', disabled: Boolean(llmDownload) || noSite, 'aria-label': 'Download ' + m.name }, 'Download');
          if (noSite) line.append(h('span', { class: 'hint', 'data-hint': 'no-download-site' }, TRANSLATION_HOW));
          get.addEventListener('click', function () { startLlm(m.id); });
          const own = h('button', { type: 'button', 'data-action': 'install-llm', disabled: Boolean(llmDownload), 'aria-label': 'Install a file you have as ' + m.name }, 'Install a file…');
          own.addEventListener('click', function () {
            api.installLlmModel(m.id).then(function (done) { if (done) loadLlms(); }, function (e) { line.append(errorLine(e)); });
          });
          actions.append(get, own);
        } else {
          const use = h('button', { type: 'button', 'data-action': 'use-llm', disabled: m.active, 'aria-label': 'Use ' + m.name }, m.active ? 'In use' : 'Use');
          use.addEventListener('click', function () {
            api.selectLlmModel(m.id).then(loadLlms, function (e) { line.append(errorLine(e)); });
          });
          const remove = h('button', { type: 'button', class: 'danger', 'data-action': 'delete-llm', 'aria-label': 'Delete ' + m.name }, 'Delete');
          remove.addEventListener('click', function () {
            UI.confirm('Delete ' + m.name + ' from this computer? It can be downloaded again.', 'Delete').then(function (yes) {
              if (yes) api.deleteLlmModel(m.id).then(loadLlms, function (e) { line.append(errorLine(e)); });
            });
          });
          actions.append(use, remove);
        }
        llmList.append(h('li', { class: 'model-item' + (m.active ? ' in-use' : ''), dataset: { id: m.id } },
          h('div', { class: 'model-main' }, h('span', { class: 'model-name' }, m.name),
            m.active ? h('span', { class: 'badge' }, 'In use') : m.downloaded ? h('span', { class: 'badge' }, 'Downloaded') : null,
            h('span', { class: 'model-meta muted' }, Forms.bytes(Number(m.size_mb) * 1e6)),
            m.description ? h('span', { class: 'model-description' }, m.description) : null),
          actions, line));
      }
    }
    function startLlm(id) {
      const entry = llms.find(function (m) { return m.id === id; });
      const meter = Forms.progressMeter('Download of ' + (entry ? entry.name : id));
      meter.update({ downloaded: 0, total: null, percentage: null, status: 'downloading' });
      llmDownload = { id: id, meter: meter };
      renderLlms();
      api.downloadLlmModel(id).then(function () {
        llmDownload = null;
        return loadLlms();
      }, function (e) {
        llmDownload = null;
        return loadLlms().then(function () { llmStatus.replaceChildren(errorLine(e)); });
      });
    }

    // ---- performance profile ----
    function showNeeds(answer) {
      clear(profileNeeds);
      const profile = profileSelect.value;
      const id = PROFILE_MODELS[profile];
      if (profile === 'off') return profileNeeds.append(h('p', { class: 'hint' }, 'No summaries or chapters are written.'));
      if (profile === 'cloud') return profileNeeds.append(h('p', { class: 'hint' }, 'Needs a cloud provider and its API key (Settings, General).'));
      const entry = llms.find(function (m) { return m.id === id; });
      if (!entry) return profileNeeds.append(h('p', { class: 'hint' }, 'Uses the model ' + id + ', which this version cannot download.'));
      const needs = answer ? answer.needs_download === true : !entry.downloaded;
      profileNeeds.append(h('p', { class: 'hint', 'data-needs': needs ? 'download' : 'ready' },
        'Uses ' + entry.name + ' (' + Forms.bytes(Number(entry.size_mb) * 1e6) + ')' + (needs ? ', which is not downloaded yet.' : ', which is ready.')));
      if (needs && !(llmDownload && llmDownload.id === id)) {
        const get = h('button', { type: 'button', 'data-action': 'download-profile-model' }, 'Download ' + entry.name);
        get.addEventListener('click', function () { startLlm(id); });
        profileNeeds.append(get);
      }
    }
    profileSelect.addEventListener('change', function () {
      api.setPerformanceProfile(profileSelect.value).then(showNeeds, function (e) {
        clear(profileNeeds);
        profileNeeds.append(errorLine(e));
      });
    });

    // ---- speaker labels ----
    function loadSpeakers() {
      return api.getDiarizationModelStatus().then(function (present) {
        if (gone) return;
        speakerStatus.textContent = present ? 'The speaker model is installed.' : 'The speaker model is not installed.';
        speakerRemove.hidden = !present;
      }, function (e) {
        if (!gone) speakerLine.replaceChildren(errorLine(e));
      });
    }
    function speakerAction(run, done) {
      speakerDownload.disabled = true;
      speakerInstall.disabled = true;
      speakerRemove.disabled = true;
      speakerLine.replaceChildren();
      run().then(function (answer) {
        if (gone) return;
        if (answer !== false) speakerLine.replaceChildren(h('span', null, done));
      }, function (e) {
        if (!gone) speakerLine.replaceChildren(errorLine(e));
      }).then(function () {
        speakerDownload.disabled = false;
        speakerInstall.disabled = false;
        speakerRemove.disabled = false;
        return loadSpeakers();
      });
    }
    speakerDownload.addEventListener('click', function () {
      speakerAction(api.downloadDiarizationModel, 'The speaker model was downloaded.');
    });
    speakerInstall.addEventListener('click', function () {
      speakerAction(api.installDiarizationModel, 'The speaker model was installed.');
    });

    speakerRemove.addEventListener('click', function () {
      UI.confirm('Remove the speaker model from this computer? Meetings are then saved without speaker labels.', 'Remove').then(function (yes) {
        if (yes) speakerAction(api.deleteDiarizationModel, 'The speaker model was removed.');
      });
    });

    // ---- events ----
    const stops = [
      on('download-progress', function (p) {
        if (download && download.meter && p && (p.file === download.model.name || !p.file)) download.meter.update(p);
      }),
      on('llm-download-progress', function (p) {
        if (llmDownload && p) llmDownload.meter.update(p);
      }),
      on('diarization-download-progress', function (p) {
        if (p && p.status !== 'complete') speakerLine.replaceChildren(h('span', null, p.status + ' ' + Math.floor(p.percentage) + '%'));
      }),
      on('models-updated', function () { if (!download) loadInstalled(); }),
      on('model-changed', function (p) {
        if (p && p.modelId) current = p.modelId;
        renderInstalled();
      }),
      on('model-loading-state', function (p) {
        if (!p) return;
        if (p.loading === true) installedStatus.textContent = 'Loading ' + friendly(p.modelId) + '…';
        else if (p.error) installedStatus.textContent = 'The model could not be loaded: ' + Forms.explain({ message: p.error }).sentence;
        else installedStatus.textContent = '';
      }),
    ];

    loadInstalled().then(loadLanguages);
    loadLlms();
    loadSpeakers();
    return function () {
      gone = true;
      for (const stop of stops) stop();
    };
  }

  window.Models = Object.freeze({ friendly: friendly, profiles: PROFILE_NAMES });
  (window.Views = window.Views || {}).models = mount;
})();
