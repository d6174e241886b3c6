// The system-information probe on fake machines: the device choice, the roundings, the ways
// the Vulkan probe ends without a GPU, and the instance destroyed on each of them.

#include "app/system_info.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "support/capture_log.hpp"

namespace kelvra::app {
namespace {

using platform::VulkanDeviceType;
using platform::VulkanInstance;
using platform::VulkanMemoryHeap;
using platform::VulkanPhysicalDevice;
using platform::VulkanResult;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::string_view kDot = "\u00B7";

// The fake loader hands out the address of one of these as the physical device handle.
struct FakeDevice {
  VulkanDeviceType type = VulkanDeviceType::DiscreteGpu;
  std::string name;
  std::vector<VulkanMemoryHeap> heaps;
};

// Always adds a device-local heap, even one of size 0, which is how the tables describe a GPU
// without memory of its own. The second heap is added only when host is not zero.
FakeDevice device(VulkanDeviceType type, std::string name, std::uint64_t device_local, std::uint64_t host = 0) {
  FakeDevice d{type, std::move(name), {{device_local, true}}};
  if (host) d.heaps.push_back({host, false});
  return d;
}

// Answers as a loader would for a list of devices; the list may change between calls.
class FakeLoader final : public platform::VulkanLoader {
 public:
  // Handles are addresses of these elements, so the list may be replaced between probes but must
  // not change while a probe is using them.
  std::vector<FakeDevice> devices;
  VulkanResult create_result = platform::kVulkanSuccess;
  VulkanResult count_result = platform::kVulkanSuccess;
  // Answers of the list calls before the real one; kVulkanIncomplete makes the fake write
  // one device fewer than asked for, as when a device arrived since the count.
  std::deque<VulkanResult> list_answers;
  int created = 0;
  int destroyed = 0;
  int count_calls = 0;
  std::uint32_t api_version = 0;

  // The version is noted before the result is decided, but created counts successes only. A failed
  // creation thus leaves created and destroyed equal at 0.
  VulkanResult create_instance(std::uint32_t api, VulkanInstance* instance) override {
    api_version = api;
    if (create_result != platform::kVulkanSuccess) return create_result;
    ++created;
    *instance = &token_;
    return platform::kVulkanSuccess;
  }
  void destroy_instance(VulkanInstance instance) override {
    EXPECT_EQ(instance, &token_);
    ++destroyed;
  }
  // Follows Vulkan's two-call pattern: a null out asks how many devices there are, and a second
  // call with room for them fetches the handles.
  VulkanResult enumerate_physical_devices(VulkanInstance, std::uint32_t* count,
                                          VulkanPhysicalDevice* out) override {
    if (!out) {
      ++count_calls;
      *count = static_cast<std::uint32_t>(devices.size());
      return count_result;
    }
    VulkanResult answer = platform::kVulkanSuccess;
    // Staged answers are used up from the front, one per list call; once they run out, list calls
    // succeed.
    if (!list_answers.empty()) {
      answer = list_answers.front();
      list_answers.pop_front();
    }
    // Never writes past the room the caller announced in count.
    std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(devices.size()));
    // With two devices and room for two, an incomplete answer writes one and reports one. The
    // check for n > 0 keeps the unsigned value from wrapping when there is no device.
    if (answer == platform::kVulkanIncomplete && n > 0) --n;
    // Vulkan's error codes are negative, while the incomplete result is not. An error therefore
    // leaves out and count untouched, and an incomplete answer still delivers its shorter list.
    if (answer < 0) return answer;
    for (std::uint32_t i = 0; i < n; ++i) out[i] = &devices[i];
    *count = n;
    return answer;
  }
  platform::VulkanDeviceProperties device_properties(VulkanPhysicalDevice d) override {
    auto* f = static_cast<FakeDevice*>(d);
    return {f->type, f->name};
  }
  std::vector<VulkanMemoryHeap> memory_heaps(VulkanPhysicalDevice d) override {
    return static_cast<FakeDevice*>(d)->heaps;
  }

