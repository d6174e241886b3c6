// The audio host over WASAPI: endpoints through the device enumerator, names from their
// property stores, capture streams in shared mode, event-driven, and loopback streams on a
// render endpoint (what it plays, captured). The audio engine converts rate and channel
// layout for a shared-mode stream, so a device offers every rate in its own channel count and
// in mono, as the PulseAudio host's do.
//
// COM: every request runs in the multithreaded apartment on the calling thread and makes
// its own enumerator. A stream keeps all its COM objects on a thread of its own, which
// builds the client, starts it when asked and delivers the buffers. The host registers a
// notification client on first use: the defaults' names are kept until the system reports a
// change of defaults or devices, so that a poll of the defaults costs nothing in between.
//
// The data handler runs on the stream's thread with buffers the system lends: nothing is
// locked, waited for or allocated around it (the scratch space for silent or misaligned
// buffers is reserved when the stream is built).

#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_host.hpp"
#include "platform/thread_name.hpp"

namespace kelvra::platform {
namespace {

// Our own copies of two well-known constants, so that no GUID library is needed: the
// friendly name in a device's property store and the float sample type of an extensible
// wave format.
constexpr PROPERTYKEY kFriendlyNameKey{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr GUID kFloatSubtype{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Rates a shared-mode stream can ask for; the engine's sample-rate converter handles them.
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr std::uint16_t kMaxChannels = 8;
// The buffer the engine keeps for a stream, at least: what our thread may fall behind by
// before the engine drops audio. Handed out in the engine's own periods regardless.
constexpr REFERENCE_TIME kMinBufferDuration = 100 * 10000;  // 500 ms in 100 ns units
// How long the stream's thread sleeps without a buffer before it asks whether the device is
// still there.
constexpr DWORD kWakeMs = 200;

std::string hresult_name(HRESULT hr) {
  switch (hr) {
    case AUDCLNT_E_DEVICE_INVALIDATED: return "the device was removed or disabled";
    case AUDCLNT_E_SERVICE_NOT_RUNNING: return "the audio service is not running";
    case AUDCLNT_E_UNSUPPORTED_FORMAT: return "the format is not supported";
    case AUDCLNT_E_DEVICE_IN_USE: return "the device is in use";
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED: return "the endpoint cannot be opened";
    case AUDCLNT_E_CPUUSAGE_EXCEEDED: return "the audio engine is overloaded";
    case AUDCLNT_E_RESOURCES_INVALIDATED: return "the stream's resources were invalidated";
    case AUDCLNT_E_NOT_INITIALIZED: return "the stream is not initialised";
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE: return "wrong endpoint type";
    case E_NOTFOUND: return "no such device";
    case E_OUTOFMEMORY: return "out of memory";
    case E_INVALIDARG: return "invalid argument";
    case E_ACCESSDENIED: return "access denied";
    default: break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(hr));
  return std::string("error ") + hex;
}

std::string wasapi_error(std::string_view what, HRESULT hr) {
  return "WASAPI: " + std::string(what) + ": " + hresult_name(hr);
}

std::string utf8_of(const wchar_t* w) {
  if (!w || !*w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Holds one COM interface and releases it.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The calling thread in the multithreaded apartment for a scope. A thread that already
// lives in a single-threaded one stays there (its own objects work the same).
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

AudioResult<Com<IMMDeviceEnumerator>> make_enumerator() {
  Com<IMMDeviceEnumerator> e;
  const HRESULT hr =
      CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator), e.put_void());
  if (FAILED(hr)) return std::unexpected(wasapi_error("cannot reach the audio devices", hr));
  return e;
}

std::wstring id_of(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return {};
  std::wstring out(id);
  CoTaskMemFree(id);
  return out;
}

AudioResult<std::string> friendly_name(IMMDevice* device) {
  Com<IPropertyStore> store;
  HRESULT hr = device->OpenPropertyStore(STGM_READ, store.put());
  if (FAILED(hr)) return std::unexpected(wasapi_error("cannot read the device's properties", hr));
  PROPVARIANT value;
  PropVariantInit(&value);
  hr = store->GetValue(kFriendlyNameKey, &value);
  if (FAILED(hr)) return std::unexpected(wasapi_error("cannot read the device's name", hr));
  std::optional<std::string> name;
  if (value.vt == VT_LPWSTR && value.pwszVal) name = utf8_of(value.pwszVal);
  PropVariantClear(&value);
  if (!name || name->empty()) return std::unexpected(std::string("WASAPI: the device has no name"));
  return *name;
}

AudioResult<Com<IMMDevice>> device_by_id(const std::wstring& id) {
  auto e = make_enumerator();
  if (!e) return std::unexpected(e.error());
  Com<IMMDevice> d;
  const HRESULT hr = (*e)->GetDevice(id.c_str(), d.put());
  if (FAILED(hr)) return std::unexpected(wasapi_error("cannot find the device", hr));
  return d;
}

class WasapiDevice final : public AudioDevice {
 public:
  WasapiDevice(std::wstring id, AudioResult<std::string> name, bool render)
      : id_(std::move(id)), name_(std::move(name)), render_(render) {}

  AudioResult<std::string> name() const override { return name_; }

  // The engine's mix format: what the device runs at in shared mode.
  AudioResult<AudioConfig> default_config() const override {
    ComScope com;
    if (!com.usable()) return std::unexpected(wasapi_error("cannot use COM", com.result()));
    auto d = device_by_id(id_);
    if (!d) return std::unexpected(d.error());
    Com<IAudioClient> client;
    HRESULT hr = (*d)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot open the device", hr));
    WAVEFORMATEX* mix = nullptr;
    hr = client->GetMixFormat(&mix);
    if (FAILED(hr) || !mix) return std::unexpected(wasapi_error("cannot read the device's format", hr));
    const AudioConfig config{mix->nChannels, static_cast<std::uint32_t>(mix->nSamplesPerSec)};
    CoTaskMemFree(mix);
    return config;
  }

  AudioResult<std::vector<AudioConfigRange>> supported_input_configs() const override {
    auto def = default_config();
    if (!def) return std::unexpected(def.error());
    std::vector<AudioConfigRange> out;
    out.push_back({def->channels, kMinRate, kMaxRate});
    if (def->channels != 1) out.push_back({1, kMinRate, kMaxRate});
    return out;
  }

  const std::wstring& id() const { return id_; }
  bool render() const { return render_; }

 private:
  std::wstring id_;
  AudioResult<std::string> name_;
  bool render_;
};

std::shared_ptr<WasapiDevice> wrap(IMMDevice* device, bool render) {
  return std::make_shared<WasapiDevice>(id_of(device), friendly_name(device), render);
}

WAVEFORMATEXTENSIBLE float_format(const AudioConfig& f) {
  WAVEFORMATEXTENSIBLE w{};
  w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w.Format.nChannels = f.channels;
  w.Format.nSamplesPerSec = f.sample_rate;
  w.Format.wBitsPerSample = 32;
  w.Format.nBlockAlign = static_cast<WORD>(f.channels * sizeof(float));
  w.Format.nAvgBytesPerSec = f.sample_rate * w.Format.nBlockAlign;
  w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  w.Samples.wValidBitsPerSample = 32;
  // The first channels in the system's order: front left, front right, front centre, ...;
  // one channel alone is the centre.
  w.dwChannelMask = f.channels == 1 ? SPEAKER_FRONT_CENTER : (1U << f.channels) - 1U;
  w.SubFormat = kFloatSubtype;
  return w;
}

// A stream and the thread that owns its client. The thread builds the client and answers
// whether that worked, starts it when asked and delivers buffers until the stream goes.
class WasapiStream final : public AudioStream {
 public:
  WasapiStream(AudioDataHandler on_data, AudioErrorHandler on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~WasapiStream() override {
    if (stop_event_) SetEvent(stop_event_);
    if (thread_.joinable()) thread_.join();
    for (HANDLE h : {stop_event_, start_event_, ready_event_})
      if (h) CloseHandle(h);
  }

  WasapiStream(const WasapiStream&) = delete;
  WasapiStream& operator=(const WasapiStream&) = delete;

  AudioResult<void> open(std::wstring device_id, bool loopback, const StreamConfig& config) {
    if (config.format.channels == 0 || config.format.channels > kMaxChannels ||
        config.format.sample_rate < kMinRate || config.format.sample_rate > kMaxRate)
      return std::unexpected("WASAPI: unsupported stream format (" + std::to_string(config.format.sample_rate) +
                             " Hz, " + std::to_string(config.format.channels) + " channels)");
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    start_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ready_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stop_event_ || !start_event_ || !ready_event_)
      return std::unexpected(std::string("WASAPI: cannot create the stream's events"));
    channels_ = config.format.channels;
    std::promise<AudioResult<void>> opened;
    auto opened_result = opened.get_future();
    try {
      thread_ = std::thread([this, id = std::move(device_id), loopback, config, p = std::move(opened)]() mutable {
        run(id, loopback, config, p);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("WASAPI: cannot start the stream's thread: ") + e.what());
    }
    return opened_result.get();
  }

  // The first call starts the client; every later one answers what the first got (a client
  // that did not start stays so: its thread only waits for the release).
  AudioResult<void> start() override {
    std::unique_lock lk(command_mutex_);
    if (!start_asked_) {
      start_asked_ = true;
      SetEvent(start_event_);
    }
    command_done_.wait(lk, [&] { return start_answer_.has_value(); });
    return *start_answer_;
  }

 private:
  struct Client {
    Com<IAudioClient> audio;
    Com<IAudioCaptureClient> capture;
  };

  AudioResult<Client> build(const std::wstring& id, bool loopback, const StreamConfig& config) {
    auto device = device_by_id(id);
    if (!device) return std::unexpected(device.error());
    Client c;
    HRESULT hr = (*device)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, c.audio.put_void());
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot open the device", hr));
    const WAVEFORMATEXTENSIBLE format = float_format(config.format);
    REFERENCE_TIME duration = kMinBufferDuration;
    if (config.buffer_frames)
      duration = std::max<REFERENCE_TIME>(
          duration, static_cast<REFERENCE_TIME>(*config.buffer_frames) * 10000000 / config.format.sample_rate);
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                  AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    if (loopback) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    hr = c.audio->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                             reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr);
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot set up the stream", hr));
    hr = c.audio->SetEventHandle(ready_event_);
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot set up the stream's event", hr));
    UINT32 frames = 0;
    hr = c.audio->GetBufferSize(&frames);
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot read the stream's buffer size", hr));
    hr = c.audio->GetService(__uuidof(IAudioCaptureClient), c.capture.put_void());
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot open the capture service", hr));
    // A packet is never larger than the engine's buffer.
    scratch_.assign(static_cast<std::size_t>(frames) * channels_, 0.0F);
    return c;
  }

  void run(const std::wstring& id, bool loopback, const StreamConfig& config,
           std::promise<AudioResult<void>>& opened) {
    set_current_thread_name(loopback ? "wasapi-loopback" : "wasapi-capture");
    ComScope com;
    if (!com.usable()) {
      opened.set_value(std::unexpected(wasapi_error("cannot use COM", com.result())));
      return;
    }
    auto client = build(id, loopback, config);
    if (!client) {
      opened.set_value(std::unexpected(client.error()));
      return;
    }
    opened.set_value({});

    const HANDLE before_start[2] = {stop_event_, start_event_};
    if (WaitForMultipleObjects(2, before_start, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    DWORD task_index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
    const HRESULT hr = client->audio->Start();
    {
      std::lock_guard lk(command_mutex_);
      start_answer_ = FAILED(hr) ? AudioResult<void>(std::unexpected(wasapi_error("cannot start the stream", hr)))
                                 : AudioResult<void>();
    }
    command_done_.notify_all();
    if (SUCCEEDED(hr)) {
      capture(*client);
      client->audio->Stop();
    } else {
      WaitForSingleObject(stop_event_, INFINITE);
    }
    if (task) AvRevertMmThreadCharacteristics(task);
  }

  // Delivers every packet as it is signalled; after the first failure reports it once and
  // waits for the stream to be released.
  void capture(Client& c) {
    const HANDLE waits[2] = {stop_event_, ready_event_};
    for (;;) {
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, kWakeMs);
      if (w == WAIT_OBJECT_0) return;
      if (w == WAIT_FAILED) {
        fail(wasapi_error("cannot wait for the stream", HRESULT_FROM_WIN32(GetLastError())));
        return;
      }
      if (const HRESULT hr = drain(c); FAILED(hr)) {
        fail(wasapi_error("the stream stopped", hr));
        return;
      }
    }
  }

  HRESULT drain(Client& c) {
    for (;;) {
      UINT32 next = 0;
      HRESULT hr = c.capture->GetNextPacketSize(&next);
      if (FAILED(hr)) return hr;
      if (next == 0) return S_OK;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = c.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
      if (FAILED(hr)) return hr;
      deliver(data, frames, flags);
      hr = c.capture->ReleaseBuffer(frames);
      if (FAILED(hr)) return hr;
    }
  }

  void deliver(const BYTE* data, UINT32 frames, DWORD flags) {
    if (frames == 0 || !on_data_) return;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(frames) * channels_, scratch_.size());
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || !data) {
      std::fill_n(scratch_.begin(), count, 0.0F);
      on_data_(std::span<const float>(scratch_.data(), count));
    } else if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
      std::memcpy(scratch_.data(), data, count * sizeof(float));
      on_data_(std::span<const float>(scratch_.data(), count));
    } else {
      on_data_(std::span<const float>(reinterpret_cast<const float*>(data), count));
    }
  }

