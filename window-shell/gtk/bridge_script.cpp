#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/json_string.hpp"
#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

// Injected at the start of every page. The page sees window.kelvra; the native side answers
// through window.__KELVRA_BRIDGE__. Values cross as JSON texts inside JSON strings, so nothing
// the core sends is ever run as script.
//
// The message handler is visible in every frame of the page, not only in the top one where
// this script runs. Each message therefore carries the window's key, which only this closure
// holds: a frame inside the page cannot read it, so what it posts is dropped.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.kelvra) return;
  const LABEL = @LABEL@;
  const KEY = @KEY@;
  const channel = window.webkit.messageHandlers.kelvra;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      const id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      channel.postMessage({ key: KEY, id: id, command: String(command), args: text });
    });
  }

  function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(callback);
    return function () { set.delete(callback); };
  }

  const bridge = {
    reply: function (id, ok, text) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        call.reject(String(e));
        return;
      }
      (ok ? call.resolve : call.reject)(value);
    },
    emit: function (event, text) {
      const set = listeners.get(event);
      if (!set || set.size === 0) return;
      let payload;
      try {
        payload = JSON.parse(text);
      } catch (e) {
        return;
      }
      for (const callback of Array.from(set)) {
        try {
          callback({ event: event, payload: payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };

  // What a page may ask of its own window without the core: show or hide it (a window the
  // core keeps open on close hides itself; a toast shows itself while it has something to
  // say), or follow the pointer while the primary button is held.
  const own = Object.freeze({
    show: function () { channel.postMessage({ key: KEY, op: 'show' }); },
    hide: function () { channel.postMessage({ key: KEY, op: 'hide' }); },
    startDrag: function () { channel.postMessage({ key: KEY, op: 'drag' }); },
  });

  Object.defineProperty(window, '__KELVRA_BRIDGE__', { value: Object.freeze(bridge) });
  Object.defineProperty(window, 'kelvra', {
    value: Object.freeze({ label: LABEL, invoke: invoke, listen: listen, window: own }),
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view label, std::string_view key) {
  std::string out(kBridge);
  for (auto [marker, value] : {std::pair<std::string_view, std::string_view>{"@LABEL@", label}, {"@KEY@", key}})
    out.replace(out.find(marker), marker.size(), core::json_string(value));
  return out;
}

ShellResult<std::string> make_bridge_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return shell_error("cannot make the key of the page bridge");
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

bool same_key(std::string_view a, std::string_view b) {
  // Compares every byte, so that the time taken does not tell how much of a guess was right.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace kelvra::shell::gtk
