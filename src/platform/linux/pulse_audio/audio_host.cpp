// The audio host on PulseAudio, through libpulse's threaded main loop: one connection per
// host, made on the first request (and again after the server went away), never spawning a
// server. Input devices are the sources that are not monitors; the loopback of an output
// device is the monitor source of its sink. A device is known by its description (the name
// people see), falling back to the server's own name when it has none.
//
// Requests lock the main loop, start an operation and wait for it to finish; a connection
// that fails meanwhile wakes every waiter. Stream handlers run on the main loop's thread.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_host.hpp"
#include "platform/library_calls.hpp"

namespace kelvra::platform {
namespace {

constexpr const char* kClientName = "nuvrel-kelvra";

// libpulse is opened on the first request, not linked: with the sound-file and codec libraries
// it brings it is some ten libraries, whose loading and symbol binding every start would pay
// for before anything is recorded. The calls made here, found in it by name.
#define KELVRA_PULSE_CALLS(X) \
  X(pa_context_connect) \
  X(pa_context_disconnect) \
  X(pa_context_errno) \
  X(pa_context_get_server_info) \
  X(pa_context_get_sink_info_by_name) \
  X(pa_context_get_sink_info_list) \
  X(pa_context_get_source_info_by_name) \
  X(pa_context_get_source_info_list) \
  X(pa_context_get_state) \
  X(pa_context_new) \
  X(pa_context_set_state_callback) \
  X(pa_context_unref) \
  X(pa_operation_cancel) \
  X(pa_operation_get_state) \
  X(pa_operation_unref) \
  X(pa_stream_connect_record) \
  X(pa_stream_cork) \
  X(pa_stream_disconnect) \
  X(pa_stream_drop) \
  X(pa_stream_get_context) \
  X(pa_stream_get_state) \
  X(pa_stream_is_suspended) \
  X(pa_stream_new) \
  X(pa_stream_peek) \
  X(pa_stream_readable_size) \
  X(pa_stream_set_read_callback) \
  X(pa_stream_set_state_callback) \
  X(pa_stream_set_suspended_callback) \
  X(pa_stream_unref) \
  X(pa_strerror) \
  X(pa_threaded_mainloop_free) \
  X(pa_threaded_mainloop_get_api) \
  X(pa_threaded_mainloop_lock) \
  X(pa_threaded_mainloop_new) \
  X(pa_threaded_mainloop_signal) \
  X(pa_threaded_mainloop_start) \
  X(pa_threaded_mainloop_stop) \
  X(pa_threaded_mainloop_unlock) \
  X(pa_threaded_mainloop_wait)

struct PulseCalls : LibraryCalls {
  KELVRA_PULSE_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

// Opens libpulse and looks up its calls at the first use, once for the whole process. A failed
// opening or a missing call stays recorded in the table's error, so it is not tried again.
const PulseCalls& pulse() {
  static const PulseCalls calls = [] {
    PulseCalls c;
    if (c.open("PulseAudio", {"libpulse.so.0"})) {
      KELVRA_PULSE_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

// Needs libpulse opened, since the text comes from pa_strerror; a failed opening is reported
// through unavailable() instead.
std::string pulse_error(const std::string& what, int code) { return "PulseAudio: " + what + ": " + pulse().pa_strerror(code); }

// Holds the main loop's lock for a scope.
class LoopLock {
 public:
  // The main loop's own thread holds this lock while it runs callbacks, so code in a LoopLock
  // scope and the callbacks exclude each other. It must not be taken on that thread.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pulse().pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pulse().pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

bool context_alive(pa_context* c) {
  const pa_context_state_t s = pulse().pa_context_get_state(c);
  return s != PA_CONTEXT_FAILED && s != PA_CONTEXT_TERMINATED;
}

// One source or sink as the server described it, with the strings copied out. For sinks is_monitor
// stays false, for sources monitor_source stays empty.
struct DeviceInfo {
  std::string pulse_name;
  std::string description;
  pa_sample_spec spec{};
  bool is_monitor = false;
  std::string monitor_source;  // sinks: the source that captures what they play
};

// One main loop, started once, and at most one context on it, replaced when it is no longer ready.
// A request of the host calls ensure_loop(), takes a LoopLock, calls ready_context_locked() and
// then waits for what it started. The host and its streams share the object, so the loop runs
// until the last of them is gone.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (!loop_) return;
    {
      LoopLock lock(loop_);
      drop_context();
    }
    // Stopping waits for the loop's thread, which needs the lock to finish, so the lock is
    // released by now.
    pulse().pa_threaded_mainloop_stop(loop_);
    pulse().pa_threaded_mainloop_free(loop_);
  }

  // The main loop runs and a ready context exists afterwards, or the reason why not. The
  // caller holds the main loop's lock.
  AudioResult<pa_context*> ready_context_locked() {
    if (context_ && pulse().pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
    drop_context();
    context_ = pulse().pa_context_new(pulse().pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return std::unexpected(std::string("PulseAudio: cannot create a client context"));
    pulse().pa_context_set_state_callback(context_, &Connection::on_context_state, loop_);
    if (pulse().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // Read before drop_context(), which leaves no context to ask.
      const int code = pulse().pa_context_errno(context_);
      drop_context();
      return std::unexpected(pulse_error("cannot connect to the sound server", code));
    }
    for (;;) {
      // The state is read before each wait, since it may have changed already; the wait gives up
      // the lock while it blocks, and on_context_state ends it.
      const pa_context_state_t s = pulse().pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) return context_;
      if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
        const int code = pulse().pa_context_errno(context_);
        drop_context();
        return std::unexpected(pulse_error("cannot connect to the sound server", code));
      }
      pulse().pa_threaded_mainloop_wait(loop_);
    }
  }

  // Starts the main loop on first use (opening libpulse first); the reason when it cannot run.
  AudioResult<void> ensure_loop() {
    std::lock_guard lk(start_mutex_);
    if (loop_) return {};
    // The one check that the calls are there: until loop_ is set, the requests make no other use
    // of libpulse.
    if (!pulse().error.empty()) return std::unexpected(pulse().unavailable());
    const auto cannot_start = [] { return std::unexpected(std::string("PulseAudio: cannot start the main loop")); };
    pa_threaded_mainloop* loop = pulse().pa_threaded_mainloop_new();
    if (!loop) return cannot_start();
    if (pulse().pa_threaded_mainloop_start(loop) < 0) {
      pulse().pa_threaded_mainloop_free(loop);
      return cannot_start();
    }
    // Set only once the loop runs, so a failed start leaves null and the next request tries again.
    loop_ = loop;
    return {};
  }

  pa_threaded_mainloop* loop() const { return loop_; }

  // Waits for an operation (the caller holds the lock); false when the connection failed
  // before it finished.
  bool wait(pa_operation* op) {
    // No operation means libpulse refused the request, for instance on a dead connection.
    if (!op) return false;
    bool done = true;
    // All waiters share one signal, so a wake-up may be meant for another one; the state decides.
    while (pulse().pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!context_alive(context_)) {
        // The operation's callback writes into a struct on the waiting caller's stack, so it must
        // not run once this has returned.
        pulse().pa_operation_cancel(op);
        done = false;
        break;
      }
      pulse().pa_threaded_mainloop_wait(loop_);
    }
    pulse().pa_operation_unref(op);
    return done;
  }

  std::string last_error(const std::string& what) const {
    return pulse_error(what, context_ ? pulse().pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED);
  }

  static void on_context_state(pa_context*, void* loop) {
    // Wakes every waiter on the loop, both those in wait() and those waiting for a connection; 0
    // means the signal does not wait to be acknowledged.
    pulse().pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  // The caller holds the main loop's lock. Without a context it does nothing, so the destructor
  // and a first connect can call it too.
  void drop_context() {
    if (!context_) return;
    pulse().pa_context_set_state_callback(context_, nullptr, nullptr);
    pulse().pa_context_disconnect(context_);
    pulse().pa_context_unref(context_);
    context_ = nullptr;
  }

  std::mutex start_mutex_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Collects the answers of one listing operation.
struct Listing {
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo> devices;
};

// What a source's and a sink's answer share: the end of the list wakes the waiting caller,
// anything else adds a device with its name, description and format for the caller to finish.
template <typename Info>
DeviceInfo* add_listed(void* data, const Info* info, int eol) {
  auto* l = static_cast<Listing*>(data);
  // eol is positive at the end of the list and negative on an error, such as an unknown name;
  // neither comes with a device.
  if (eol != 0 || !info) {
    pulse().pa_threaded_mainloop_signal(l->loop, 0);
    return nullptr;
  }
  // The pointer to the new entry holds until the next device is added, so the callers fill in
  // their field at once. The strings are copied because info is valid just during the callback.
  DeviceInfo& d = l->devices.emplace_back();
  d.pulse_name = info->name ? info->name : "";
  d.description = info->description ? info->description : "";
  d.spec = info->sample_spec;
  return &d;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (DeviceInfo* d = add_listed(data, info, eol)) d->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (DeviceInfo* d = add_listed(data, info, eol))
    d->monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
}

// The answer of one server query; a name stays empty when the server has no such default or the
// query fails, and default_device() then finds none.
struct ServerDefaults {
  pa_threaded_mainloop* loop;
  std::string source;
  std::string sink;
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* d = static_cast<ServerDefaults*>(data);
  if (info) {
    d->source = info->default_source_name ? info->default_source_name : "";
    d->sink = info->default_sink_name ? info->default_sink_name : "";
  }
  pulse().pa_threaded_mainloop_signal(d->loop, 0);
}

struct Success {
  pa_threaded_mainloop* loop;
  bool ok = false;
};

void on_success(pa_stream*, int ok, void* data) {
  auto* s = static_cast<Success*>(data);
  s->ok = ok != 0;
  pulse().pa_threaded_mainloop_signal(s->loop, 0);
}

// A snapshot of one device from when it was listed. It keeps no connection, so its answers cost no
// request and do not follow later changes on the server.
class PulseDevice final : public AudioDevice {
 public:
  explicit PulseDevice(DeviceInfo info) : info_(std::move(info)) {}
  AudioResult<std::string> name() const override {
    return info_.description.empty() ? info_.pulse_name : info_.description;
  }
  AudioResult<AudioConfig> default_config() const override {
    return AudioConfig{static_cast<std::uint16_t>(info_.spec.channels), info_.spec.rate};
  }
  // The server converts rate and channel layout for its clients, so a source offers every
  // rate in its own channel count and in mono.
  AudioResult<std::vector<AudioConfigRange>> supported_input_configs() const override {
    std::vector<AudioConfigRange> out;
    out.push_back({static_cast<std::uint16_t>(info_.spec.channels), 1, PA_RATE_MAX});
    // A stereo source gives two entries, 2 channels and 1; a mono source gives one, so mono is not
    // listed twice.
    if (info_.spec.channels != 1) out.push_back({1, 1, PA_RATE_MAX});
    return out;
  }
  const DeviceInfo& info() const { return info_; }

 private:
  DeviceInfo info_;
};

// One capture. The host calls connect_locked() once, which leaves the stream set up but corked;
// start() uncorks it, and on_read() then feeds the data handler until the destructor disconnects.
// The callbacks get this object as a bare pointer, so they must be off before it goes.
class PulseStream final : public AudioStream {
 public:
  PulseStream(ConnectionPtr connection, AudioDataHandler on_data, AudioErrorHandler on_error)
      : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    if (!stream_) return;
    LoopLock lock(connection_->loop());
    // The callbacks go first: the disconnect changes the stream's state, which on_state() would
    // otherwise report as an error.
    pulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pulse().pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pulse().pa_stream_disconnect(stream_);
    pulse().pa_stream_unref(stream_);
  }

  // Connects a corked record stream on the source and waits until the server has set it up.
  // The caller holds the main loop's lock.
  AudioResult<void> connect_locked(pa_context* context, const std::string& source, const StreamConfig& config) {
    // Checked before the cast to 8 bits, where 257 channels would turn into 1. Zero channels would
    // also make deliver() divide by zero.
    if (config.format.channels == 0 || config.format.channels > PA_CHANNELS_MAX || config.format.sample_rate == 0 ||
        config.format.sample_rate > PA_RATE_MAX)
      return std::unexpected("PulseAudio: unsupported stream format (" + std::to_string(config.format.sample_rate) +
                             " Hz, " + std::to_string(config.format.channels) + " channels)");
    // deliver() hands the bytes on as float without converting them, so this format is asked for
    // whatever the device uses.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.format.sample_rate,
                              static_cast<std::uint8_t>(config.format.channels)};
    channels_ = config.format.channels;
    stream_ = pulse().pa_stream_new(context, "capture", &spec, nullptr);
    if (!stream_) return std::unexpected(connection_->last_error("cannot create a capture stream"));
    pulse().pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pulse().pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pulse().pa_stream_set_suspended_callback(stream_, &PulseStream::on_suspended, this);
    pa_buffer_attr attr;
    // All bits set is (uint32_t)-1 in each field, which leaves the value to the server.
    std::memset(&attr, 0xff, sizeof attr);
    // fragsize is in bytes: 480 frames of 2 channels make 480 * 2 * 4 = 3840.
    if (config.buffer_frames)
      attr.fragsize = *config.buffer_frames * static_cast<std::uint32_t>(channels_) * sizeof(float);
    // A stream stays on the device it was opened on: when that device goes, the stream
    // reports it instead of moving to another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pulse().pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return std::unexpected(connection_->last_error("cannot open '" + source + "'"));
    for (;;) {
      // on_state() signals each change. A failure here goes back to the caller and not to the
      // error handler, because ready_ is still false.
      const pa_stream_state_t s = pulse().pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED)
        return std::unexpected(connection_->last_error("cannot open '" + source + "'"));
      pulse().pa_threaded_mainloop_wait(connection_->loop());
    }
    ready_ = true;
    // The suspended callback tells of changes, so the state at the start is read here; a negative
    // answer is an error and counts as not suspended.
    suspended_.store(pulse().pa_stream_is_suspended(stream_) > 0);
    return {};
  }

  AudioResult<void> start() override {
    LoopLock lock(connection_->loop());
    Success s{connection_->loop()};
    // The operation can finish and still be refused, so both its end and the server's answer
    // count.
    if (!connection_->wait(pulse().pa_stream_cork(stream_, 0, &on_success, &s)) || !s.ok)
      return std::unexpected(connection_->last_error("cannot start the capture stream"));
    return {};
  }

  bool suspended() const override { return suspended_.load(); }

 private:
  static void on_suspended(pa_stream* s, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->suspended_.store(pulse().pa_stream_is_suspended(s) > 0);
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t state = pulse().pa_stream_get_state(s);
    // Failures during the set-up are left to connect_locked(). Clearing ready_ means the handler
    // hears of a lost stream once.
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->ready_ = false;
      const int code = pulse().pa_context_errno(pulse().pa_stream_get_context(s));
      // The handler runs with the main loop's lock held, so it must not send requests to the host
      // or destroy the stream, which both take that lock.
      if (self->on_error_) self->on_error_(pulse().pa_strerror(code));
    }
    pulse().pa_threaded_mainloop_signal(self->connection_->loop(), 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    // A failing size query gives (size_t)-1, which passes this test; the peek then fails and ends
    // the loop.
    while (pulse().pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pulse().pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self->deliver(data, bytes);  // no data: a hole in the stream, dropped
      // A fragment stays at the front until dropped, holes included; the data pointer is invalid
      // afterwards, so deliver() comes first.
      pulse().pa_stream_drop(s);
    }
  }

  void deliver(const void* data, std::size_t bytes) {
    const std::size_t frame_bytes = sizeof(float) * channels_;
    // Cut to whole frames: 20 bytes of stereo have 8-byte frames, so 16 bytes, 4 samples, go on
    // and 4 bytes are left out.
    const std::size_t whole = bytes - bytes % frame_bytes;
    if (whole == 0 || !on_data_) return;
    // Aligned data goes straight to the handler; other data is copied first, as reading it through
    // a float pointer would be undefined. Either way the span holds just during the call.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
      on_data_(std::span<const float>(static_cast<const float*>(data), whole / sizeof(float)));
      return;
    }
    scratch_.resize(whole / sizeof(float));
    std::memcpy(scratch_.data(), data, whole);
    on_data_(std::span<const float>(scratch_));
  }

