/*
 * Plays an audio host for tests: devices come from lists the test fills, and sound arrives only
 * when the test feeds it. build adds a slot to streams_ and returns a Stream that knows its index;
 * after start, blocks queued by feed or report_error are handed to the stream's handlers on the
 * host's own thread. mutex_ guards the lists, slots and queue, while delivery_mutex_ is held as
 * handlers run, so that releasing a stream waits for them. Tests synchronise through
 * wait_for_started_stream and wait_until_fed.
 */
#include "support/fake_audio_host.hpp"

#include <algorithm>
#include <utility>

namespace kelvra::testing {

// Holds its own copy of the spec, so a device already handed out keeps answering after
// remove_input. Each missing part of the spec turns into an error from the matching query.
class FakeAudioHost::Device final : public platform::AudioDevice {
 public:
  explicit Device(FakeDeviceSpec spec) : spec_(std::move(spec)) {}
  platform::AudioResult<std::string> name() const override {
    if (!spec_.name_readable) return std::unexpected(std::string("name unavailable"));
    return spec_.name;
  }
  platform::AudioResult<platform::AudioConfig> default_config() const override {
    if (!spec_.default_config) return std::unexpected(std::string("default configuration unavailable"));
    return *spec_.default_config;
  }
  platform::AudioResult<std::vector<platform::AudioConfigRange>> supported_input_configs() const override {
    if (!spec_.ranges) return std::unexpected(std::string("configurations unavailable"));
    return *spec_.ranges;
  }
  const FakeDeviceSpec& spec() const { return spec_; }

 private:
  FakeDeviceSpec spec_;
};

// Refers to the host by reference and index, so the host must outlive each stream. Slots are never
// removed from streams_, which keeps the index valid.
class FakeAudioHost::Stream final : public platform::AudioStream {
 public:
  Stream(FakeAudioHost& host, std::size_t index) : host_(host), index_(index) {}
  ~Stream() override { host_.release_stream(index_); }
  platform::AudioResult<void> start() override { return host_.start_stream(index_); }
  bool suspended() const override {
    std::lock_guard lk(host_.mutex_);
    return host_.streams_[index_].info.suspended;
  }

