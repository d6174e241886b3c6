// A meeting whose recorder was killed mid-recording (SIGKILL, in a child process) is listed in
// the history at the next start, its recording repaired at its end; recordings the history
// already names, and other modes' recordings, are left as they are; nothing is deleted. What
// the user removed from the history stays unlisted across starts; a file a recorder is still
// writing is left alone; a file without audio is no recording.

#include "live/meeting_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_file.hpp"
#include "audio/opus_recorder.hpp"
#include "paths/app_paths.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "support/files.hpp"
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

// Run by the tests below in a process of its own, which they kill while this records (or,
// with KELVRA_KILL_SILENT, before it records anything: it says so in KELVRA_READY_FILE).
TEST(MeetingRecovery, DISABLED_RecorderChild) {
  const char* target = std::getenv("KELVRA_KILL_FILE");
  ASSERT_NE(target, nullptr);
  const fs::path path = target;
  auto r = audio::OpusRecorder::create(path, 2, 16000);
  ASSERT_TRUE(r.has_value());
  if (const char* ready = std::getenv("KELVRA_READY_FILE")) std::ofstream(ready) << "ready";
  const bool silent = std::getenv("KELVRA_KILL_SILENT") != nullptr;
  for (;;) {
    if (!silent) {
      ASSERT_TRUE(r->write_samples(tone(1600, 2)).has_value());
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// Records into the file in a child process and kills it (SIGKILL) once the file holds
// `bytes`, or, with none, once the recorder is made and before it records.
void kill_recorder_child(const fs::path& file, std::uintmax_t bytes) {
  const fs::path ready = file.parent_path() / (file.filename().string() + ".ready");
  std::vector<std::pair<std::string, std::string>> env{{"KELVRA_KILL_FILE", file.string()},
                                                       {"KELVRA_READY_FILE", ready.string()}};
  if (bytes == 0) env.emplace_back("KELVRA_KILL_SILENT", "1");
  const auto child = testing::start_self_test("MeetingRecovery.DISABLED_RecorderChild", env);
  ASSERT_TRUE(child.has_value());
  for (int waited = 0; waited < 3000 && (!fs::exists(ready) || size_of(file) < bytes); ++waited)
    std::this_thread::sleep_for(10ms);
  testing::kill_now(*child);
  ASSERT_TRUE(fs::exists(ready));
  fs::remove(ready);
  ASSERT_GE(size_of(file), bytes);
}

// The recordings as a later start finds them: last written a minute before it.
void age_recordings(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 1min);
  }
}

// A start: the history as it loads from disk, then the recovery over it; the items after it.
struct Start {
  core::SharedSlot<state::HistoryStore> history =
      core::make_shared_slot<state::HistoryStore>("history_store", state::history_load());
  std::vector<RecoveredMeeting> recovered;
  std::vector<records::HistoryItem> items() const {
    auto store = core::lock_or_recover(history);
    return state::history_list_items(*store);
  }
};
Start start_and_recover(const fs::path& dir) {
  Start s;
  s.recovered = recover_unlisted_meetings(s.history, dir);
  return s;
}

std::string add_meeting(Start& s, const fs::path& file) {
  records::HistoryItem item = records::meeting_item({.id = file.stem().string(),
                                                     .timestamp = "2026-01-01T00:00:00Z",
                                                     .text = "said in " + file.stem().string(),
                                                     .audio_paths = {file.string()}});
  auto store = core::lock_or_recover(s.history);
  EXPECT_TRUE(state::history_add_item(*store, item).has_value());
  return item.id;
}

TEST(MeetingRecovery, AKilledMeetingIsListedAndItsRecordingRepaired) {
  testing::TempDataRoot root;
  const fs::path dir = paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  const fs::path killed = dir / "meeting_killed.ogg";
  kill_recorder_child(killed, 40 * 1024);
  if (HasFatalFailure()) return;

  record_whole(dir / "meeting_listed.ogg", 2);
  record_whole(dir / "meeting_split_mic.ogg", 1);
  record_whole(dir / "meeting_split_speaker.ogg", 1);
  record_whole(dir / "recording_dictation.ogg", 1);
  record_whole(dir / "subtitle_x.ogg", 2);
  age_recordings(dir);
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
  EXPECT_TRUE(start_and_recover(dir).recovered.empty());
  for (const char* name : {"meeting_killed.ogg", "meeting_listed.ogg", "meeting_split_mic.ogg", "meeting_split_speaker.ogg",
                           "recording_dictation.ogg", "subtitle_x.ogg"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

// A run and the five starts after it. The run leaves a full history whose meetings reached
// it, one since aged out, one the user deleted, and a meeting killed before its end; later
// the user deletes the recovered item, then clears the history. Only the killed meeting is ever listed, once, and no real
// item is pushed out for it beyond the one the limit takes.
TEST(MeetingRecovery, WhatTheUserRemovedStaysGoneAcrossStarts) {
  testing::TempDataRoot root;
  const fs::path dir = paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  const fs::path killed = dir / "meeting_killed.ogg";
  kill_recorder_child(killed, 16 * 1024);
  if (HasFatalFailure()) return;
  for (const char* name : {"meeting_aged.ogg", "meeting_deleted.ogg", "meeting_cleared.ogg"}) record_whole(dir / name, 1);
  age_recordings(dir);
  {
    Start first;
    add_meeting(first, dir / "meeting_aged.ogg");
    for (int i = 0; i < 100; ++i) {
      records::HistoryItem item = records::dictation_item("dictated " + std::to_string(i), {});
      item.id = "dictation-" + std::to_string(i);
      item.timestamp = "2026-01-02T00:00:00Z";
      auto store = core::lock_or_recover(first.history);
      ASSERT_TRUE(state::history_add_item(*store, item).has_value());
    }
    add_meeting(first, dir / "meeting_cleared.ogg");
    const std::string deleted = add_meeting(first, dir / "meeting_deleted.ogg");
    auto store = core::lock_or_recover(first.history);
    ASSERT_TRUE(state::history_delete_item(*store, deleted).has_value());
  }
  std::string recovered_id;
  {
    Start second = start_and_recover(dir);
    ASSERT_EQ(second.recovered.size(), 1U);
    EXPECT_EQ(second.recovered[0].files, std::vector<fs::path>{killed});
    recovered_id = second.recovered[0].history_id;
    const auto items = second.items();
    ASSERT_EQ(items.size(), state::kHistoryLimit);
    EXPECT_EQ(items.front().id, recovered_id);
    EXPECT_EQ(std::ranges::count(items, std::string("meeting_cleared"), &records::HistoryItem::id), 1);
  }
  {
    Start third = start_and_recover(dir);
    EXPECT_TRUE(third.recovered.empty());
    EXPECT_EQ(third.items().size(), state::kHistoryLimit);
    auto store = core::lock_or_recover(third.history);
    ASSERT_TRUE(state::history_delete_item(*store, recovered_id).has_value());
  }
  {
    Start fourth = start_and_recover(dir);
    EXPECT_TRUE(fourth.recovered.empty());
    EXPECT_EQ(fourth.items().size(), state::kHistoryLimit - 1);
    auto store = core::lock_or_recover(fourth.history);
    ASSERT_TRUE(state::history_clear(*store).has_value());
  }
  Start fifth = start_and_recover(dir);
  EXPECT_TRUE(fifth.recovered.empty());
  EXPECT_TRUE(fifth.items().empty());
  for (const char* name : {"meeting_killed.ogg", "meeting_aged.ogg", "meeting_deleted.ogg", "meeting_cleared.ogg"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

// A meeting being recorded while the recovery runs is neither listed nor replaced, and its
// recording ends whole; a file just written by anybody else is left until it has settled.
TEST(MeetingRecovery, AFileStillBeingWrittenIsLeftAlone) {
  testing::TempDataRoot root;
  const fs::path dir = paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  const fs::path live = dir / "meeting_live.ogg";
  auto recorder = audio::OpusRecorder::create(live, 2, 16000);
  ASSERT_TRUE(recorder.has_value());
  ASSERT_TRUE(recorder->write_samples(tone(32000, 2)).has_value());  // 2 s
  ASSERT_GT(size_of(live), 0U);
  age_recordings(dir);  // a pause in the writing does not make it anybody's leftover
  record_whole(dir / "meeting_fresh.ogg", 1);
  const auto identity = testing::file_identity(live);

  Start during = start_and_recover(dir);
  EXPECT_TRUE(during.recovered.empty());
  EXPECT_TRUE(during.items().empty());
  EXPECT_EQ(testing::file_identity(live), identity);

  ASSERT_TRUE(recorder->write_samples(tone(32000, 2)).has_value());  // 2 s more
  ASSERT_TRUE(std::move(*recorder).finish().has_value());
  EXPECT_EQ(testing::file_identity(live), identity);
  const auto info = audio::probe_audio_file(live);
  ASSERT_TRUE(info.has_value() && info->duration_secs.has_value());
  EXPECT_NEAR(*info->duration_secs, 4.0, 0.1);

  // Both settled and unnamed: a later start lists them.
  age_recordings(dir);
  EXPECT_EQ(start_and_recover(dir).recovered.size(), 2U);
}

// A recorder killed before its first page of audio leaves its header pages, and neither that
// nor an empty file is listed as a meeting.
TEST(MeetingRecovery, ARecordingWithoutAudioIsNotListed) {
  testing::TempDataRoot root;
  const fs::path dir = paths::app_paths().recordings_dir;
  fs::create_directories(dir);
  const fs::path early = dir / "meeting_early.ogg";
  kill_recorder_child(early, 0);
  if (HasFatalFailure()) return;
  const std::string bytes = testing::read_file(early);
  EXPECT_TRUE(bytes.starts_with("OggS")) << bytes.size() << " bytes";
  EXPECT_NE(bytes.find("OpusHead"), std::string::npos);
  EXPECT_NE(bytes.find("OpusTags"), std::string::npos);
  std::ofstream(dir / "meeting_empty.ogg");
  age_recordings(dir);

  Start s = start_and_recover(dir);
  EXPECT_TRUE(s.recovered.empty());
  EXPECT_TRUE(s.items().empty());
  EXPECT_TRUE(fs::exists(early));
  EXPECT_TRUE(fs::exists(dir / "meeting_empty.ogg"));
}

}  // namespace
}  // namespace kelvra::live
