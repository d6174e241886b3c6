// The main window: a header with the views and the sign-in state, and one view at a time
// below it (dashboard, transcript of one item, automation, settings), or the first-run flow while the
// wizard has not been completed.
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;
  const Views = (window.Views = window.Views || {});

  function mount(root) {
    const tabs = {
      dashboard: h('button', { type: 'button', 'data-nav': 'dashboard' }, 'Dashboard'),
      meetings: h('button', { type: 'button', 'data-nav': 'meetings' }, 'Meetings'),
      files: h('button', { type: 'button', 'data-nav': 'files' }, 'Transcribe a file'),
      automation: h('button', { type: 'button', 'data-nav': 'automation' }, 'Automation'),
      models: h('button', { type: 'button', 'data-nav': 'models' }, 'Models'),
      settings: h('button', { type: 'button', 'data-nav': 'settings' }, 'Settings'),
    };
    const account = h('div', { class: 'account', 'aria-live': 'polite' });
    const header = h('header', { class: 'app-header' },
      h('span', { class: 'brand' }, 'Nuvrel Kelvra'),
      h('nav', { 'aria-label': 'Views' }, tabs.dashboard, tabs.meetings, tabs.files, tabs.automation, tabs.models,
        tabs.settings),
      account);
    const body = h('main', { class: 'view', tabindex: '-1' });
    root.append(header, body);

    let leave = null;  // the current view's clean-up
    let currentView = null;

    // Shows a view: one of the tabs', 'onboarding', or 'transcript' with an item.
    function show(name, item) {
      if (leave) leave();
      leave = null;
      clear(body);
      currentView = name;
      document.body.dataset.view = name;
      header.hidden = name === 'onboarding';
      for (const [key, tab] of Object.entries(tabs)) {
        if (key === name || (key === 'dashboard' && name === 'transcript')) tab.setAttribute('aria-current', 'page');
        else tab.removeAttribute('aria-current');
      }
      const view = Views[name] || Views.dashboard;
      leave = view(body, nav, item) || null;
    }
    const nav = {
      dashboard: () => show('dashboard'),
      settings: () => show('settings'),
      meetings: () => show('meetings'),
      files: () => show('files'),
      automation: () => show('automation'),
      models: () => show('models'),
      transcript: (item) => show('transcript', item),
      finishOnboarding: () => show('dashboard'),
      finishOnboardingWithoutModel: (notice) => show('models', { notice: notice }),
      // The performance choice is stored; the meeting the tray asked for starts now, in the
      // meeting window too when the settings ask for it.
      performanceDone: (request) => {
        show('meetings');
        if (!(request && request.startMeeting)) return;
        api.getAllSettings().then(function (s) { return !!(s && s.showConferenceWindow === true); }, function () { return false; })
          .then(function (own) { return own ? api.ensureWindowExists('meeting') : null; })
          .catch(function (e) { console.warn('meeting window', e); })
          .then(function () { return api.toggleMeetingRecording(); })
          .catch(function (e) { console.warn('meeting did not start', e); });
      },
    };
    for (const [key, tab] of Object.entries(tabs)) tab.addEventListener('click', nav[key]);

    on('navigate-to', function (view) {
      if (currentView === 'onboarding') return;
      if (view === 'settings') nav.settings();
      else if (view === 'dashboard' || view === 'history') nav.dashboard();
      else if (view === 'models') nav.models();
      else if (view === 'meetings' || view === 'meeting') nav.meetings();
      else if (view === 'files' || view === 'uploader') nav.files();
      else if (view === 'automation' || view === 'jobs') nav.automation();
      // The tray's "Open Scratchpad": the notes have a window of their own.
      else if (view === 'note') api.ensureWindowExists('editor').catch(function (e) { console.warn('notes window', e); });
    });

    // A file dropped on the window is transcribed in the files view.
    on('file-dropped', function () {
      if (currentView !== 'onboarding' && currentView !== 'files') nav.files();
    });

    // The tray's meeting waits for the performance setup: it opens this window and asks.
    on('show-performance-setup', function () {
      if (currentView === 'onboarding') return;
      show('performance', { startMeeting: true });
    });

    mountAccount(account);

    // The program lives in the tray: closing the window hides it, and the tray's "Show
    // Dashboard" brings it back on the dashboard. A first run stays where it was.
    on('window-close-requested', function () {
      if (currentView !== 'onboarding') nav.dashboard();
      if (window.kelvra && window.kelvra.window) window.kelvra.window.hide();
    });

    startQueue();
    // A microphone unplugged or plugged in is noticed (a second start changes nothing).
    api.startDeviceWatcher().catch(function (e) { console.warn('the device watcher did not start', e); });
    return api.checkFirstRun().then(function (firstRun) {
      show(firstRun === true ? 'onboarding' : 'dashboard');
    }, function () {
      show('dashboard');
    });
  }

  // Once per run of the program: jobs left over from the last run are kept or dropped as the
  // user says, then the queue starts; with none left over it starts without asking.
  function startQueue() {
    const key = 'kelvra-queue-started';
    try {
      if (window.sessionStorage.getItem(key)) return;
      window.sessionStorage.setItem(key, '1');
    } catch (e) { /* no storage: ask again after a reload, as at a start */ }
    api.checkStartupQueue().then(function (count) {
      if (!(Number(count) > 0)) return null;
      const text = (count === 1 ? '1 job from the last session is' : count + ' jobs from the last session are') +
        ' still waiting. Keep them and run them now, or discard them?';
      // Keeping is the main answer and has the focus: Enter pressed by habit loses nothing.
      return UI.confirm(text, 'Discard them', 'Keep them', true).then(function (discard) {
        return discard ? api.clearStartupQueue() : null;
      });
    }).then(function () { return api.startQueueProcessing(); })
      .catch(function (e) { console.warn('the job queue did not start', e); });
  }

  // Sign-in state and buttons; a line saying it is not there while sign-in is not built.
  // While a sign-in runs the box says so: waiting for the browser, or the address to open
  // by hand when no browser could be started; then the result.
  function mountAccount(box) {
    let signingIn = false;
    function render(state) {
      clear(box);
      if (state && state.authenticated) {
        box.append(h('span', { class: 'muted' }, state.email ? 'Signed in as ' + state.email : 'Signed in'),
          h('button', { type: 'button', 'data-action': 'sign-out', onclick: signOut }, 'Sign out'));
      } else {
        box.append(h('button', { type: 'button', 'data-action': 'sign-in', onclick: signIn }, 'Sign in'));
      }
    }
    function unavailable() {
      clear(box);
      box.append(h('span', { class: 'notice', 'data-state': 'sign-in-unavailable' }, 'Sign-in is not available in this version'));
    }
    function refresh() {
      return api.oauthGetStatus().then(render, function (e) {
        if (e.unavailable) unavailable();
        else render(null);
      });
    }
    function failed(e) {
      signingIn = false;
      if (e.unavailable) return unavailable();
      return refresh().then(function () {
        box.append(h('span', { class: 'error', role: 'alert', 'data-state': 'sign-in-failed' }, 'Sign-in failed: ' + e.message));
      });
    }
    function waiting(url) {
      clear(box);
      const parts = [h('span', { class: 'muted', 'data-state': 'sign-in-waiting' }, 'Waiting for the browser…')];
      if (url) {
        const address = h('input', { type: 'text', readonly: true, class: 'sign-in-url', 'aria-label': 'Sign-in address', value: url });
        parts.push(h('span', { class: 'notice', 'data-state': 'sign-in-open-by-hand' }, 'No browser could be started. Open this address in your browser:'),
          address, h('button', { type: 'button', 'data-action': 'copy-sign-in-url', onclick: function () {
            UI.copy(url).catch(function () { address.select(); });
          } }, 'Copy'));
      }
      box.append.apply(box, parts);
    }
    on('oauth-browser', function (p) {
      if (!signingIn || !p) return;
      waiting(p.opened === true ? null : String(p.url || ''));
    });
    function signIn() {
      signingIn = true;
      waiting(null);
      api.oauthLogin().then(function () {
        signingIn = false;
        return refresh();
      }, failed);
    }
    function signOut() { api.oauthLogout().then(refresh, failed); }
    on('oauth-changed', refresh);
    refresh();
  }

  Views.main = mount;
})();