  // Keeps the main loop running for the stream even after the host is gone.
  ConnectionPtr connection_;
  AudioDataHandler on_data_;
  AudioErrorHandler on_error_;
  pa_stream* stream_ = nullptr;
  std::size_t channels_ = 1;
  bool ready_ = false;
  // Atomic, so suspended() can be asked from any thread without the main loop's lock.
  std::atomic<bool> suspended_{false};
  std::vector<float> scratch_;
};

class PulseAudioHost final : public AudioHost {
 public:
  PulseAudioHost() : connection_(std::make_shared<Connection>()) {}

  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override {
    auto all = list(false);
    if (!all) return std::unexpected(all.error());
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (auto& d : *all)
      if (!d.is_monitor) out.push_back(std::make_shared<PulseDevice>(std::move(d)));
    return out;
  }

  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> output_devices() override {
    auto all = list(true);
    if (!all) return std::unexpected(all.error());
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (auto& d : *all) out.push_back(std::make_shared<PulseDevice>(std::move(d)));
    return out;
  }

  // A monitor as the default source (what the server picks when there is no microphone)
  // is no input device.
  std::shared_ptr<AudioDevice> default_input_device() override {
    auto d = default_device(false);
    if (!d || d->is_monitor) return nullptr;
    return std::make_shared<PulseDevice>(std::move(*d));
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    auto d = default_device(true);
    if (!d) return nullptr;
    return std::make_shared<PulseDevice>(std::move(*d));
  }

