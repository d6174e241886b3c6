#pragma once
// A microphone of a test's own on the private PulseAudio server (tests/env/with_pulseaudio.sh),
// which the test can unload and load again: a remap source "LossMic" (kelvra_loss_mic) over
// the monitor of a null sink kelvra_loss_feed, so that what is played to kelvra_loss_feed is
// what the microphone hears. Header only; the commands go through pactl.

#include <cstdio>
#include <string>

namespace kelvra::testing {

// Runs a command and answers its output without the last line end (a module's index for
// load-module).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct LossMicrophone {
  static constexpr const char* kName = "LossMic";
  static constexpr const char* kFeed = "kelvra_loss_feed";

  std::string sink_module = output_of("pactl load-module module-null-sink sink_name=kelvra_loss_feed rate=16000 "
                                      "channels=1 sink_properties=device.description=LossFeed");
  std::string source_module;
  void load() {
    source_module = output_of(
        "pactl load-module module-remap-source source_name=kelvra_loss_mic master=kelvra_loss_feed.monitor "
        "source_properties=device.description=LossMic");
  }
  void unload() {
    if (!source_module.empty()) (void)output_of("pactl unload-module " + source_module);
    source_module.clear();
  }
  LossMicrophone() = default;
  LossMicrophone(const LossMicrophone&) = delete;
  LossMicrophone& operator=(const LossMicrophone&) = delete;
  ~LossMicrophone() {
    unload();
    if (!sink_module.empty()) (void)output_of("pactl unload-module " + sink_module);
  }
};

}  // namespace kelvra::testing
