#include <fmt/format.h>

#include "core/json_string.hpp"
#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

// Injected at the start of every page. The page sees window.kelvra; the native side answers
// through window.__KELVRA_BRIDGE__. Values cross as JSON texts inside JSON strings, so nothing
// the core sends is ever run as script.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.kelvra) return;
  const LABEL = @LABEL@;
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
      channel.postMessage({ id: id, command: String(command), args: text });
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

  Object.defineProperty(window, '__KELVRA_BRIDGE__', { value: Object.freeze(bridge) });
  Object.defineProperty(window, 'kelvra', {
    value: Object.freeze({ label: LABEL, invoke: invoke, listen: listen }),
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view label) {
  std::string out(kBridge);
  const std::string_view marker = "@LABEL@";
  out.replace(out.find(marker), marker.size(), core::json_string(label));
  return out;
}

}  // namespace kelvra::shell::gtk
