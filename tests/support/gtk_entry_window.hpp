#pragma once
// Another program's text field for the typing tests: a GTK window of the test's own holding
// one entry with the input focus, into which typed keys arrive and whose text is read back.
// GTK runs on the test's thread; whatever types runs on a thread of its own meanwhile.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kelvra::testing {

// Runs the GTK loop for a while.
inline void pump_gtk(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The future's value, with the GTK loop running until it is there.
template <class T>
T pumped(std::future<T> f) {
  while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) pump_gtk(std::chrono::milliseconds(5));
  return f.get();
}

class GtkEntryWindow {
 public:
  // Shows the window and gives the entry the focus; false without a display.
  bool open() {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), entry_);
    gtk_widget_show_all(window_);
    pump_gtk(std::chrono::milliseconds(300));
    // Without a window manager GDK sets the X input focus itself.
    gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(entry_);
    pump_gtk(std::chrono::milliseconds(300));
    return true;
  }

  void close() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = entry_ = nullptr;
  }

  void clear() {
    gtk_entry_set_text(GTK_ENTRY(entry_), "");
    pump_gtk(std::chrono::milliseconds(50));
  }

  std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }

  // Runs the typing on a thread of its own while the loop takes the keys, then lets the last
  // keys arrive and answers the entry's text.
  std::string typed_by(const std::function<void()>& typing) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      typing();
      done = true;
    });
    while (!done) pump_gtk(std::chrono::milliseconds(5));
    t.join();
    pump_gtk(std::chrono::milliseconds(300));
    return text();
  }

 private:
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
};

}  // namespace kelvra::testing
