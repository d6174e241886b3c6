// Capture through the WASAPI host, run under Wine against a private PulseAudio server
// (tests/env/with_pulseaudio.sh, then tests/env/with_wine.sh): a 440 Hz tone this test plays
// into the server's virtual microphone (its feed is an output device), and a tone played to
// the default output, captured in loopback. Waits are in real time, each bounded by a few
// seconds.
//
// The server's own sine source is not used: Wine's record stream on it gets one burst after
// the start and then nothing (readable size 0 on every read of Wine's pulse trace), while
// parec on the same source gets it in real time; the virtual microphone runs in real time
// under both.

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_recorder.hpp"
#include "audio/system_audio.hpp"
#include "platform/audio_host.hpp"
#include "support/tone_analysis.hpp"

namespace kelvra::audio {
namespace {

using namespace std::chrono_literals;
using testing::frequency_of;
using testing::loud_stretch;
using testing::rms;

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The render endpoint of that name; the default output without one.
HRESULT output_device(IMMDeviceEnumerator* e, const wchar_t* name, IMMDevice** out) {
  if (!name) return e->GetDefaultAudioEndpoint(eRender, eConsole, out);
  IMMDeviceCollection* all = nullptr;
  HRESULT hr = e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &all);
  if (FAILED(hr)) return hr;
  UINT count = 0;
  all->GetCount(&count);
  // The friendly name's key in a device's property store.
  const PROPERTYKEY friendly{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
  hr = E_NOTFOUND;
  for (UINT i = 0; i < count && FAILED(hr); ++i) {
    IMMDevice* d = nullptr;
    IPropertyStore* store = nullptr;
    if (FAILED(all->Item(i, &d))) continue;
    PROPVARIANT v;
    PropVariantInit(&v);
    if (SUCCEEDED(d->OpenPropertyStore(STGM_READ, &store)) && SUCCEEDED(store->GetValue(friendly, &v)) &&
        v.vt == VT_LPWSTR && std::wstring_view(v.pwszVal) == name) {
      *out = d;
      d = nullptr;
      hr = S_OK;
    }
    PropVariantClear(&v);
    release(store);
    release(d);
  }
  release(all);
  return hr;
}

// Plays a sine tone to an output device (by name; the default one without) through a
// shared-mode render stream of its own (stereo float at 48 kHz, converted by the engine)
// for the given time or until destroyed.
class TonePlayer {
 public:
  TonePlayer(double frequency, std::chrono::milliseconds length, const wchar_t* device = nullptr) {
    thread_ = std::thread([this, frequency, length, device] { play(frequency, length, device); });
  }
  ~TonePlayer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& failure() const { return failure_; }

 private:
  void play(double frequency, std::chrono::milliseconds length, const wchar_t* device) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* e = nullptr;
    IMMDevice* d = nullptr;
    IAudioClient* client = nullptr;
    IAudioRenderClient* render = nullptr;
    play_on(e, d, client, render, frequency, length, device);
    if (client) client->Stop();
    release(render);
    release(client);
    release(d);
    release(e);
    CoUninitialize();
  }

  void play_on(IMMDeviceEnumerator*& e, IMMDevice*& d, IAudioClient*& client, IAudioRenderClient*& render,
               double frequency, std::chrono::milliseconds length, const wchar_t* device) {
    constexpr std::uint32_t kRate = 48000;
    auto check = [&](HRESULT hr, const char* what) {
      if (SUCCEEDED(hr)) return true;
      failure_ = std::string(what) + " failed: " + std::to_string(static_cast<long>(hr));
      return false;
    };
    if (!check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&e)),
               "enumerator") ||
        !check(output_device(e, device, &d), "output device") ||
        !check(d->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
               "activate"))
      return;
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    f.nChannels = 2;
    f.nSamplesPerSec = kRate;
    f.wBitsPerSample = 32;
    f.nBlockAlign = 8;
    f.nAvgBytesPerSec = kRate * 8;
    if (!check(client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                  AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                  2000000, 0, &f, nullptr),
               "initialize"))
      return;
    UINT32 size = 0;
    if (!check(client->GetBufferSize(&size), "buffer size") ||
        !check(client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render)), "render") ||
        !check(client->Start(), "start"))
      return;
    const auto end = std::chrono::steady_clock::now() + length;
    std::uint64_t n = 0;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      UINT32 padding = 0;
      if (!check(client->GetCurrentPadding(&padding), "padding")) return;
      const UINT32 frames = size - padding;
      BYTE* data = nullptr;
      if (frames > 0 && SUCCEEDED(render->GetBuffer(frames, &data))) {
        auto* out = reinterpret_cast<float*>(data);
        for (UINT32 i = 0; i < frames; ++i, ++n) {
          const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / kRate));
          out[2 * i] = v;
          out[2 * i + 1] = v;
        }
        render->ReleaseBuffer(frames, 0);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::string failure_;
  std::thread thread_;
};

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(WasapiCapture, DevicesAndDefaultsCarryTheServersNames) {
  auto host = platform::make_audio_host();
  auto names = get_input_devices(*host);
  ASSERT_TRUE(names) << names.error();
  EXPECT_NE(std::find(names->begin(), names->end(), "SineMic"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "VirtualMic"), names->end());
  // Wine's default endpoints are devices of their own, named after the sound system, that
  // follow the server's defaults.
  auto mic_name = host->default_input_name();
  auto speakers_name = host->default_output_name();
  ASSERT_TRUE(mic_name && speakers_name);
  EXPECT_EQ(host->default_input_device()->name(), *mic_name);
  EXPECT_EQ(host->default_output_device()->name(), *speakers_name);
  // Asked again, from what the host remembers until a change is reported.
  EXPECT_EQ(host->default_output_name(), speakers_name);

  auto speakers = host->default_output_device();
  ASSERT_TRUE(speakers);
  auto config = speakers->default_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_GT(config->channels, 0);
  EXPECT_GT(config->sample_rate, 0U);
  auto mic = host->default_input_device();
  ASSERT_TRUE(mic);
  auto ranges = mic->supported_input_configs();
  ASSERT_TRUE(ranges) << ranges.error();
  EXPECT_TRUE(std::any_of(ranges->begin(), ranges->end(), [](const platform::AudioConfigRange& r) {
    return r.channels == 1 && r.min_rate <= 16000 && r.max_rate >= 16000;
  }));

  // Streams only on a device of the right kind, in a format a stream can have.
  const platform::StreamConfig mono16{{1, 16000}, std::nullopt};
  EXPECT_FALSE(host->build_loopback_stream(*mic, mono16, {}, {}));
  EXPECT_FALSE(host->build_input_stream(*speakers, mono16, {}, {}));
  auto bad = host->build_input_stream(*mic, platform::StreamConfig{{0, 16000}, std::nullopt}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "WASAPI: unsupported stream format (16000 Hz, 0 channels)");
}

