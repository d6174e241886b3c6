// The round trip of a command through the GTK window shell: a page calls invoke() with a JSON
// argument of 100 bytes or 100 kB, the core answers with the same value, and the page calls
// again as soon as it has the result. The core stamps each call's arrival on the steady
// clock; the time between two arrivals is one whole round trip (the answer to the page and
// the next call to the core, each carrying the value). Reports the median and the 99th
// percentile of the round trips as counters.
//
// Needs a display: without DISPLAY it runs itself again under tests/env/with_display.sh.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dist/embedded_pages.hpp"
#include "window-shell/gtk/gtk_shell.hpp"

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
