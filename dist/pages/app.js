// Chooses the view of index.html from the window's label and marks the page ready once the
// view is in place.
(function () {
  'use strict';
  const { h } = UI;
  const root = document.getElementById('app');
  const label = Kelvra.label;

  function ready() {
    document.documentElement.dataset.ready = 'true';
  }

  if (!Kelvra.connected) {
    root.append(h('main', { class: 'view' }, h('h1', null, 'Nuvrel Kelvra'), h('p', { class: 'error' }, 'No connection to the core.')));
    ready();
    return;
  }
  const views = { toolbar: Views.toolbar, main: Views.main, editor: Views.editor, meeting: Views.meetingWindow,
    uploader: Views.uploader, offline: Views.offline };
  const view = views[label];
  document.body.dataset.window = label;
  if (!view) {
    // A label without a view of its own.
    document.body.dataset.view = 'unavailable';
    root.append(h('main', { class: 'view' }, h('h1', null, 'Nuvrel Kelvra'),
      h('p', { class: 'notice' }, 'This window is not available in this version.')));
    ready();
    return;
  }
  Promise.resolve(view(root)).finally(ready);
})();
