#pragma once
// Test programs of the GTK shell: GTK owns the process's main thread, so the suite runs on a
// second thread started once the shell's loop is up, and waits for pages by polling a script.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "window-shell/gtk/gtk_shell.hpp"

namespace kelvra::testing {

// Polls a script in the window until it yields the wanted JSON text; the last value on failure.
inline ::testing::AssertionResult page_yields(shell::gtk::GtkShell& shell, std::string_view label,
                                              const std::string& script, const std::string& wanted,
                                              std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (std::chrono::steady_clock::now() < end) {
    auto r = shell.evaluate_script(label, script);
    got = r ? *r : "error: " + r.error();
    if (r && *r == wanted) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << script << " gave " << got << ", not " << wanted;
}

// Runs the shell's loop with every test on a thread of its own, started from the shell's setup
// (after on_setup, on the main thread); the suite's end ends the loop. The loop's failure, else
// the suite's result, once that thread has ended.
inline int run_tests_in_shell(shell::Shell& shell, std::function<void(shell::Shell&)> on_setup = {}) {
  std::thread tests;
  int rc = 1;
  shell.set_setup([&](shell::Shell& s) -> shell::ShellResult<void> {
    if (on_setup) on_setup(s);
    tests = std::thread([&] {
      rc = RUN_ALL_TESTS();
      shell.exit(rc);
    });
    return {};
  });
  const int loop_rc = shell.run();
  if (tests.joinable()) tests.join();
  return loop_rc == 0 ? rc : loop_rc;
}

}  // namespace kelvra::testing