  void fail(const std::string& text) {
    if (on_error_) on_error_(text);
    WaitForSingleObject(stop_event_, INFINITE);
  }

  AudioDataHandler on_data_;
  AudioErrorHandler on_error_;
  std::size_t channels_ = 1;
  std::vector<float> scratch_;
  HANDLE stop_event_ = nullptr;
  HANDLE start_event_ = nullptr;
  HANDLE ready_event_ = nullptr;
  std::thread thread_;
  std::mutex command_mutex_;
  std::condition_variable command_done_;
  std::optional<AudioResult<void>> start_answer_;
  bool start_asked_ = false;
};

// The defaults' names, remembered until the system reports a change. Written by requests,
// emptied by the notification client on the system's thread.
struct DefaultNames {
  std::mutex mutex;
  unsigned changes = 0;
  std::optional<std::optional<std::string>> input;  // outer: known; inner: the name, if any
  std::optional<std::optional<std::string>> output;
  void forget() {
    std::lock_guard lk(mutex);
    ++changes;
    input.reset();
    output.reset();
  }
};

// Tells the remembered names that the defaults or the devices changed. The host keeps it
// registered for its own lifetime.
class ChangeListener final : public IMMNotificationClient {
 public:
  explicit ChangeListener(std::shared_ptr<DefaultNames> names) : names_(std::move(names)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IMMNotificationClient))) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole role, LPCWSTR) override {
    if (role == eConsole) names_->forget();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return forget(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return forget(); }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return forget(); }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) override {
    if (IsEqualGUID(key.fmtid, kFriendlyNameKey.fmtid) && key.pid == kFriendlyNameKey.pid) names_->forget();
    return S_OK;
  }

 private:
  HRESULT forget() {
    names_->forget();
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<DefaultNames> names_;
};