 private:
  FakeAudioHost& host_;
  std::size_t index_;
};

// The thread may enter run() before the constructor ends, so the members it uses must be declared
// ahead of thread_.
FakeAudioHost::FakeAudioHost() : thread_([this] { run(); }) {}

FakeAudioHost::~FakeAudioHost() {
  {
    std::lock_guard lk(mutex_);
    // Set under the lock so the thread cannot miss it between testing its condition and going to
    // sleep. Blocks still queued are dropped; one being delivered is finished before the join
    // returns.
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FakeAudioHost::add_input(FakeDeviceSpec spec) {
  std::lock_guard lk(mutex_);
  inputs_.push_back(std::move(spec));
}

void FakeAudioHost::add_output(FakeDeviceSpec spec) {
  std::lock_guard lk(mutex_);
  outputs_.push_back(std::move(spec));
}

void FakeAudioHost::remove_input(const std::string& name) {
  std::lock_guard lk(mutex_);
  std::erase_if(inputs_, [&](const FakeDeviceSpec& s) { return s.name == name; });
}

// The name is not checked here. It is looked up at each query, so a name without a listed device
// simply means no default device.
void FakeAudioHost::set_default_input(std::optional<std::string> name) {
  std::lock_guard lk(mutex_);
  default_input_ = std::move(name);
}

void FakeAudioHost::set_default_output(std::optional<std::string> name) {
  std::lock_guard lk(mutex_);
  default_output_ = std::move(name);
}

void FakeAudioHost::fail_input_listing(std::optional<std::string> error) {
  std::lock_guard lk(mutex_);
  listing_error_ = std::move(error);
}

std::vector<FakeStreamInfo> FakeAudioHost::streams() const {
  std::lock_guard lk(mutex_);
  std::vector<FakeStreamInfo> out;
  for (const auto& s : streams_) out.push_back(s.info);
  return out;
}

bool FakeAudioHost::wait_for_started_stream(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mutex_);
  // Only the newest stream has to be started; with n = 2 the first may still be idle. Pass n of 1
  // or more, since back() needs an element.
  return cv_.wait_for(lk, limit, [&] { return streams_.size() >= n && streams_.back().info.started; });
}

void FakeAudioHost::feed(std::size_t i, std::vector<float> interleaved) {
  {
    std::lock_guard lk(mutex_);
    // Returns before delivery; call wait_until_fed before checking what the handlers received.
    work_.push_back(Work{i, std::move(interleaved), std::nullopt});
  }
  cv_.notify_all();
}

void FakeAudioHost::report_error(std::size_t i, std::string text) {
  {
    std::lock_guard lk(mutex_);
    // Errors share the queue with samples, so they reach the stream in the order the test issued
    // them.
    work_.push_back(Work{i, {}, std::move(text)});
  }
  cv_.notify_all();
}

void FakeAudioHost::set_suspended(std::size_t i, bool suspended) {
  std::lock_guard lk(mutex_);
  streams_[i].info.suspended = suspended;
}

bool FakeAudioHost::wait_until_fed(std::chrono::milliseconds limit) {
  std::unique_lock lk(mutex_);
  // An empty queue is not enough: run() takes a block out before delivering it, and busy_ covers
  // that time. Gives false when the limit passes first.
  return cv_.wait_for(lk, limit, [&] { return work_.empty() && !busy_; });
}

// Takes no lock, so callers must hold mutex_. With duplicate names the first entry wins.
std::shared_ptr<platform::AudioDevice> FakeAudioHost::find(const std::vector<FakeDeviceSpec>& list,
                                                           const std::optional<std::string>& name) const {
  if (!name) return nullptr;
  for (const auto& s : list)
    if (s.name == *name) return std::make_shared<Device>(s);
  return nullptr;
}

platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> FakeAudioHost::input_devices() {
  std::lock_guard lk(mutex_);
  if (listing_error_) return std::unexpected(*listing_error_);
  std::vector<std::shared_ptr<platform::AudioDevice>> out;
  for (const auto& s : inputs_) out.push_back(std::make_shared<Device>(s));
  return out;
}

platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> FakeAudioHost::output_devices() {
  std::lock_guard lk(mutex_);
  std::vector<std::shared_ptr<platform::AudioDevice>> out;
  for (const auto& s : outputs_) out.push_back(std::make_shared<Device>(s));
  return out;
}

std::shared_ptr<platform::AudioDevice> FakeAudioHost::default_input_device() {
  std::lock_guard lk(mutex_);
  return find(inputs_, default_input_);
}

std::shared_ptr<platform::AudioDevice> FakeAudioHost::default_output_device() {
  std::lock_guard lk(mutex_);
  return find(outputs_, default_output_);
}

std::size_t FakeAudioHost::default_name_queries() const {
  std::lock_guard lk(mutex_);
  return default_name_queries_;
}

std::optional<std::string> FakeAudioHost::default_input_name() {
  {
    // The lock ends with this block because default_input_device takes mutex_ itself.
    std::lock_guard lk(mutex_);
    ++default_name_queries_;
  }
  auto d = default_input_device();
  if (!d) return std::nullopt;
  auto n = d->name();
  return n ? std::optional<std::string>(*n) : std::nullopt;
}

std::optional<std::string> FakeAudioHost::default_output_name() {
  {
    std::lock_guard lk(mutex_);
    // Shares one counter with the input query, so the total covers both directions.
    ++default_name_queries_;
  }
  auto d = default_output_device();
  if (!d) return std::nullopt;
  auto n = d->name();
  return n ? std::optional<std::string>(*n) : std::nullopt;
}

platform::AudioResult<std::unique_ptr<platform::AudioStream>> FakeAudioHost::build_input_stream(
    const platform::AudioDevice& device, const platform::StreamConfig& config, platform::AudioDataHandler on_data,
    platform::AudioErrorHandler on_error) {
  return build(device, false, config, std::move(on_data), std::move(on_error));
}

platform::AudioResult<std::unique_ptr<platform::AudioStream>> FakeAudioHost::build_loopback_stream(
    const platform::AudioDevice& output_device, const platform::StreamConfig& config,
    platform::AudioDataHandler on_data, platform::AudioErrorHandler on_error) {
  return build(output_device, true, config, std::move(on_data), std::move(on_error));
}

platform::AudioResult<std::unique_ptr<platform::AudioStream>> FakeAudioHost::build(
    const platform::AudioDevice& device, bool loopback, const platform::StreamConfig& config,
    platform::AudioDataHandler on_data, platform::AudioErrorHandler on_error) {
  // Accepts only devices made by this class; the reference cast throws std::bad_cast for another
  // implementation. A build error comes from the device's copy of the spec and leaves no slot
  // behind.
  const auto& spec = dynamic_cast<const Device&>(device).spec();
  if (spec.build_error) return std::unexpected(*spec.build_error);
  std::size_t index = 0;
  {
    std::lock_guard lk(mutex_);
    // The size before the push is the new slot's index: the first stream gets 0, the second 1.
    index = streams_.size();
    StreamState st;
    st.info.device = spec.name;
    st.info.loopback = loopback;
    st.info.config = config;
    st.on_data = std::move(on_data);
    st.on_error = std::move(on_error);
    streams_.push_back(std::move(st));
  }
  cv_.notify_all();
  return std::unique_ptr<platform::AudioStream>(std::make_unique<Stream>(*this, index));
}

platform::AudioResult<void> FakeAudioHost::start_stream(std::size_t i) {
  std::optional<std::string> error;
  {
    std::lock_guard lk(mutex_);
    // The start error is read from the current lists, not from the device's copy. Loopback streams
    // look among the outputs, others among the inputs. After an error started stays false, so
    // nothing is delivered.
    for (const auto& s : inputs_)
      if (s.name == streams_[i].info.device && !streams_[i].info.loopback) error = s.start_error;
    for (const auto& s : outputs_)
      if (s.name == streams_[i].info.device && streams_[i].info.loopback) error = s.start_error;
    if (!error) streams_[i].info.started = true;
  }
  cv_.notify_all();
  if (error) return std::unexpected(*error);
  return {};
}

void FakeAudioHost::release_stream(std::size_t i) {
  // Taken before mutex_, the order run() also follows. It waits for a running delivery to end, so
  // no handler of this stream is called once release returns.
  std::lock_guard delivery(delivery_mutex_);
  {
    std::lock_guard lk(mutex_);
    streams_[i].info.released = true;
    streams_[i].on_data = nullptr;
    streams_[i].on_error = nullptr;
  }
  cv_.notify_all();
}

void FakeAudioHost::run() {
  std::unique_lock lk(mutex_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !work_.empty(); });
    if (quit_) return;
    Work w = std::move(work_.front());
    work_.pop_front();
    busy_ = true;
    // Handlers run without mutex_, so they may call back into the host, for example to feed more
    // or ask whether a stream is suspended.
    lk.unlock();
    {
      std::lock_guard delivery(delivery_mutex_);
      platform::AudioDataHandler on_data;
      platform::AudioErrorHandler on_error;
      std::size_t buffer = 0;
      {
        std::lock_guard state(mutex_);
        auto& s = streams_[w.stream];
        // For a stream not started or already released both handlers stay empty: the block is
        // discarded but still counts as done for wait_until_fed.
        if (s.info.started && !s.info.released) {
          on_data = s.on_data;
          on_error = s.on_error;
          // Counted in samples, not frames. With 480 frames and 2 channels the buffer is 960, so a
          // feed of 2000 samples arrives as 960, 960 and 80.
          buffer = std::size_t{s.info.config.buffer_frames.value_or(kDefaultBufferFrames)} *
                   std::max<std::size_t>(1, s.info.config.format.channels);
        }
      }
      if (w.error && on_error) on_error(*w.error);
      if (on_data) {
        std::span<const float> all(w.samples);
        for (std::size_t off = 0; off < all.size(); off += buffer) {
          auto piece = all.subspan(off, std::min(buffer, all.size() - off));
          on_data(piece);
        }
        std::lock_guard state(mutex_);
        // Added once the whole block is through, so a handler still sees the total from before its
        // block. The slot is looked up again because streams may have been added while the lock
        // was free.
        streams_[w.stream].info.samples_delivered += w.samples.size();
      }
    }
    lk.lock();
    // Cleared under the lock and then announced, which is what lets wait_until_fed see the end of
    // the last block.
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace kelvra::testing