 private:
  // Only its address matters: it serves as the instance handle that destroy_instance checks.
  int token_ = 0;
};

// Public: the staging functions of the tables below reach into the fixture.
class SystemInfoProbe : public ::testing::Test {
 public:
  // The callables read the fixture's fields when they are called, so a test stages a machine just
  // by changing those fields before probe().
  SystemSources sources() {
    SystemSources s;
    s.total_memory = [this] { return memory; };
    s.processor_brands = [this] { return brands; };
    s.os_name = "Linux";
    s.open_vulkan = [this]() -> std::expected<std::shared_ptr<platform::VulkanLoader>, std::string> {
      // A staged error wins over the loader, which stands for a library that could not be opened;
      // no instance is created then.
      if (loader_error) return std::unexpected(*loader_error);
      return loader;
    };
    return s;
  }
  records::SystemInfo probe() { return get_system_info(sources()); }
  // Checks target and level of each record while collecting the texts, so every test that compares
  // messages also covers those two.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& r : log.records()) {
      EXPECT_EQ(r.target, kSystemInfoTarget);
      EXPECT_EQ(r.level, core::LogLevel::Info);
      out.push_back(r.message);
    }
    return out;
  }

  testing::ScopedLogCapture log;
  std::uint64_t memory = 16 * kGiB;
  // The blanks and the tab around the first name exercise the trimming, and the second entry must
  // not appear in any result.
  std::vector<std::string> brands{"  AMD EPYC 7B13 64-Core Processor\t", "ignored"};
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::optional<std::string> loader_error;
};

TEST_F(SystemInfoProbe, RecordAndSummaryLineWithAGpu) {
  // The 24 GiB heap is not device-local and must not count. The 8000 MiB that do count are 31.25
  // units of 256 MiB, which rounds to 31 units, or 7936 MiB.
  loader->devices = {device(VulkanDeviceType::DiscreteGpu, "Fake GPU \xFF", 8000 * kMiB, 24 * kGiB)};
  const auto info = probe();
  EXPECT_EQ(info.ram_gb, 16u);
  EXPECT_EQ(info.cpu_name, "AMD EPYC 7B13 64-Core Processor");
  EXPECT_EQ(info.os_name, "Linux");
  ASSERT_TRUE(info.gpu);
  EXPECT_EQ(info.gpu->name, "Fake GPU \xEF\xBF\xBD");  // the driver's bad byte replaced
  EXPECT_EQ(info.gpu->vram_mb, 7936u);
  EXPECT_TRUE(info.gpu->vulkan_supported);
  EXPECT_EQ(loader->api_version, 4194304u);
  EXPECT_EQ(loader->destroyed, 1);
  const std::string d = std::string(" ") + std::string(kDot) + " ";
  // A single line is expected: when a GPU is found, the probe logs nothing besides the summary.
  EXPECT_EQ(messages(), std::vector<std::string>{"[SystemInfo] Detected: AMD EPYC 7B13 64-Core Processor" + d +
                                                 "16GB RAM" + d + "Linux" + d + "GPU: Fake GPU \xEF\xBF\xBD" + d +
                                                 "VRAM: 7936MB" + d + "Vulkan: true"});
}

