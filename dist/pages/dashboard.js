// The dashboard: the history, newest first, with each entry's kind, date and preview (a
// stored transcript as speaker lines with their names); an
// entry opens in the transcript view and can be deleted after a confirmation. The list is
// read again whenever the core announces "history-updated".
(function () {
  'use strict';
  const { h, clear } = UI;
  const { api, on } = Kelvra;

  function mount(container, nav) {
    const status = h('p', { class: 'muted', role: 'status' });
    const list = h('ul', { class: 'history-list', 'aria-label': 'History' });
    container.append(h('h1', null, 'History'), status, list);

    let generation = 0;
    function load() {
      const mine = ++generation;
      return api.getHistory().then(function (items) {
        if (mine !== generation) return;
        render(Array.isArray(items) ? items : []);
      }, function (e) {
        if (mine !== generation) return;
        clear(list);
        status.textContent = 'The history could not be read: ' + UI.message(e);
      });
    }

    function render(items) {
      clear(list);
      // The store keeps the newest first; sorted again so that the order never depends on it.
      const sorted = items.slice().sort(function (a, b) {
        const ta = Date.parse(a.timestamp), tb = Date.parse(b.timestamp);
        if (Number.isNaN(ta) || Number.isNaN(tb)) return 0;
        return tb - ta;
      });
      status.textContent = sorted.length === 0 ? '' : sorted.length === 1 ? '1 item' : sorted.length + ' items';
      if (sorted.length === 0) {
        list.append(h('li', { class: 'empty', 'data-empty': 'true' }, 'Nothing here yet. Dictations, meetings and transcribed files appear here.'));
        return;
      }
      for (const item of sorted) list.append(row(item));
    }

    // A stored transcript previews as speaker lines; the speakers' names come with the
    // item's transcript data, read after the list is shown.
    function row(item) {
      const open = h('button', { type: 'button', 'data-action': 'open' }, 'Open');
      const remove = h('button', { type: 'button', class: 'danger', 'data-action': 'delete' }, 'Delete');
      const preview = h('div', { class: 'preview' }, UI.preview(item));
      const li = h('li', { class: 'history-item', dataset: { id: item.id } },
        h('div', { class: 'meta' }, h('span', { class: 'kind' }, UI.kind(item.type)),
          h('time', { datetime: item.timestamp }, UI.date(item.timestamp))),
        h('div', { class: 'actions' }, open, remove),
        preview);
      if (!item.title && UI.turns(item.text)) {
        api.getTranscriptData(item.id).then(function (data) {
          const shown = data && Array.isArray(data.turns) ? data.turns : [];
          if (!shown.length) return;
          preview.textContent = UI.lines(shown.map(function (t) {
            return { who: UI.speaker(t.speaker_id, t.speaker_name), text: t.text };
          }));
        }, function () {});
      }
      open.addEventListener('click', function () { nav.transcript(item); });
      remove.addEventListener('click', function () {
        UI.confirm('Delete this item from the history? This cannot be undone.', 'Delete').then(function (yes) {
          if (!yes) return;
          api.deleteHistoryItem(item.id).then(load, function (e) {
            status.textContent = 'The item could not be deleted: ' + UI.message(e);
          });
        });
      });
      return li;
    }

    const stop = on('history-updated', load);
    load();
    return stop;
  }

  (window.Views = window.Views || {}).dashboard = mount;
})();