  std::optional<std::string> default_input_name() override { return name_of(default_input_device()); }
  std::optional<std::string> default_output_name() override { return name_of(default_output_device()); }

  AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                               AudioDataHandler on_data,
                                                               AudioErrorHandler on_error) override {
    const auto* d = dynamic_cast<const PulseDevice*>(&device);
    if (!d) return std::unexpected(std::string("PulseAudio: not a device of this host"));
    return open(d->info().pulse_name, config, std::move(on_data), std::move(on_error));
  }

  AudioResult<std::unique_ptr<AudioStream>> build_loopback_stream(const AudioDevice& output_device,
                                                                  const StreamConfig& config,
                                                                  AudioDataHandler on_data,
                                                                  AudioErrorHandler on_error) override {
    const auto* d = dynamic_cast<const PulseDevice*>(&output_device);
    // An input device of this host fails here too: its monitor_source is empty.
    if (!d || d->info().monitor_source.empty())
      return std::unexpected(std::string("PulseAudio: not an output device of this host"));
    return open(d->info().monitor_source, config, std::move(on_data), std::move(on_error));
  }

 private:
  static std::optional<std::string> name_of(const std::shared_ptr<AudioDevice>& d) {
    if (!d) return std::nullopt;
    auto n = d->name();
    if (!n) return std::nullopt;
    return *n;
  }

