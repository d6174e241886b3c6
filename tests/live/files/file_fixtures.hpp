#pragma once
// What the file-transcription and replay tests share: WAV files written at test time, a
// recogniser scripted per pass with word timestamps, and a way to call a command handler
// and read its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tasks.hpp"
#include "recognizers/speech_recognizer.hpp"
#include "window-shell/command_bridge.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::testing {

// Interleaved float frames as a 16-bit PCM WAV file at the given rate.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, std::uint16_t channels,
                      std::uint32_t rate = 16000) {
  std::ofstream out(path, std::ios::binary);
  const auto u16 = [&](std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); };
  const auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
  out << "RIFF";
  u32(36 + data_bytes);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out << "data";
  u32(data_bytes);
  for (float s : interleaved) {
    const float c = std::max(-1.0F, std::min(1.0F, s));
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0F))));
  }
}

// `seconds` of 16-kHz frames whose channel k is a 440 Hz tone of amplitude amplitudes[k].
inline std::vector<float> tones(double seconds, const std::vector<float>& amplitudes) {
  const auto frames = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(frames * amplitudes.size());
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / 16000.0F);
    for (std::size_t c = 0; c < amplitudes.size(); ++c) out[i * amplitudes.size() + c] = amplitudes[c] * v;
  }
  return out;
}

inline double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// One final result: its text and where its words start (the first is the segment's start).
struct ScriptedFinal {
  std::string text;
  std::vector<double> word_starts;
};

inline std::string final_json(const ScriptedFinal& f) {
  nlohmann::json tokens = nlohmann::json::array();
  std::string rest = f.text;
  for (std::size_t i = 0; i < f.word_starts.size(); ++i) {
    const auto space = rest.find(' ');
    tokens.push_back(" " + rest.substr(0, space));
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  }
  return nlohmann::json{{"text", f.text}, {"tokens", tokens}, {"timestamps", f.word_starts}}.dump();
}

// A recogniser whose pass p (counted by start_stream) closes an utterance after the chunks
// its script names. It keeps what it was given per pass; a gate can hold every accept.
class ScriptedRecognizer final : public recognizers::SpeechRecognizer {
 public:
  std::vector<std::map<std::size_t, ScriptedFinal>> passes;
  // The pass (0-based) whose first accept fails with this text.
  std::optional<std::pair<std::size_t, std::string>> fail_pass;
  // The pass (0-based) whose first accept throws std::runtime_error with this text.
  std::optional<std::pair<std::size_t, std::string>> throw_pass;

  std::vector<std::vector<float>> seen() const {
    std::lock_guard lk(mutex_);
    return seen_;
  }
  // Holds every accept until open() (or opens at once when never closed).
  void close_gate() {
    std::lock_guard lk(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lk(mutex_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  bool waiting_at_gate() const {
    std::lock_guard lk(mutex_);
    return waiting_;
  }

  std::expected<void, std::string> start_stream() override {
    std::lock_guard lk(mutex_);
    ++pass_;
    chunk_ = 0;
    seen_.emplace_back();
    return {};
  }
  std::expected<recognizers::AcceptResult, std::string> accept_waveform(std::uint32_t,
                                                                         std::span<const float> s) override {
    std::unique_lock lk(mutex_);
    waiting_ = true;
    cv_.wait(lk, [&] { return gate_open_; });
    waiting_ = false;
    const auto pass = static_cast<std::size_t>(pass_);
    if (fail_pass && fail_pass->first == pass) return std::unexpected(fail_pass->second);
    if (throw_pass && throw_pass->first == pass) throw std::runtime_error(throw_pass->second);
    seen_.back().insert(seen_.back().end(), s.begin(), s.end());
    recognizers::AcceptResult r;
    if (pass < passes.size()) {
      if (auto it = passes[pass].find(chunk_); it != passes[pass].end()) {
        r.final_text = it->second.text;
        r.final_json = final_json(it->second);
      }
    }
    ++chunk_;
    return r;
  }
  std::expected<std::string, std::string> current_text() override { return std::string(); }
  std::string result_json() override { return {}; }
  std::expected<void, std::string> reset_stream() override { return {}; }
  void stop_stream() override {}
  std::optional<recognizers::FlushResult> flush_with_result() override { return std::nullopt; }
  bool is_streaming() const override { return true; }
  void set_transcript_label(std::string) override {}
  std::optional<std::pair<bool, float>> check_turn(const std::string&) override { return std::nullopt; }
  void set_vad_endpointing(bool) override {}
  bool vad_endpointing() const override { return false; }
  void set_turn_detection(bool) override {}
  void set_forced_reset(bool) override {}
  void set_silence_threshold_ms(std::uint32_t) override {}
  void set_min_speech_duration(float) override {}
  void set_silence_padding_ms(std::uint32_t) override {}
  recognizers::SharedFlag voice_activity_flag() override { return nullptr; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  bool waiting_ = false;
  int pass_ = -1;
  std::size_t chunk_ = 0;
  std::vector<std::vector<float>> seen_;
};

struct HandlerReply {
  bool ok = false;
  std::string json;
};

using AsyncHandler = core::Task<void> (*)(std::shared_ptr<shell::Shell>, shell::Invocation, nlohmann::json);

// Runs an asynchronous handler as the dispatcher does and waits for its answer.
inline HandlerReply call_handler(AsyncHandler handler, std::shared_ptr<shell::Shell> app, std::string command,
                                 nlohmann::json args, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto answer = std::make_shared<std::promise<HandlerReply>>();
  shell::Resolver resolver([answer](bool ok, std::string json) { answer->set_value({ok, std::move(json)}); }, command);
  shell::Invocation inv("main", command, args.dump(), resolver, "kelvra://localhost/index.html");
  auto body = [handler, app = std::move(app), inv = std::move(inv), args = std::move(args)]() mutable {
    return handler(std::move(app), std::move(inv), std::move(args));
  };
  auto task = core::spawn(std::move(body));
  auto future = answer->get_future();
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << command << " gave no answer";
    return {};
  }
  (void)task.wait();
  return future.get();
}

}  // namespace kelvra::testing