TEST_F(SystemInfoProbe, MemoryAndVramRounding) {
  // The same byte count is fed in as system memory and as device memory. RAM is rounded to whole
  // GiB and VRAM to multiples of 256 MiB, both to the nearest with halves going up: 8000 MiB is
  // 7.8125 GiB, so 8, while 15.4 GiB gives 15 but still 62 units, or 15872 MiB.
  struct Case {
    std::uint64_t bytes;
    std::uint64_t ram_gb;
    std::uint64_t vram_mb;  // the same bytes as device-local memory
  };
  // The last row guards against overflow: adding half a unit to the largest 64-bit value before
  // dividing would wrap to almost nothing, where 2^34 GiB and 2^44 MiB are expected.
  const Case cases[] = {
      {static_cast<std::uint64_t>(15.6 * double(kGiB)), 16, 15872},  // 15974.4 MiB: 62.4 -> 62 units
      {static_cast<std::uint64_t>(15.4 * double(kGiB)), 15, 15872},  // 15769.6 MiB: 61.6 -> 62 units
      {8000 * kMiB, 8, 7936},                                        // 31.25 units -> 31
      {8192 * kMiB, 8, 8192},
      {kGiB / 2, 1, 512},                      // a half rounds up
      {kGiB / 2 - 1, 0, 512},                  // 511.99… MiB rounds to 512
      {128 * kMiB, 0, 256},                    // half a unit rounds up
      {128 * kMiB - kMiB, 0, 0},               // 127 MiB is under half a unit
      {0, 0, 0},
      {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 34, std::uint64_t{1} << 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    memory = c.bytes;
    loader->devices = {device(VulkanDeviceType::DiscreteGpu, "gpu", c.bytes)};
    const auto info = probe();
    EXPECT_EQ(info.ram_gb, c.ram_gb);
    // Holds for the row of 0 bytes as well, because a discrete GPU is taken even without memory of
    // its own.
    ASSERT_TRUE(info.gpu);
    EXPECT_EQ(info.gpu->vram_mb, c.vram_mb);
  }
}

// A discrete GPU beats every other kind whatever its memory: 4 GiB discrete wins over 16 GiB
// integrated. Within the same rank more device-local memory wins and a tie keeps the earlier
// device. A device that is not discrete needs more than 0 bytes to be chosen at all.
TEST_F(SystemInfoProbe, DeviceChoice) {
  using T = VulkanDeviceType;
  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    // Empty when no device should be chosen and the record must come back without a GPU.
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"discrete after integrated", {device(T::IntegratedGpu, "igpu", 2 * kGiB), device(T::DiscreteGpu, "dgpu", 8 * kGiB)}, "dgpu"},
      {"discrete before integrated", {device(T::DiscreteGpu, "dgpu", 8 * kGiB), device(T::IntegratedGpu, "igpu", 2 * kGiB)}, "dgpu"},
      {"discrete with less memory still wins", {device(T::IntegratedGpu, "igpu", 16 * kGiB), device(T::DiscreteGpu, "dgpu", 4 * kGiB)}, "dgpu"},
      {"equal discrete: the first", {device(T::DiscreteGpu, "first", 8 * kGiB), device(T::DiscreteGpu, "second", 8 * kGiB)}, "first"},
      {"more memory among discrete", {device(T::DiscreteGpu, "small", 4 * kGiB), device(T::DiscreteGpu, "big", 12 * kGiB)}, "big"},
      {"more memory among the others", {device(T::Cpu, "cpu", 2 * kGiB), device(T::IntegratedGpu, "igpu", 3 * kGiB)}, "igpu"},
      {"integrated without device-local memory is never first", {device(T::IntegratedGpu, "igpu", 0, 4 * kGiB)}, std::nullopt},
      {"... and loses to any device with memory", {device(T::IntegratedGpu, "none", 0), device(T::Cpu, "cpu", kMiB)}, "cpu"},
      {"a discrete GPU without device-local memory is taken", {device(T::IntegratedGpu, "igpu", 2 * kGiB), device(T::DiscreteGpu, "dgpu", 0)}, "dgpu"},
      {"heaps that are not device-local do not count", {device(T::IntegratedGpu, "a", kGiB, 64 * kGiB), device(T::VirtualGpu, "b", 2 * kGiB)}, "b"},
      // Two heaps of 2^63 bytes: the sum saturates instead of wrapping round to 0.
      {"sums that overflow saturate",
       {device(T::DiscreteGpu, "first", kGiB),
        FakeDevice{T::DiscreteGpu, "over", {{std::uint64_t{1} << 63, true}, {std::uint64_t{1} << 63, true}}}},
       "over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loader->devices = c.devices;
    const auto info = probe();
    if (!c.chosen) {
      EXPECT_FALSE(info.gpu);
    } else {
      ASSERT_TRUE(info.gpu);
      EXPECT_EQ(info.gpu->name, *c.chosen);
    }
  }
  // One loader serves the whole table, so this compares the totals of all its probes: each created
  // instance was destroyed, including where no device was chosen.
  EXPECT_EQ(loader->destroyed, loader->created);
}

TEST_F(SystemInfoProbe, OnlyTheFirstSixteenHeapsCount) {
  FakeDevice d{VulkanDeviceType::DiscreteGpu, "gpu", {}};
  // Seventeen heaps of 1 GiB: counting sixteen gives 16384 MiB, counting all would give 17408.
  // Both are multiples of 256, so rounding cannot hide the difference.
  for (int i = 0; i < 17; ++i) d.heaps.push_back({kGiB, true});
  loader->devices = {d};
  const auto info = probe();
  ASSERT_TRUE(info.gpu);
  EXPECT_EQ(info.gpu->vram_mb, 16 * 1024u);
}

TEST_F(SystemInfoProbe, AnIncompleteListStartsAgainWithAFreshCount) {
  loader->devices = {device(VulkanDeviceType::IntegratedGpu, "igpu", kGiB),
                     device(VulkanDeviceType::DiscreteGpu, "dgpu", kGiB)};
  // The first list call reports one of the two devices, the integrated one, and says it is
  // incomplete. The probe has to discard that answer and count again; keeping it would choose
  // "igpu".
  loader->list_answers = {platform::kVulkanIncomplete};
  const auto info = probe();
  ASSERT_TRUE(info.gpu);
  EXPECT_EQ(info.gpu->name, "dgpu");  // the device the first, cut answer left out
  EXPECT_EQ(loader->count_calls, 2);
  // Both attempts use the same instance, so it is destroyed once.
  EXPECT_EQ(loader->destroyed, 1);
}

