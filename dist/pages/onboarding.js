// The first-run flow: the language, the translation languages and the dictation shortcut,
// one step at a time, ending with complete_onboarding, which marks the wizard done and
// shows the toolbar. Enter goes on, Escape goes back a step; the steps need no mouse.
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api } = Kelvra;

  const LANGUAGES = [
    ['en', 'English'], ['de', 'German'], ['fr', 'French'], ['es', 'Spanish'], ['it', 'Italian'],
    ['nl', 'Dutch'], ['pt', 'Portuguese'], ['pl', 'Polish'], ['sv', 'Swedish'], ['da', 'Danish'],
    ['nb', 'Norwegian'], ['fi', 'Finnish'], ['cs', 'Czech'], ['tr', 'Turkish'], ['ru', 'Russian'],
    ['uk', 'Ukrainian'], ['ja', 'Japanese'], ['ko', 'Korean'], ['zh', 'Chinese'], ['ar', 'Arabic'],
  ];

  function languageName(code) {
    const known = LANGUAGES.find(function (l) { return l[0] === code; });
    return known ? known[1] : code;
  }

  // Whether a streaming model of the language is installed; a list that cannot be read
  // counts as yes, so that the onboarding never stops on it.
  function hasDictationModel(code) {
    return api.getModels().then(function (list) {
      return (Array.isArray(list) ? list : []).some(function (m) {
        return m && m.model_type === 'StreamingTransducer' && String(m.language || '').toLowerCase() === String(code).toLowerCase();
      });
    }, function () { return true; });
  }

  function languageSelect(id, selected) {
    const known = LANGUAGES.some(function (l) { return l[0] === selected; });
    const options = (known || !selected ? [] : [[selected, selected]]).concat(LANGUAGES);
    const select = h('select', { id: id }, options.map(function (l) { return h('option', { value: l[0] }, l[1] + ' (' + l[0] + ')'); }));
    select.value = selected || 'en';
    return select;
  }

  function mount(container, nav) {
    const box = h('section', { class: 'onboarding', 'aria-label': 'Welcome' });
    container.append(box);
    const choice = { language: 'en', source: 'en', target: 'en', shortcut: 'Ctrl+Shift+Space', storedShortcut: null };
    let step = 0;

    api.getAllSettings().then(function (all) {
      const langs = Array.isArray(all.supportedLanguages) ? all.supportedLanguages : [];
      if (langs.length) choice.language = choice.source = choice.target = langs[0];
      if (all.translationSourceLanguage) choice.source = all.translationSourceLanguage;
      if (all.translationTargetLanguage) choice.target = all.translationTargetLanguage;
      if (all.globalShortcut) choice.shortcut = choice.storedShortcut = all.globalShortcut;
    }, function () {}).finally(function () { render(); });

    const steps = [
      {
        title: 'Which language do you speak?',
        body: function () {
          const select = languageSelect('onboarding-language', choice.language);
          select.addEventListener('change', function () {
            // The translation languages follow until the user picks them.
            if (choice.source === choice.language) choice.source = select.value;
            if (choice.target === choice.language) choice.target = select.value;
            choice.language = select.value;
          });
          return h('div', { class: 'field' }, h('label', { for: select.id }, 'Dictation language'), select);
        },
      },
      {
        title: 'Translation',
        body: function () {
          const source = languageSelect('onboarding-source', choice.source);
          const target = languageSelect('onboarding-target', choice.target);
          source.addEventListener('change', function () { choice.source = source.value; });
          target.addEventListener('change', function () { choice.target = target.value; });
          return [
            h('p', { class: 'muted' }, 'The languages that translation works between.'),
            h('div', { class: 'field' }, h('label', { for: source.id }, 'Translate from'), source),
            h('div', { class: 'field' }, h('label', { for: target.id }, 'Translate to'), target),
          ];
        },
      },
      {
        title: 'Dictation shortcut',
        body: function () {
          // The field records the pressed combination; Enter alone still goes on.
          const input = Forms.shortcutField({ id: 'onboarding-shortcut', 'aria-describedby': 'onboarding-shortcut-hint' },
            choice.shortcut, function (combo) { choice.shortcut = combo; });
          return [
            h('p', { class: 'muted', id: 'onboarding-shortcut-hint' },
              'Press it anywhere to start and stop dictation. To change it, press the new combination in the field, for example Ctrl+Shift+Space.'),
            h('div', { class: 'field' }, h('label', { for: input.id }, 'Shortcut'), input),
          ];
        },
      },
    ];

    const error = h('p', { class: 'error', role: 'alert' });

    function render() {
      clear(box);
      const s = steps[step];
      const back = h('button', { type: 'button', 'data-action': 'back', disabled: step === 0 }, 'Back');
      const last = step === steps.length - 1;
      const next = h('button', { type: 'button', class: 'primary', 'data-action': last ? 'finish' : 'next' }, last ? 'Finish' : 'Next');
      back.addEventListener('click', function () { go(-1); });
      next.addEventListener('click', function () { last ? finish() : go(1); });
      box.append(h('p', { class: 'step-count' }, 'Step ' + (step + 1) + ' of ' + steps.length),
        h('h1', null, s.title), h('div', { class: 'step-body' }, s.body()), error, h('div', { class: 'buttons' }, back, next));
      const first = box.querySelector('select, input');
      (first || next).focus();
    }
    function go(delta) {
      const to = step + delta;
      if (to < 0 || to >= steps.length) return;
      error.textContent = '';
      step = to;
      render();
    }

    let finishing = false;
    function finish() {
      if (finishing) return;
      finishing = true;
      error.textContent = '';
      // The shortcut first: a refused combination keeps the user on this step. The
      // translation pair last, because completing sets both to the dictation language.
      const shortcut = choice.shortcut && choice.shortcut !== choice.storedShortcut
        ? api.setGlobalShortcut(choice.shortcut) : Promise.resolve();
      shortcut.then(function () {
        choice.storedShortcut = choice.shortcut;
        return api.completeOnboarding(choice.language);
      }).then(function () {
        return api.setTranslationLanguages(choice.source, choice.target);
      }).then(function () {
        return hasDictationModel(choice.language);
      }).then(function (found) {
        if (found) {
          nav.finishOnboarding();
          return;
        }
        // Without a model of the language dictation cannot start: say so where one is got.
        nav.finishOnboardingWithoutModel('No speech model for ' + languageName(choice.language) +
          ' is on this computer yet, so dictation cannot start. Download one below.');
      }, function (e) {
        error.textContent = UI.message(e);
      }).finally(function () {
        finishing = false;
      });
    }

    function onKey(e) {
      if (e.key === 'Enter' && e.target.tagName !== 'BUTTON') {
        e.preventDefault();
        step === steps.length - 1 ? finish() : go(1);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        go(-1);
      }
    }
    box.addEventListener('keydown', onKey);
    return function () { box.removeEventListener('keydown', onKey); };
  }

  (window.Views = window.Views || {}).onboarding = mount;
})();
