// Replay of a recorded meeting: its recording goes through recognition and diarization again,
// and the result is stored in the history as a new item. Offered in the transcript view of a
// meeting that kept its recording; the lines recognised so far show while it runs.
(function () {
  'use strict';
  const { h } = UI;
  const { api, on } = Kelvra;

  // The control for one history item, or null when it has no recording to replay.
  function control(item, nav) {
    const paths = Array.isArray(item.audio_paths) ? item.audio_paths.filter(function (p) { return typeof p === 'string' && p; }) : [];
    if (item.type !== 'meeting' || !paths.length) return { node: null, stop: function () {} };
    const button = h('button', { type: 'button', 'data-action': 'replay-meeting' }, 'Transcribe the recording again');
    const status = h('span', { class: 'muted replay-status', 'aria-live': 'polite', 'data-state': 'replay' });
    const node = h('div', { class: 'replay' }, button, ' ', status);
    let running = false;
    let lines = 0;
    const count = function () {
      if (!running) return;
      lines += 1;
      status.textContent = 'Transcribing the recording again… ' + lines + (lines === 1 ? ' line' : ' lines') + ' so far';
    };
    const stops = [on('meeting-local-transcript', count), on('meeting-remote-transcript', count)];
    button.addEventListener('click', function () {
      if (running) return;
      running = true;
      lines = 0;
      button.setAttribute('aria-disabled', 'true');
      status.textContent = 'Transcribing the recording again…';
      api.replayMeetingAudio(paths[0]).then(function (result) {
        running = false;
        button.removeAttribute('aria-disabled');
        const turns = result && result.speaker_turns_path;
        status.textContent = lines === 0 && !turns ? 'Nothing was recognised in the recording.'
          : 'Done: the new transcript is in the history.';
        if (lines > 0 || turns) {
          status.append(' ', h('button', { type: 'button', 'data-action': 'open-history', onclick: function () { nav.dashboard(); } },
            'Show the history'));
        }
      }, function (e) {
        running = false;
        button.removeAttribute('aria-disabled');
        status.textContent = 'The recording could not be transcribed again: ' + UI.message(e);
      });
    });
    return { node: node, stop: function () { for (const s of stops) s(); } };
  }

  window.Replay = Object.freeze({ control: control });
})();