  // All sinks or all sources, monitors included; input_devices() sorts those out. The answers are
  // collected in l by the loop's thread while this one waits.
  AudioResult<std::vector<DeviceInfo>> list(bool sinks) {
    if (auto started = connection_->ensure_loop(); !started) return std::unexpected(started.error());
    LoopLock lock(connection_->loop());
    auto ctx = connection_->ready_context_locked();
    if (!ctx) return std::unexpected(ctx.error());
    Listing l{connection_->loop(), {}};
    pa_operation* op = sinks ? pulse().pa_context_get_sink_info_list(*ctx, &on_sink, &l)
                             : pulse().pa_context_get_source_info_list(*ctx, &on_source, &l);
    if (!connection_->wait(op)) return std::unexpected(connection_->last_error("cannot list the devices"));
    return std::move(l.devices);
  }

  // Takes two requests: the server names its default, then the device of that name is fetched. Any
  // failure on the way gives nothing, without a reason.
  std::optional<DeviceInfo> default_device(bool sink) {
    if (!connection_->ensure_loop()) return std::nullopt;
    LoopLock lock(connection_->loop());
    auto ctx = connection_->ready_context_locked();
    if (!ctx) return std::nullopt;
    ServerDefaults defaults{connection_->loop(), {}, {}};
    if (!connection_->wait(pulse().pa_context_get_server_info(*ctx, &on_server, &defaults))) return std::nullopt;
    const std::string& name = sink ? defaults.sink : defaults.source;
    if (name.empty()) return std::nullopt;
    Listing l{connection_->loop(), {}};
    pa_operation* op = sink ? pulse().pa_context_get_sink_info_by_name(*ctx, name.c_str(), &on_sink, &l)
                            : pulse().pa_context_get_source_info_by_name(*ctx, name.c_str(), &on_source, &l);
    // The device can go between the two requests; the list is then empty.
    if (!connection_->wait(op) || l.devices.empty()) return std::nullopt;
    return std::move(l.devices.front());
  }

  AudioResult<std::unique_ptr<AudioStream>> open(const std::string& source, const StreamConfig& config,
                                                 AudioDataHandler on_data, AudioErrorHandler on_error) {
    if (auto started = connection_->ensure_loop(); !started) return std::unexpected(started.error());
    // Made outside the lock's scope: on a failure the lock is released before the stream's
    // destructor takes it again.
    auto stream = std::make_unique<PulseStream>(connection_, std::move(on_data), std::move(on_error));
    {
      LoopLock lock(connection_->loop());
      auto ctx = connection_->ready_context_locked();
      if (!ctx) return std::unexpected(ctx.error());
      auto connected = stream->connect_locked(*ctx, source, config);
      if (!connected) return std::unexpected(connected.error());
    }
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  ConnectionPtr connection_;
};

}  // namespace

// Connects to nothing yet; the first request does.
std::shared_ptr<AudioHost> make_audio_host() { return std::make_shared<PulseAudioHost>(); }

}  // namespace kelvra::platform
