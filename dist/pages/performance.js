// The performance setup: how summaries and chapters are written (not at all, by the cloud
// provider or by a local model of a chosen size), asked once before the first meeting. When
// the tray asked for a meeting, the meeting starts as soon as the choice is stored.
(function () {
  'use strict';
  const { h } = UI;
  const { api } = Kelvra;

  function mount(container, nav, request) {
    const names = Models.profiles;
    const error = h('p', { class: 'error', role: 'alert', hidden: true });
    const choices = h('div', { class: 'profile-choices', role: 'radiogroup', 'aria-labelledby': 'performance-title' },
      Object.keys(names).map(function (p) {
        const input = h('input', { type: 'radio', name: 'performance-profile', value: p, id: 'profile-' + p });
        if (p === 'off') input.checked = true;
        return h('label', { for: 'profile-' + p, class: 'profile-choice' }, input, ' ', names[p]);
      }));
    const next = h('button', { type: 'button', class: 'primary', 'data-action': 'finish-performance-setup' },
      request && request.startMeeting ? 'Continue to the meeting' : 'Save');
    container.append(
      h('h1', { id: 'performance-title' }, 'How should summaries and chapters be written?'),
      h('p', { class: 'hint' }, 'A local model works on this computer (the Models view downloads it); the cloud provider needs its API key (Settings, General). You can change this later in the Models view.'),
      choices, error, h('div', { class: 'buttons' }, next));
    next.addEventListener('click', function () {
      const picked = container.querySelector('input[name="performance-profile"]:checked');
      next.disabled = true;
      error.hidden = true;
      api.setPerformanceProfile(picked ? picked.value : 'off')
        .then(function () { return api.setPerformanceSetupComplete(); })
        .then(function () { nav.performanceDone(request); }, function (e) {
          next.disabled = false;
          error.textContent = UI.message(e);
          error.hidden = false;
        });
    });
    const first = container.querySelector('input[name="performance-profile"]:checked');
    if (first) first.focus();
  }

  (window.Views = window.Views || {}).performance = mount;
})();
