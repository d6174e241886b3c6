/*
 * Pins down how shortcut texts are read and written back. One table pairs accepted texts with
 * their canonical form, which is then parsed again; the other pairs refused texts with the exact
 * error.
 */
#include "window-shell/shortcut.hpp"

#include <gtest/gtest.h>

namespace kelvra::shell {
namespace {

TEST(ParseShortcut, ReadsCombinationsInTheirCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Modifiers come out in a fixed order whatever the order, letter case or repetition in the
  // input: "shift+ctrl+space" gives "Ctrl+Shift+Space".
  const Case cases[] = {
      {"Ctrl+Shift+Space", "Ctrl+Shift+Space"},
      {"shift+ctrl+space", "Ctrl+Shift+Space"},
      {"CommandOrControl+Alt+D", "Ctrl+Alt+D"},
      {"CmdOrCtrl+d", "Ctrl+D"},
      {"Super+F5", "Super+F5"},
      {"Meta+F12", "Super+F12"},
      {"F24", "F24"},
      {"Ctrl + Shift + KeyA", "Ctrl+Shift+A"},
      {"Alt+Digit7", "Alt+7"},
      {"Option+ArrowUp", "Alt+Up"},
      {"Ctrl+Return", "Ctrl+Enter"},
      {"Ctrl+Esc", "Ctrl+Escape"},
      {"Ctrl+PageDown", "Ctrl+PageDown"},
      {"Ctrl+-", "Ctrl+Minus"},
      {"Ctrl+Shift+Shift+Z", "Ctrl+Shift+Z"},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    // The message is built only on failure, so error() is not called on a good result.
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->to_string(), c.canonical) << c.text;
    // The canonical text reads back as the same shortcut.
    EXPECT_EQ(parse_shortcut(s->to_string()), s) << c.text;
  }
}

TEST(ParseShortcut, RefusesWhatIsNoCombination) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The last part is taken as the key and those before it as modifiers, so "Space" is an unknown
  // modifier in "Ctrl+Space+A" while "Hyper" is an unknown key in "Ctrl+Hyper".
  const Case cases[] = {
      {"", "empty shortcut"},
      {"   ", "empty shortcut"},
      {"Ctrl+Shift", "shortcut \"Ctrl+Shift\" has no key"},
      {"Ctrl++", "empty part in shortcut \"Ctrl++\""},
      {"Ctrl+Space+A", "unknown modifier \"Space\" in shortcut \"Ctrl+Space+A\""},
      {"Ctrl+Hyper", "unknown key \"Hyper\" in shortcut \"Ctrl+Hyper\""},
      {"F0", "unknown key \"F0\" in shortcut \"F0\""},
      {"F25", "unknown key \"F25\" in shortcut \"F25\""},
      {"Ctrl+F05", "unknown key \"F05\" in shortcut \"Ctrl+F05\""},
      {"Ctrl+é", "unknown key \"é\" in shortcut \"Ctrl+é\""},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    ASSERT_FALSE(s) << c.text << " read as " << s->to_string();
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kelvra::shell
