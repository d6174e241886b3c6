// A meeting whose recorder was killed mid-recording (SIGKILL, in a child process) is listed in
// the history at the next start, its recording repaired at its end; recordings the history
// already names, and other modes' recordings, are left as they are; nothing is deleted.

#include "live/meeting_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/audio_file.hpp"
#include "audio/opus_recorder.hpp"
#include "paths/app_paths.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<float> tone(std::size_t frames, std::uint32_t channels) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.3F * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return out;
}

void record_whole(const fs::path& path, std::uint32_t channels) {
  auto r = audio::OpusRecorder::create(path, channels, 16000);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->write_samples(tone(16000, channels)).has_value());
  ASSERT_TRUE(std::move(*r).finish().has_value());
}

// Run by the test below in a process of its own, which it kills while this records.
TEST(MeetingRecovery, DISABLED_RecorderChild) {
  const char* target = std::getenv("KELVRA_KILL_FILE");
  ASSERT_NE(target, nullptr);
  const fs::path path = target;
  auto r = audio::OpusRecorder::create(path, 2, 16000);
  ASSERT_TRUE(r.has_value());
  for (;;) {
    ASSERT_TRUE(r->write_samples(tone(1600, 2)).has_value());
    std::this_thread::sleep_for(5ms);
  }
}

TEST(MeetingRecovery, AKilledMeetingIsListedAndItsRecordingRepaired) {
  testing::TempDataRoot root;
  const fs::path dir = paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  const fs::path killed = dir / "meeting_killed.ogg";
  const auto child =
      testing::start_self_test("MeetingRecovery.DISABLED_RecorderChild", {{"KELVRA_KILL_FILE", killed.string()}});
  ASSERT_TRUE(child.has_value());
  const auto size = [&] {
    std::error_code ec;
    const auto n = fs::file_size(killed, ec);
    return ec ? 0 : n;
  };
  for (int waited = 0; waited < 3000 && size() < 40 * 1024; ++waited) std::this_thread::sleep_for(10ms);
  testing::kill_now(*child);
  ASSERT_GE(size(), 40U * 1024U);

  record_whole(dir / "meeting_listed.ogg", 2);
  record_whole(dir / "meeting_split_mic.ogg", 1);
  record_whole(dir / "meeting_split_speaker.ogg", 1);
  record_whole(dir / "recording_dictation.ogg", 1);
  record_whole(dir / "subtitle_x.ogg", 2);
  auto history = core::make_shared_slot<state::HistoryStore>("history_store", state::history_load());
  {
    records::HistoryItem listed;
    listed.id = "listed";
    listed.timestamp = "2026-01-01T00:00:00Z";
    listed.type = std::string(records::kHistoryTypeMeeting);
    listed.audio_paths = std::vector<std::string>{(dir / "meeting_listed.ogg").string()};
    auto store = core::lock_or_recover(history);
    ASSERT_TRUE(state::history_add_item(*store, listed).has_value());
  }

  const auto recovered = recover_unlisted_meetings(history, dir);
  ASSERT_EQ(recovered.size(), 2U);
  EXPECT_EQ(recovered[0].files, std::vector<fs::path>{killed});
  EXPECT_EQ(recovered[1].files, (std::vector<fs::path>{dir / "meeting_split_mic.ogg", dir / "meeting_split_speaker.ogg"}));
  auto items = [&] {
    auto store = core::lock_or_recover(history);
    return state::history_list_items(*store);
  }();
  ASSERT_EQ(items.size(), 3U);
  for (const auto& r : recovered) {
    auto it = std::ranges::find_if(items, [&](const auto& i) { return i.id == r.history_id; });
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->type, records::kHistoryTypeMeeting);
    EXPECT_EQ(it->title, std::string(kRecoveredMeetingTitle));
    EXPECT_TRUE(it->keep_audio);
    ASSERT_TRUE(it->audio_paths.has_value());
    EXPECT_EQ(it->audio_paths->size(), r.files.size());
  }
  // The killed recording now ends whole and reads back.
  EXPECT_EQ(audio::repaired_ogg_end(killed).value(), std::nullopt);
  auto loaded = audio::load_audio_file(killed);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_GT(loaded->samples.size(), 0U);

  // The next start finds nothing more to list, and every file is still there.
  EXPECT_TRUE(recover_unlisted_meetings(history, dir).empty());
  for (const char* name : {"meeting_killed.ogg", "meeting_listed.ogg", "meeting_split_mic.ogg", "meeting_split_speaker.ogg",
                           "recording_dictation.ogg", "subtitle_x.ogg"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

}  // namespace
}  // namespace kelvra::live