class WasapiAudioHost final : public AudioHost {
 public:
  ~WasapiAudioHost() override {
    if (!listening_) return;
    ComScope com;
    listener_enumerator_->UnregisterEndpointNotificationCallback(listener_);
    listener_->Release();
    listener_enumerator_.reset();
    if (mta_cookie_) CoDecrementMTAUsage(mta_cookie_);
  }

  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override { return list(eCapture); }
  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> output_devices() override { return list(eRender); }

  std::shared_ptr<AudioDevice> default_input_device() override { return default_device(eCapture); }
  std::shared_ptr<AudioDevice> default_output_device() override { return default_device(eRender); }

  std::optional<std::string> default_input_name() override { return default_name(eCapture); }
  std::optional<std::string> default_output_name() override { return default_name(eRender); }

  AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                               AudioDataHandler on_data,
                                                               AudioErrorHandler on_error) override {
    const auto* d = dynamic_cast<const WasapiDevice*>(&device);
    if (!d || d->render()) return std::unexpected(std::string("WASAPI: not an input device of this host"));
    return open(d->id(), false, config, std::move(on_data), std::move(on_error));
  }

  AudioResult<std::unique_ptr<AudioStream>> build_loopback_stream(const AudioDevice& output_device,
                                                                  const StreamConfig& config,
                                                                  AudioDataHandler on_data,
                                                                  AudioErrorHandler on_error) override {
    const auto* d = dynamic_cast<const WasapiDevice*>(&output_device);
    if (!d || !d->render()) return std::unexpected(std::string("WASAPI: not an output device of this host"));
    return open(d->id(), true, config, std::move(on_data), std::move(on_error));
  }

 private:
  static AudioResult<std::unique_ptr<AudioStream>> open(const std::wstring& id, bool loopback,
                                                        const StreamConfig& config, AudioDataHandler on_data,
                                                        AudioErrorHandler on_error) {
    auto stream = std::make_unique<WasapiStream>(std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(id, loopback, config); !opened) return std::unexpected(opened.error());
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> list(EDataFlow flow) {
    ComScope com;
    if (!com.usable()) return std::unexpected(wasapi_error("cannot use COM", com.result()));
    auto e = make_enumerator();
    if (!e) return std::unexpected(e.error());
    Com<IMMDeviceCollection> all;
    HRESULT hr = (*e)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.put());
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot list the devices", hr));
    UINT count = 0;
    hr = all->GetCount(&count);
    if (FAILED(hr)) return std::unexpected(wasapi_error("cannot list the devices", hr));
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> d;
      if (SUCCEEDED(all->Item(i, d.put()))) out.push_back(wrap(d.get(), flow == eRender));
    }
    return out;
  }

  std::shared_ptr<WasapiDevice> default_device(EDataFlow flow) {
    ComScope com;
    if (!com.usable()) return nullptr;
    auto e = make_enumerator();
    if (!e) return nullptr;
    listen(e->get());
    Com<IMMDevice> d;
    if (FAILED((*e)->GetDefaultAudioEndpoint(flow, eConsole, d.put()))) return nullptr;
    return wrap(d.get(), flow == eRender);
  }

  std::optional<std::string> default_name(EDataFlow flow) {
    auto& known = flow == eRender ? names_->output : names_->input;
    unsigned changes = 0;
    {
      std::lock_guard lk(names_->mutex);
      if (known) return *known;
      changes = names_->changes;
    }
    std::optional<std::string> name;
    if (auto d = default_device(flow)) {
      if (auto n = d->name()) name = std::move(*n);
    }
    // Remembered only while changes are reported, and not when one came in while the
    // system was asked (the answer may be from before it).
    if (listening_) {
      std::lock_guard lk(names_->mutex);
      if (names_->changes == changes) known = name;
    }
    return name;
  }

  // Registers the notification client on first use, with the multithreaded apartment kept
  // alive as long as the host, so that its enumerator outlives the requesting thread.
  void listen(IMMDeviceEnumerator* e) {
    std::lock_guard lk(listen_mutex_);
    if (listening_ || listen_failed_) return;
    if (FAILED(CoIncrementMTAUsage(&mta_cookie_))) mta_cookie_ = nullptr;
    auto* listener = new ChangeListener(names_);
    if (!mta_cookie_ || FAILED(e->RegisterEndpointNotificationCallback(listener))) {
      listener->Release();
      if (mta_cookie_) CoDecrementMTAUsage(mta_cookie_);
      mta_cookie_ = nullptr;
      listen_failed_ = true;
      return;
    }
    e->AddRef();
    *listener_enumerator_.put() = e;
    listener_ = listener;
    listening_ = true;
  }

  std::shared_ptr<DefaultNames> names_ = std::make_shared<DefaultNames>();
  std::mutex listen_mutex_;
  std::atomic<bool> listening_{false};
  bool listen_failed_ = false;
  CO_MTA_USAGE_COOKIE mta_cookie_ = nullptr;
  Com<IMMDeviceEnumerator> listener_enumerator_;
  ChangeListener* listener_ = nullptr;
};

}  // namespace

std::shared_ptr<AudioHost> make_audio_host() { return std::make_shared<WasapiAudioHost>(); }

}  // namespace kelvra::platform