// Whatever stops the Vulkan part, the rest of the record is still filled in and the summary line
// still follows the line about the failure.
TEST_F(SystemInfoProbe, EveryWayWithoutAGpu) {
  const std::string tail = " \u00B7 16GB RAM \u00B7 Linux \u00B7 No GPU detected";
  const std::string summary = "[SystemInfo] Detected: AMD EPYC 7B13 64-Core Processor" + tail;
  struct Case {
    const char* what;
    // Receives the fixture as an argument because the table's lambdas capture nothing; each acts
    // on the loader that the loop has just put in place.
    std::function<void(SystemInfoProbe&)> stage;
    std::vector<std::string> lines;  // before the summary
    // 0 where no instance came into being, 1 where the probe failed or found nothing after
    // creating one.
    int destroyed;
  };
  // The cases follow the order of the probe: opening, creating, counting, listing, choosing. A
  // result code without a known name is printed as its number, and a device that is merely not
  // worth taking adds no line of its own.
  const Case cases[] = {
      {"no loader", [](SystemInfoProbe& t) { t.loader_error = "libvulkan.so.1: cannot open shared object file"; },
       {"[SystemInfo] Vulkan not available: libvulkan.so.1: cannot open shared object file"}, 0},
      {"no driver", [](SystemInfoProbe& t) { t.loader->create_result = -9; },
       {"[SystemInfo] Failed to create Vulkan instance: VK_ERROR_INCOMPATIBLE_DRIVER"}, 0},
      {"the count fails", [](SystemInfoProbe& t) { t.loader->count_result = -3; },
       {"[SystemInfo] Failed to enumerate Vulkan devices: VK_ERROR_INITIALIZATION_FAILED"}, 1},
      {"the list fails",
       [](SystemInfoProbe& t) {
         t.loader->devices = {device(VulkanDeviceType::DiscreteGpu, "gpu", kGiB)};
         t.loader->list_answers = {-1};
       },
       {"[SystemInfo] Failed to enumerate Vulkan devices: VK_ERROR_OUT_OF_HOST_MEMORY"}, 1},
      {"a list that stays incomplete",
       [](SystemInfoProbe& t) {
         t.loader->devices = {device(VulkanDeviceType::DiscreteGpu, "gpu", kGiB)};
         // The probe has to give up within these hundred answers. If it retried without a limit it
         // would use them up, get a success and report the GPU.
         t.loader->list_answers.assign(100, platform::kVulkanIncomplete);
       },
       {"[SystemInfo] Failed to enumerate Vulkan devices: VK_INCOMPLETE"}, 1},
      {"an unknown result", [](SystemInfoProbe& t) { t.loader->create_result = -1000001003; },
       {"[SystemInfo] Failed to create Vulkan instance: VkResult(-1000001003)"}, 0},
      {"no device", [](SystemInfoProbe&) {}, {"[SystemInfo] No Vulkan physical devices found"}, 1},
      {"no device worth taking",
       [](SystemInfoProbe& t) { t.loader->devices = {device(VulkanDeviceType::Cpu, "cpu", 0, kGiB)}; }, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The loader, the error and the log are reset before the stage function runs, since that
    // function changes the first two and messages() would otherwise return the earlier cases'
    // lines too.
    loader = std::make_shared<FakeLoader>();
    loader_error.reset();
    log.sink().clear();
    c.stage(*this);
    const auto info = probe();
    EXPECT_FALSE(info.gpu);
    EXPECT_EQ(info.cpu_name, "AMD EPYC 7B13 64-Core Processor");
    auto lines = c.lines;
    lines.push_back(summary);
    EXPECT_EQ(messages(), lines);
    EXPECT_EQ(loader->destroyed, c.destroyed);
    // Checks the pairing apart from the table's number, so a case with a wrong expectation cannot
    // hide an instance left alive.
    EXPECT_EQ(loader->destroyed, loader->created);
  }
}

// The fallback name is for an empty list only. A first entry made of blanks is trimmed to an empty
// name and is not replaced, and later entries are not consulted.
TEST_F(SystemInfoProbe, ProcessorNames) {
  struct Case {
    std::vector<std::string> brands;
    std::string cpu_name;
  };
  const Case cases[] = {
      {{}, "Unknown CPU"},
      {{" \t Intel(R) Core(TM) i7 \n"}, "Intel(R) Core(TM) i7"},
      {{"first", "second"}, "first"},
      {{"   "}, ""},
  };
  for (const auto& c : cases) {
    brands = c.brands;
    EXPECT_EQ(probe().cpu_name, c.cpu_name);
  }
}

}  // namespace
}  // namespace kelvra::app
