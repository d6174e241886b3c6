// Typing through SendInput: Backspace as its virtual key, every character as Unicode key
// events (one UTF-16 unit each, so a character outside the BMP is a surrogate pair), which
// need no key on the current layout.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/keyboard.hpp"

namespace kelvra::platform {
namespace {

// The UTF-16 units of one UTF-8 character; empty for anything else.
std::wstring utf16_of_one_char(std::string_view s) {
  if (s.empty() || s.size() > 4) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0 || n > 2) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  if (n == 2 && !IS_HIGH_SURROGATE(out[0])) return {};
  return out;
}

KeyResult<void> send(std::vector<INPUT>& inputs, std::string_view what) {
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) {
    return std::unexpected("SendInput refused the key events for " + std::string(what) + " (error " +
                           std::to_string(GetLastError()) + ")");
  }
  return {};
}

INPUT key(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

class SendInputSession final : public KeyboardSession {
 public:
  KeyResult<void> click_backspace() override {
    std::vector<INPUT> inputs{key(VK_BACK, 0, 0), key(VK_BACK, 0, KEYEVENTF_KEYUP)};
    return send(inputs, "Backspace");
  }

  KeyResult<void> type_char(std::string_view character) override {
    // Programs take line breaks and tabs from their keys, not from Unicode key events.
    if (character == "\n" || character == "\r" || character == "\t") {
      const WORD vk = character == "\t" ? VK_TAB : VK_RETURN;
      std::vector<INPUT> inputs{key(vk, 0, 0), key(vk, 0, KEYEVENTF_KEYUP)};
      return send(inputs, character);
    }
    const std::wstring units = utf16_of_one_char(character);
    if (units.empty()) return std::unexpected("Not one UTF-8 character: " + std::string(character));
    std::vector<INPUT> inputs;
    for (wchar_t u : units) inputs.push_back(key(0, static_cast<WORD>(u), KEYEVENTF_UNICODE));
    for (wchar_t u : units) inputs.push_back(key(0, static_cast<WORD>(u), KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
    return send(inputs, character);
  }
};

class SendInputKeyboard final : public Keyboard {
 public:
  KeyResult<std::unique_ptr<KeyboardSession>> open_session() override { return std::make_unique<SendInputSession>(); }
};

}  // namespace

std::shared_ptr<Keyboard> make_keyboard() { return std::make_shared<SendInputKeyboard>(); }

}  // namespace kelvra::platform
