// The round trip of a command through the GTK window shell: a page calls invoke() with a JSON
// argument of 100 bytes or 100 kB, the core answers with the same value, and the page calls
// again as soon as it has the result. The core stamps each call's arrival on the steady
// clock; the time between two arrivals is one whole round trip (the answer to the page and
// the next call to the core, each carrying the value). Reports the median and the 99th
// percentile of the round trips as counters.
//
// The anchor is the same round trip through a bare WebKitGTK view with the program's web-view
// settings, on the same page from the same embedded pages: a script message handler that
// stamps the arrival and answers at once with a script that carries the value as a JSON text
// in a JSON string, as the shell's bridge does. It runs in a process of its own (the program
// itself again, `--bare=SIZE,CALLS`), alternated with the shell's chains of the same calls; the
// closing lines give the shell's median round trip as a fraction of the bare view's speed:
// bare median / shell median, the median of --pairs=N alternated pairs (5 by default).
//
// Needs a display: without DISPLAY it runs itself again under tests/env/with_display.sh.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_pages.hpp"
#include "bench_support.hpp"
#include "core/json_string.hpp"
#include "dist/embedded_pages.hpp"
#include "window-shell/gtk/gtk_shell.hpp"
#include "window-shell/page_assets.hpp"

namespace shell = kelvra::shell;
namespace gtk = kelvra::shell::gtk;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<gtk::GtkShell> g_shell;

struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
} g_arrivals;

constexpr std::string_view kPage = R"JS(
  window.__benchChain = function (size, count) {
    // {"text":"aaa…"} is exactly size bytes as JSON.
    const payload = {text: 'a'.repeat(size - 11)};
    let left = count;
    const step = function () {
      if (left-- <= 0) return;
      kelvra.invoke('bench_echo', payload).then(function (v) {
        if (v.text.length !== size - 11) throw new Error('wrong echo');
        step();
      });
    };
    step();
    return true;
  };
  true)JS";

bool start_chain(std::size_t size, std::size_t calls) {
  {
    std::lock_guard lk(g_arrivals.mutex);
    g_arrivals.at.clear();
    g_arrivals.at.reserve(calls);
  }
  auto r = g_shell->evaluate_script("bench", "__benchChain(" + std::to_string(size) + "," + std::to_string(calls) + ")");
  return r.has_value();
}

// The time of the n-th arrival, waiting for it.
std::optional<Clock::time_point> arrival(std::size_t n) {
  std::unique_lock lk(g_arrivals.mutex);
  if (!g_arrivals.cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_arrivals.at.size() > n; })) return std::nullopt;
  return g_arrivals.at[n];
}

void RoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Warm up the page, the JIT and the allocators.
  if (!start_chain(size, 50) || !arrival(49)) {
    state.SkipWithError("the page did not answer");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto runs = static_cast<std::size_t>(state.max_iterations);
  if (!start_chain(size, runs + 1)) {
    state.SkipWithError("the page did not answer");
    return;
  }
  std::vector<double> times;
  std::size_t n = 0;
  for (auto _ : state) {
    auto a = arrival(n), b = arrival(n + 1);
    if (!a || !b) {
      state.SkipWithError("the page did not answer");
      return;
    }
    const double seconds = std::chrono::duration<double>(*b - *a).count();
    times.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
    ++n;
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}
BENCHMARK(RoundTrip)->Arg(100)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RoundTrip)->Arg(100 * 1000)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The median of the round trips of a chain of `calls` calls (after 50 to warm up) through the
// shell; 0 when the page does not answer.
double shell_median_us(std::size_t size, std::size_t calls) {
  if (!start_chain(size, 50) || !arrival(49)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!start_chain(size, calls + 1) || !arrival(calls)) return 0;
  std::vector<double> times;
  {
    std::lock_guard lk(g_arrivals.mutex);
    for (std::size_t i = 0; i < calls; ++i)
      times.push_back(std::chrono::duration<double>(g_arrivals.at[i + 1] - g_arrivals.at[i]).count() * 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// ---- the bare WebKitGTK view ----

constexpr std::string_view kBarePage = R"JS(
  (function () {
    const pending = new Map();
    let next = 1;
    window.__bareReply = function (id, text) {
      const resolve = pending.get(id);
      pending.delete(id);
      resolve(JSON.parse(text));
    };
    const invoke = function (args) {
      return new Promise(function (resolve) {
        const id = next++;
        pending.set(id, resolve);
        window.webkit.messageHandlers.bench.postMessage({id: id, args: JSON.stringify(args)});
      });
    };
    window.__benchChain = function (size, count) {
      const payload = {text: 'a'.repeat(size - 11)};
      let left = count;
      const step = function () {
        if (left-- <= 0) return;
        invoke(payload).then(function (v) {
          if (v.text.length !== size - 11) throw new Error('wrong echo');
          step();
        });
      };
      step();
    };
  })();
  true)JS";

struct Bare {
  WebKitWebView* view = nullptr;
  std::size_t size = 0;
  std::size_t calls = 0;
  bool warm = false;  // the 50 warm-up calls are done
  std::vector<Clock::time_point> at;
  int rc = 1;
} g_bare;

void bare_run(const std::string& script) {
  webkit_web_view_evaluate_javascript(g_bare.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void bare_chain(std::size_t calls) {
  g_bare.at.clear();
  g_bare.at.reserve(calls);
  bare_run("__benchChain(" + std::to_string(g_bare.size) + "," + std::to_string(calls) + ")");
}

void bare_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  g_bare.at.push_back(Clock::now());
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  JSCValue* id = jsc_value_object_get_property(message, "id");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  char* text = jsc_value_to_string(args);
  bare_run("__bareReply(" + std::to_string(jsc_value_to_int32(id)) + "," + kelvra::core::json_string(text) + ")");
  g_free(text);
  g_object_unref(args);
  g_object_unref(id);
  if (!g_bare.warm && g_bare.at.size() == 50) {
    g_bare.warm = true;
    g_timeout_add(
        50,
        [](gpointer) -> gboolean {
          bare_chain(g_bare.calls + 1);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  } else if (g_bare.warm && g_bare.at.size() == g_bare.calls + 1) {
    std::vector<double> times;
    for (std::size_t i = 0; i < g_bare.calls; ++i)
      times.push_back(std::chrono::duration<double>(g_bare.at[i + 1] - g_bare.at[i]).count() * 1e6);
    std::sort(times.begin(), times.end());
    std::printf("median_us %f\n", times[times.size() / 2]);
    std::fflush(stdout);
    g_bare.rc = 0;
    gtk_main_quit();
  }
}

void bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  bare_run(std::string(kBarePage));
  bare_chain(50);
}

// The bare view's median round trip for `calls` calls of `size` bytes, printed as
// "median_us X".
int run_bare(std::size_t size, std::size_t calls) {
  gtk_init(nullptr, nullptr);
  g_bare.size = size;
  g_bare.calls = calls;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "kelvra", kelvra::bench::serve_embedded_page, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(bare_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  g_bare.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(g_bare.view, "load-changed", G_CALLBACK(bare_loaded), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_bare.view));
  webkit_web_view_load_uri(g_bare.view, "kelvra://localhost/index.html");
  gtk_widget_show_all(window);
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return g_bare.rc;
}

// Runs the bare view in a process of its own; 0 when it gave no figure.
double bare_median_us(std::size_t size, std::size_t calls) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = '\0';
  const std::string command =
      std::string("'") + self + "' --bare=" + std::to_string(size) + "," + std::to_string(calls) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  double median = 0;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) std::sscanf(line, "median_us %lf", &median);
  pclose(pipe);
  return median;
}

struct Sizes {
  std::size_t size;
  std::size_t calls;
};
constexpr Sizes kSizes[] = {{100, 1000}, {100 * 1000, 200}};

// Per size, the median of `pairs` ratios bare median / shell median, alternating which runs
// first; false when a side gave no figure.
bool print_ratios(int pairs) {
  for (const auto& [size, calls] : kSizes) {
    std::vector<double> ratios, ours, bare;
    for (int i = 0; i < pairs; ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = shell_median_us(size, calls);
        b = bare_median_us(size, calls);
      } else {
        b = bare_median_us(size, calls);
        a = shell_median_us(size, calls);
      }
      if (a <= 0 || b <= 0) {
        std::fprintf(stderr, "shell_bench: no round trips of %zu bytes from the %s\n", size, a <= 0 ? "shell" : "bare view");
        return false;
      }
      ratios.push_back(b / a);
      ours.push_back(a);
      bare.push_back(b);
    }
    for (auto* v : {&ratios, &ours, &bare}) std::sort(v->begin(), v->end());
    const auto mid = static_cast<std::size_t>(pairs / 2);
    std::printf("round trip of %zu bytes: shell %.1f us, bare WebKitGTK view %.1f us, bare / shell %.3f (median of %d "
                "alternated pairs)\n",
                size, ours[mid], bare[mid], ratios[mid], pairs);
    std::fflush(stdout);
  }
  return true;
}

int run_with_display(int argc, char** argv) {
  const std::string script = std::string(KELVRA_SOURCE_DIR) + "/tests/env/with_display.sh";
  std::vector<char*> args{const_cast<char*>(script.c_str())};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(script.c_str(), args.data());
  std::perror("shell_bench: cannot run with_display.sh");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return run_with_display(argc, argv);
  if (argc == 2 && std::strncmp(argv[1], "--bare=", 7) == 0) {
    std::size_t size = 0, calls = 0;
    if (std::sscanf(argv[1] + 7, "%zu,%zu", &size, &calls) != 2 || size < 11 || calls == 0) return 2;
    return run_bare(size, calls);
  }
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 5);
  benchmark::Initialize(&argc, argv);

  gtk::GtkShellConfig config;
  config.app_id = "kelvra-shell-bench";
  config.pages = kelvra::dist::embedded_pages();
  auto made = gtk::make_gtk_shell(config);
  if (!made) {
    std::fprintf(stderr, "shell_bench: %s\n", made.error().c_str());
    return 1;
  }
  g_shell = *made;
  g_shell->set_invoke_handler([](shell::Invocation inv) {
    if (inv.command != "bench_echo") return false;
    {
      std::lock_guard lk(g_arrivals.mutex);
      g_arrivals.at.push_back(Clock::now());
    }
    g_arrivals.cv.notify_all();
    inv.resolver.resolve(std::move(inv.args_json));
    return true;
  });

  int rc = 0;
  std::thread runner;
  g_shell->set_setup([&](shell::Shell&) -> shell::ShellResult<void> {
    runner = std::thread([&] {
      shell::WindowAttributes a;
      a.label = "bench";
      a.page = "index.html";
      a.inner_size = {400, 300};
      if (auto w = g_shell->create_window(a); !w) {
        std::fprintf(stderr, "shell_bench: %s\n", w.error().c_str());
        rc = 1;
      } else {
        std::optional<std::string> ready;
        for (int i = 0; i < 400 && ready != "true"; ++i) {
          auto r = g_shell->evaluate_script("bench", "document.documentElement.dataset.ready === 'true'");
          if (r) ready = *r;
          if (ready != "true") std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ready == "true" && g_shell->evaluate_script("bench", std::string(kPage))) {
          benchmark::RunSpecifiedBenchmarks();
          if (!print_ratios(pairs)) rc = 1;
        } else {
          std::fprintf(stderr, "shell_bench: the page did not load\n");
          rc = 1;
        }
      }
      g_shell->exit(rc);
    });
    return {};
  });
  const int loop = g_shell->run();
  if (runner.joinable()) runner.join();
  benchmark::Shutdown();
  g_shell.reset();
  return loop != 0 ? loop : rc;
}
