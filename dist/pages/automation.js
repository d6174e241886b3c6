// The automation view: the watched folders (each with the pipeline its files go through),
// the pipelines (the built-in ones, which are edited as a copy, and the user's own) with
// whether each can run with the models at hand, and the jobs, kept up to date by the
// "job-update" events (and the runner's "job-progress" between them): queued, running with
// its step and progress, completed, or failed with the reason, each with retry and delete.
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;
  const Views = (window.Views = window.Views || {});

  const STEP_NAMES = {
    'transcribe': 'Transcribe',
    'diarize': 'Diarize',
    'speaker-correction': 'Speaker Correction',
    'speaker-statistics': 'Speaker Statistics',
    'summarize': 'Summarize',
    'translate': 'Translate',
    'action-items': 'Action Items',
    'key-points': 'Key Points',
    'topic-chapters': 'Topic Chapters',
    'export': 'Export',
    'custom-llm': 'Custom LLM Prompt',
  };
  const LLM_STEPS = ['speaker-correction', 'summarize', 'translate', 'action-items', 'key-points', 'topic-chapters', 'custom-llm'];
  const STATUS_NAMES = { queued: 'Queued', processing: 'Running', completed: 'Completed', failed: 'Failed' };
  // How to get a model a pipeline's readiness names as missing, by its id; the language models
  // without an entry are downloaded in the Models view.
  const HOW_TO_GET = {
    'speech-model': 'download one in the Models view.',
    'speaker-model': 'install a .onnx model file you have in the Models view, or name its download site in Settings (Speaker labels: model download site).',
    'translategemma-4b-it-q4': 'install a .gguf file you have in the Models view, or name its download site in Settings (Translation model download site).',
  };

  function fileName(path) {
    const parts = String(path || '').split(/[\\/]/);
    return parts[parts.length - 1] || String(path || '');
  }
  function uuid() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    return 'p-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  }
  function failure(e) { return Forms.explain(e).sentence; }
  // A file that stops changing for this long is taken as written out; empty keeps the default
  // (30 seconds). A recorder that pauses longer between writes needs more.
  function quietInput(id, seconds) {
    return h('input', { type: 'number', id: id, 'data-field': 'quiet-time', min: '0', step: '1', inputmode: 'numeric',
      placeholder: '30', value: seconds == null ? '' : String(seconds) });
  }
  function quietLine(input) {
    return h('div', { class: 'control-line' }, h('label', { for: input.id }, 'Quiet time (seconds)'), input);
  }
  // The field's seconds, null for the default, or undefined when it holds no whole number.
  function quietSeconds(input) {
    const text = input.value.trim();
    if (text === '') return input.validity && input.validity.badInput ? undefined : null;
    if (!/^[0-9]+$/.test(text) || !Number.isSafeInteger(Number(text))) return undefined;
    return Number(text);
  }
  const QUIET_INVALID = 'Give the quiet time as a whole number of seconds.';

  function mount(root) {
    let gone = false;
    let pipelines = [];
    let watchers = [];
    const jobs = new Map();  // id -> job, the latest state known
    const skips = new Map(); // id of a completed job -> what its steps skipped, as a text
    const readiness = {};    // pipeline id -> PipelineReadiness or {error}
    let speechModel = '';    // the selected speech model, which a new folder's jobs use

    const folderList = h('ul', { class: 'automation-list', 'aria-label': 'Watched folders', 'data-list': 'watchers' });
    const folderStatus = h('p', { class: 'muted', 'aria-live': 'polite', 'data-state': 'watchers-status' });
    const pipelineList = h('ul', { class: 'automation-list', 'aria-label': 'Pipelines', 'data-list': 'pipelines' });
    const pipelineStatus = h('p', { class: 'muted', 'aria-live': 'polite', 'data-state': 'pipelines-status' });
    const jobList = h('ul', { class: 'automation-list', 'aria-label': 'Jobs', 'data-list': 'jobs' });
    const jobStatus = h('p', { class: 'muted', 'aria-live': 'polite', 'data-state': 'jobs-status' });
    const editorBox = h('div', { class: 'pipeline-editor-box' });

    // ---- the add-a-folder form ----
    const addName = h('input', { type: 'text', id: 'watch-name', 'data-field': 'name' });
    const addPath = h('input', { type: 'text', id: 'watch-path', 'data-field': 'path', placeholder: '/home/me/Recordings' });
    const choosePath = h('button', { type: 'button', 'data-action': 'choose-watch-folder' }, 'Choose…');
    choosePath.addEventListener('click', function () {
      api.pickWatchFolder().then(function (path) {
        if (typeof path !== 'string' || path === '') return;
        addPath.value = path;
        if (!addName.value.trim()) addName.value = fileName(path);
        addName.focus();
      }, function (e) { addMessage.textContent = 'The folder dialog could not be opened: ' + failure(e); });
    });
    const addPipeline = h('select', { id: 'watch-pipeline', 'data-field': 'pipeline' });
    const addRecursive = h('input', { type: 'checkbox', id: 'watch-recursive', 'data-field': 'recursive' });
    const addScan = h('input', { type: 'checkbox', id: 'watch-scan', 'data-field': 'scan-existing', checked: true });
    const addQuiet = quietInput('watch-quiet', null);
    const addMessage = h('p', { class: 'error', role: 'alert', 'data-state': 'watch-error' });
    const addButton = h('button', { type: 'submit', class: 'primary', 'data-action': 'add-watcher' }, 'Add folder');
    // The form's own checks give their reasons in its message line, not the browser's bubble.
    const addForm = h('form', { class: 'watch-form', 'aria-label': 'Add a watched folder', novalidate: true },
      h('div', { class: 'control-line' }, h('label', { for: addPath.id }, 'Folder'), addPath, choosePath),
      h('div', { class: 'control-line' }, h('label', { for: addName.id }, 'Name'), addName),
      h('div', { class: 'control-line' }, h('label', { for: addPipeline.id }, 'Pipeline'), addPipeline),
      h('div', { class: 'control-line' }, addRecursive, h('label', { for: addRecursive.id }, 'Include sub-folders')),
      h('div', { class: 'control-line' }, addScan, h('label', { for: addScan.id }, 'Also process the files already there')),
      quietLine(addQuiet),
      addMessage, h('div', { class: 'buttons' }, addButton));
    addForm.addEventListener('submit', function (e) {
      e.preventDefault();
      addMessage.textContent = '';
      const path = addPath.value.trim();
      if (!path) {
        addMessage.textContent = 'Name the folder to watch.';
        addPath.focus();
        return;
      }
      const quiet = quietSeconds(addQuiet);
      if (quiet === undefined) {
        addMessage.textContent = QUIET_INVALID;
        addQuiet.focus();
        return;
      }
      const config = {
        id: uuid(), name: addName.value.trim() || fileName(path), path: path, recursive: addRecursive.checked,
        enabled: true, modelId: speechModel, pipelineId: addPipeline.value || null, scanExisting: addScan.checked,
        monitorNew: true, stabilizationDelay: quiet,
      };
      addButton.disabled = true;
      api.addWatcher(config).then(function () {
        addPath.value = '';
        addName.value = '';
        addQuiet.value = '';
        return loadWatchers();
      }, function (e) {
        addMessage.textContent = 'The folder could not be added: ' + failure(e);
      }).then(function () { addButton.disabled = false; });
    });

    root.append(h('div', { class: 'automation' },
      h('h1', null, 'Automation'),
      h('section', { class: 'settings-section', 'aria-labelledby': 'automation-watchers' },
        h('h2', { id: 'automation-watchers' }, 'Watched folders'),
        h('p', { class: 'hint' }, 'Audio and video files that appear in these folders are transcribed once they have stopped changing.'),
        folderStatus, folderList, addForm),
      h('section', { class: 'settings-section', 'aria-labelledby': 'automation-pipelines' },
        h('h2', { id: 'automation-pipelines' }, 'Pipelines'),
        pipelineStatus, pipelineList, editorBox),
      h('section', { class: 'settings-section', 'aria-labelledby': 'automation-jobs' },
        h('h2', { id: 'automation-jobs' }, 'Jobs'),
        jobStatus, jobList)));

    function pipelineName(id) {
      const p = pipelines.find(function (x) { return x.id === id; });
      return p ? p.name : (id || 'None');
    }
    function pipelineOptions(select, chosen) {
      clear(select);
      // No pipeline is the built-in "Transcription Only": one entry for the two, unless a
      // folder names the built-in itself.
      select.append(h('option', { value: '' }, 'Transcription Only'));
      for (const p of pipelines) {
        if (p.id === 'builtin-transcription-only' && chosen !== p.id) continue;
        select.append(h('option', { value: p.id }, p.name));
      }
      if (chosen && !pipelines.some(function (p) { return p.id === chosen; })) select.append(h('option', { value: chosen }, chosen));
      select.value = chosen || '';
    }

    // ---- watched folders ----
    function loadWatchers() {
      return api.getWatchers().then(function (list) {
        if (gone) return;
        watchers = Array.isArray(list) ? list : [];
        renderWatchers();
      }, function (e) {
        folderStatus.textContent = 'The watched folders could not be read. ' + failure(e);
      });
    }
    function renderWatchers(editing) {
      clear(folderList);
      folderStatus.textContent = watchers.length ? '' : 'No folder is watched yet.';
      for (const w of watchers) {
        folderList.append(editing === w.id ? watcherEditor(w) : watcherRow(w));
      }
    }
    function watcherRow(w) {
      const name = w.name || fileName(w.path);
      const line = h('div', { class: 'model-message' });
      const edit = h('button', { type: 'button', 'data-action': 'edit-watcher', 'aria-label': 'Edit ' + name }, 'Edit');
      const remove = h('button', { type: 'button', class: 'danger', 'data-action': 'remove-watcher', 'aria-label': 'Stop watching ' + name }, 'Remove');
      edit.addEventListener('click', function () {
        renderWatchers(w.id);
        const first = folderList.querySelector('[data-id="' + CSS.escape(w.id) + '"] input');
        if (first) first.focus();
      });
      remove.addEventListener('click', function () {
        UI.confirm('Stop watching ' + name + '? Its files and jobs stay.', 'Remove').then(function (yes) {
          if (!yes) return;
          api.removeWatcher(w.id).then(loadWatchers, function (e) { line.textContent = failure(e); });
        });
      });
      return h('li', { class: 'automation-item', dataset: { id: w.id } },
        h('div', { class: 'model-main' },
          h('span', { class: 'watch-name model-name' }, name),
          w.enabled ? null : h('span', { class: 'badge', 'data-badge': 'paused' }, 'Paused'),
          h('span', { class: 'watch-path muted' }, w.path),
          h('span', { class: 'watch-pipeline muted' }, 'Pipeline: ' + pipelineName(w.pipelineId))),
        h('div', { class: 'actions' }, edit, remove), line);
    }
    function watcherEditor(w) {
      const key = 'edit-' + w.id;
      const name = h('input', { type: 'text', id: key + '-name', 'data-field': 'name', value: w.name || '' });
      const path = h('input', { type: 'text', id: key + '-path', 'data-field': 'path', value: w.path });
      const pipeline = h('select', { id: key + '-pipeline', 'data-field': 'pipeline' });
      pipelineOptions(pipeline, w.pipelineId);
      const enabled = h('input', { type: 'checkbox', id: key + '-enabled', 'data-field': 'enabled', checked: w.enabled });
      const recursive = h('input', { type: 'checkbox', id: key + '-recursive', 'data-field': 'recursive', checked: w.recursive === true });
      const quietField = quietInput(key + '-quiet', w.stabilizationDelay);
      const message = h('p', { class: 'error', role: 'alert' });
      const save = h('button', { type: 'submit', class: 'primary', 'data-action': 'save-watcher' }, 'Save');
      const cancel = h('button', { type: 'button', 'data-action': 'cancel-watcher' }, 'Cancel');
      const form = h('form', { class: 'watch-form', 'aria-label': 'Edit ' + (w.name || w.path), novalidate: true },
        h('div', { class: 'control-line' }, h('label', { for: path.id }, 'Folder'), path),
        h('div', { class: 'control-line' }, h('label', { for: name.id }, 'Name'), name),
        h('div', { class: 'control-line' }, h('label', { for: pipeline.id }, 'Pipeline'), pipeline),
        h('div', { class: 'control-line' }, enabled, h('label', { for: enabled.id }, 'Watch this folder')),
        h('div', { class: 'control-line' }, recursive, h('label', { for: recursive.id }, 'Include sub-folders')),
        quietLine(quietField),
        message, h('div', { class: 'buttons' }, cancel, save));
      function back() {
        renderWatchers();
        const row = folderList.querySelector('[data-id="' + CSS.escape(w.id) + '"] [data-action=edit-watcher]');
        if (row) row.focus();
      }
      cancel.addEventListener('click', back);
      form.addEventListener('keydown', function (e) { if (e.key === 'Escape') back(); });
      form.addEventListener('submit', function (e) {
        e.preventDefault();
        const quiet = quietSeconds(quietField);
        if (quiet === undefined) {
          message.textContent = QUIET_INVALID;
          quietField.focus();
          return;
        }
        const changed = Object.assign({}, w, {
          name: name.value.trim() || null, path: path.value.trim(), pipelineId: pipeline.value || null,
          enabled: enabled.checked, recursive: recursive.checked, stabilizationDelay: quiet,
        });
        save.disabled = true;
        api.updateWatcher(changed).then(function () {
          return loadWatchers().then(function () {
            const row = folderList.querySelector('[data-id="' + CSS.escape(w.id) + '"] [data-action=edit-watcher]');
            if (row) row.focus();
          });
        }, function (err) {
          message.textContent = 'The folder could not be changed: ' + failure(err);
          save.disabled = false;
        });
      });
      return h('li', { class: 'automation-item editing', dataset: { id: w.id } }, form);
    }

    // ---- pipelines ----
    function loadPipelines() {
      return api.getPipelines().then(function (list) {
        if (gone) return;
        pipelines = Array.isArray(list) ? list : [];
        pipelineOptions(addPipeline, addPipeline.value || 'builtin-transcription-only');
        renderPipelines();
        renderWatchers();
        readSkips(Array.from(jobs.values()));
        return Promise.all(pipelines.map(function (p) {
          return api.checkPipelineReadiness(p.id).then(function (r) { readiness[p.id] = r; },
            function (e) { readiness[p.id] = { error: failure(e) }; });
        })).then(function () { if (!gone) renderPipelines(); });
      }, function (e) {
        pipelineStatus.textContent = 'The pipelines could not be read. ' + failure(e);
      });
    }
    // How to get each missing model, once per model.
    function howToGet(missing) {
      const seen = {};
      const lines = [];
      for (const m of missing) {
        if (seen[m.model_id]) continue;
        seen[m.model_id] = true;
        const name = m.model_name || m.model_id;
        lines.push(h('p', { dataset: { model: m.model_id } }, name + ': ' + (HOW_TO_GET[m.model_id] || 'download it in the Models view.')));
      }
      // Paragraphs, not a list: the pipelines' list items are the pipelines alone.
      return h('div', { class: 'pipeline-how hint', role: 'group', 'aria-label': 'How to get the missing models' }, lines);
    }
    function readinessLine(p) {
      const r = readiness[p.id];
      if (!r) return h('span', { class: 'pipeline-readiness muted', 'data-ready': 'unknown' }, 'Checking…');
      if (r.error) return h('span', { class: 'pipeline-readiness error', 'data-ready': 'unknown' }, r.error);
      const missing = Array.isArray(r.missing_models) ? r.missing_models : [];
      if (missing.length) {
        const names = missing.map(function (m) { return (m.model_name || m.model_id) + ' (for ' + m.needed_for + ')'; });
        return [h('span', { class: 'pipeline-readiness notice', 'data-ready': 'missing' }, 'Needs models not downloaded yet: ' + names.join(', ')),
          howToGet(missing)];
      }
      if (r.needs_performance_setup) {
        return h('span', { class: 'pipeline-readiness notice', 'data-ready': 'setup' }, 'Choose a performance profile in the Models view first.');
      }
      return h('span', { class: 'pipeline-readiness', 'data-ready': r.ready ? 'ready' : 'unknown' }, r.ready ? 'Ready to run' : '');
    }
    function renderPipelines() {
      clear(pipelineList);
      pipelineStatus.textContent = pipelines.length ? '' : 'No pipeline is there.';
      for (const p of pipelines) {
        const steps = (p.steps || []).filter(function (s) { return s.enabled; })
          .map(function (s) { return STEP_NAMES[s.type] || s.type; });
        const edit = h('button', { type: 'button', 'data-action': 'edit-pipeline', 'aria-label': (p.is_builtin ? 'Edit a copy of ' : 'Edit ') + p.name },
          p.is_builtin ? 'Edit a copy' : 'Edit');
        edit.addEventListener('click', function () { openEditor(p, edit); });
        const line = h('div', { class: 'model-message' });
        let remove = null;
        if (!p.is_builtin) {
          remove = h('button', { type: 'button', class: 'danger', 'data-action': 'delete-pipeline', 'aria-label': 'Delete ' + p.name }, 'Delete');
          remove.addEventListener('click', function () {
            UI.confirm('Delete the pipeline ' + p.name + '?', 'Delete').then(function (yes) {
              if (!yes) return;
              api.deletePipeline(p.id).then(loadPipelines, function (e) { line.textContent = failure(e); });
            });
          });
        }
        pipelineList.append(h('li', { class: 'automation-item', dataset: { id: p.id, builtin: p.is_builtin ? 'true' : 'false' } },
          h('div', { class: 'model-main' },
            h('span', { class: 'pipeline-name model-name' }, p.name),
            p.is_builtin ? h('span', { class: 'badge', 'data-badge': 'built-in' }, 'Built-in') : null,
            p.description ? h('span', { class: 'muted' }, p.description) : null,
            h('span', { class: 'pipeline-steps muted' }, steps.length ? steps.join(' → ') : 'No step'),
            readinessLine(p)),
          h('div', { class: 'actions' }, edit, remove), line));
      }
    }
    // Built-in pipelines are edited as a copy of their own; the user's are changed in place.
    function openEditor(p, opener) {
      clear(editorBox);
      const copy = p.is_builtin;
      const name = h('input', { type: 'text', id: 'pipeline-name', 'data-field': 'name', value: copy ? p.name + ' (copy)' : p.name });
      // A copy gets a description of its own: the original's stays as the hint.
      const description = h('input', { type: 'text', id: 'pipeline-description', 'data-field': 'description',
        value: copy ? '' : (p.description || ''), placeholder: copy ? (p.description || '') : '' });
      const boxes = (p.steps || []).map(function (s, i) {
        const box = h('input', { type: 'checkbox', id: 'pipeline-step-' + i, 'data-step': s.type, checked: s.enabled });
        return { step: s, box: box, line: h('div', { class: 'control-line' }, box, h('label', { for: box.id }, STEP_NAMES[s.type] || s.type)) };
      });
      const message = h('p', { class: 'error', role: 'alert', 'data-state': 'pipeline-error' });
      const save = h('button', { type: 'submit', class: 'primary', 'data-action': 'save-pipeline' }, copy ? 'Save as a new pipeline' : 'Save');
      const cancel = h('button', { type: 'button', 'data-action': 'cancel-pipeline' }, 'Cancel');
      const form = h('form', { class: 'pipeline-editor', 'aria-label': copy ? 'New pipeline from ' + p.name : 'Edit ' + p.name },
        h('h3', null, copy ? 'New pipeline from ' + p.name : 'Edit ' + p.name),
        h('div', { class: 'control-line' }, h('label', { for: name.id }, 'Name'), name),
        h('div', { class: 'control-line' }, h('label', { for: description.id }, 'Description'), description),
        h('fieldset', null, h('legend', null, 'Steps'), boxes.map(function (b) { return b.line; })),
        message, h('div', { class: 'buttons' }, cancel, save));
      function close() {
        clear(editorBox);
        if (opener && opener.isConnected) opener.focus();
      }
      cancel.addEventListener('click', close);
      form.addEventListener('keydown', function (e) { if (e.key === 'Escape') close(); });
      form.addEventListener('submit', function (e) {
        e.preventDefault();
        message.textContent = '';
        if (!name.value.trim()) {
          message.textContent = 'Give the pipeline a name.';
          name.focus();
          return;
        }
        const saved = {
          id: copy ? uuid() : p.id,
          name: name.value.trim(),
          description: description.value.trim() || null,
          is_default: copy ? false : p.is_default,
          is_builtin: copy ? false : p.is_builtin,
          steps: boxes.map(function (b) {
            return { id: copy ? uuid() : b.step.id, type: b.step.type, enabled: b.box.checked, config: b.step.config };
          }),
          created_at: copy ? '' : p.created_at,
          updated_at: p.updated_at,
        };
        save.disabled = true;
        api.savePipeline(saved).then(function () {
          clear(editorBox);
          return loadPipelines().then(function () {
            const row = pipelineList.querySelector('[data-id="' + CSS.escape(saved.id) + '"] [data-action=edit-pipeline]');
            if (row) row.focus();
          });
        }, function (err) {
          message.textContent = 'The pipeline could not be saved: ' + failure(err);
          save.disabled = false;
        });
      });
      editorBox.append(form);
      name.focus();
    }

    // ---- jobs ----
    function loadJobs() {
      return api.getJobs().then(function (list) {
        if (gone) return;
        for (const j of Array.isArray(list) ? list : []) if (!jobs.has(j.id)) jobs.set(j.id, j);
        renderJobs();
        return readSkips(Array.from(jobs.values()));
      }, function (e) {
        jobStatus.textContent = 'The jobs could not be read. ' + failure(e);
      });
    }
    function jobState(j) {
      const label = STATUS_NAMES[j.status] || String(j.status || '');
      if (j.status === 'processing') {
        return label + (j.currentStep ? ': ' + j.currentStep : '') + ' (' + Math.round(Number(j.progress) || 0) + ' %)';
      }
      if (j.status === 'failed') return label + ': ' + (j.error || 'no reason given');
      if (j.status === 'completed' && skips.get(j.id)) return label + '; skipped: ' + skips.get(j.id);
      return label;
    }
    // A completed job's steps that left nothing, read from the history item it wrote (under the
    // job's id, or of the job's recording): speaker statistics need speaker labels, and the
    // language-model steps are skipped as a whole while no AI mode is active.
    function enabledSteps(pipelineId) {
      const p = pipelines.find(function (x) { return x.id === pipelineId; });
      return p ? (p.steps || []).filter(function (s) { return s.enabled; }).map(function (s) { return s.type; }) : [];
    }
    function skippedSteps(j, item) {
      const steps = enabledSteps(j.pipelineId);
      const artifacts = Array.isArray(item.artifact_paths) ? item.artifact_paths : [];
      const out = [];
      if (steps.indexOf('speaker-statistics') >= 0 && !artifacts.some(function (a) { return /speaker-stats\.json$/.test(String(a)); })) {
        out.push(STEP_NAMES['speaker-statistics'] + ' (the recording has no speaker labels)');
      }
      if (item.postprocessing_status === 'skipped') {
        const llm = steps.filter(function (t) { return LLM_STEPS.indexOf(t) >= 0; }).map(function (t) { return STEP_NAMES[t] || t; });
        if (llm.length) out.push(llm.join(', ') + ' (no AI mode is active)');
      }
      return out.join(', ');
    }
    function readSkips(list) {
      // Until the pipelines are read, what a job's steps are is not known: asked again then.
      const done = list.filter(function (j) {
        return j.status === 'completed' && j.pipelineId && !skips.has(j.id) && pipelines.some(function (p) { return p.id === j.pipelineId; });
      });
      if (!done.length) return Promise.resolve();
      return api.getHistory().then(function (items) {
        if (gone || !Array.isArray(items)) return;
        for (const j of done) {
          const item = items.find(function (i) { return i.id === j.id; }) ||
            items.find(function (i) { return Array.isArray(i.audio_paths) && i.audio_paths.indexOf(j.filePath) >= 0; });
          if (item) skips.set(j.id, skippedSteps(j, item));
        }
        renderJobs();
      }, function () {});
    }
    function renderJobs() {
      const focused = document.activeElement && jobList.contains(document.activeElement)
        ? [document.activeElement.closest('li') && document.activeElement.closest('li').dataset.id, document.activeElement.dataset.action] : null;
      clear(jobList);
      const list = Array.from(jobs.values()).sort(function (a, b) { return (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0); });
      jobStatus.textContent = list.length ? '' : 'No job yet.';
      for (const j of list) {
        const name = fileName(j.filePath);
        const line = h('div', { class: 'model-message' });
        const retry = h('button', { type: 'button', 'data-action': 'retry-job', 'aria-label': 'Run ' + name + ' again',
          disabled: j.status === 'queued' || j.status === 'processing' }, 'Retry');
        const remove = h('button', { type: 'button', class: 'danger', 'data-action': 'delete-job', 'aria-label': 'Delete the job of ' + name,
          disabled: j.status === 'processing' }, 'Delete');
        retry.addEventListener('click', function () {
          api.retryJob(j.id).then(function () {
            // The worker may have taken the job already: its own events are newer than this.
            if (jobs.get(j.id) !== j) return;
            jobs.set(j.id, Object.assign({}, j, { status: 'queued', progress: 0, error: null }));
            renderJobs();
          }, function (e) { line.textContent = failure(e); });
        });
        remove.addEventListener('click', function () {
          api.deleteJob(j.id).then(function () {
            jobs.delete(j.id);
            renderJobs();
            jobList.focus();
          }, function (e) { line.textContent = failure(e); });
        });
        const bar = j.status === 'processing'
          ? h('progress', { class: 'job-progress', max: '100', value: String(Number(j.progress) || 0), 'aria-label': 'Progress of ' + name })
          : null;
        jobList.append(h('li', { class: 'automation-item job', dataset: { id: j.id, status: j.status } },
          h('div', { class: 'model-main' },
            h('span', { class: 'job-file model-name', title: j.filePath }, name),
            h('span', { class: 'job-state' + (j.status === 'failed' ? ' error' : ' muted'), 'data-status': j.status }, jobState(j)),
            j.pipelineId ? h('span', { class: 'muted' }, 'Pipeline: ' + pipelineName(j.pipelineId)) : null,
            bar),
          h('div', { class: 'actions' }, retry, remove), line));
      }
      if (focused && focused[0]) {
        const again = jobList.querySelector('[data-id="' + CSS.escape(focused[0]) + '"] [data-action="' + focused[1] + '"]');
        if (again && !again.disabled) again.focus();
      }
    }
    jobList.setAttribute('tabindex', '-1');
    const stopUpdates = on('job-update', function (j) {
      if (gone || !j || !j.id) return;
      jobs.set(j.id, j);
      skips.delete(j.id);
      renderJobs();
      readSkips([j]);
    });
    // The runner's progress between its updates: the job runs, at this step and percentage.
    const stopProgress = on('job-progress', function (p) {
      if (gone || !p || !p.id || !jobs.has(p.id)) return;
      const j = jobs.get(p.id);
      if (j.status === 'completed' || j.status === 'failed') return;
      const next = Object.assign({}, j, { status: 'processing', progress: Number(p.progress) || 0 });
      if (typeof p.step === 'string') next.currentStep = p.step;
      jobs.set(p.id, next);
      renderJobs();
    });
    function stop() {
      stopUpdates();
      stopProgress();
    }

    api.getAllSettings().then(function (all) { speechModel = (all && all.model) || ''; }, function () {});
    loadPipelines().then(loadWatchers);
    loadJobs();
    return function () {
      gone = true;
      stop();
    };
  }

  Views.automation = mount;
})();