TEST(WasapiCapture, ToneIntoTheVirtualMicrophoneArrivesAtSixteenKilohertz) {
  auto host = platform::make_audio_host();
  AudioRecorder recorder(host);
  recorder.set_selected_device("VirtualMic");
  ASSERT_TRUE(recorder.start());
  TonePlayer player(440.0, 5000ms, L"MicFeed");
  const auto tone = loud_stretch([&] { return recorder.take_samples(); }, 8000, 20s);
  recorder.stop();
  ASSERT_TRUE(player.failure().empty()) << player.failure();
  ASSERT_FALSE(tone.empty()) << "no tone arrived";
  EXPECT_EQ(recorder.sample_rate(), 16000U);
  EXPECT_NEAR(frequency_of(tone, 16000), 440.0, 15.0);
  EXPECT_NEAR(rms(tone), 0.5 / std::numbers::sqrt2, 0.05);
}

// A stream starts once (a second start answers the same), hands over whole mono buffers, and
// calls its handler no more once it is released.
TEST(WasapiCapture, StreamStartsOnceAndIsSilentAfterItsRelease) {
  auto host = platform::make_audio_host();
  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  auto mic = std::find_if(devices->begin(), devices->end(), [](const auto& d) { return d->name() == "VirtualMic"; });
  ASSERT_NE(mic, devices->end());
  std::atomic<std::size_t> calls{0}, samples{0};
  auto stream = host->build_input_stream(**mic, platform::StreamConfig{{1, 16000}, 256},
                                         [&](std::span<const float> data) {
                                           ++calls;
                                           samples += data.size();
                                         },
                                         {});
  ASSERT_TRUE(stream) << stream.error();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0U) << "nothing flows before the start";
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE((*stream)->start());
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (samples.load() < 16000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_GE(samples.load(), 16000U) << "a second of audio within 5 s";
  stream->reset();
  const std::size_t after_release = calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), after_release);
}

TEST(WasapiCapture, ToneToTheDefaultOutputArrivesThroughTheLoopback) {
  auto host = platform::make_audio_host();
  SystemAudioCapturer capturer(host);
  auto started = capturer.start();
  // Wine 8 sets up a loopback client on a render endpoint but refuses its capture service
  // (AUDCLNT_E_WRONG_ENDPOINT_TYPE): it has no loopback capture. Windows does.
  if (!started && running_under_wine() && started.error().ends_with("wrong endpoint type"))
    GTEST_SKIP() << "Wine has no loopback capture: " << started.error();
  ASSERT_TRUE(started) << started.error();
  const std::uint32_t rate = capturer.sample_rate();
  TonePlayer player(1000.0, 5000ms);
  const auto tone = loud_stretch([&] { return capturer.take_buffer(); }, rate / 2, 20s);
  capturer.stop();
  ASSERT_TRUE(player.failure().empty()) << player.failure();
  ASSERT_FALSE(tone.empty()) << "no tone arrived";
  EXPECT_NEAR(frequency_of(tone, rate), 1000.0, 15.0);
}

}  // namespace
}  // namespace kelvra::audio
