/*
 * Downloads a speech model or a single file to its place and sends progress events on the way,
 * each in a blocking and a coroutine form. The blocking functions prepare the folder, fill an
 * ArtefactFetch with the source, the checks and the callbacks, and hand it to fetch_artefact. The
 * callbacks write the last counts into locals, which the closing events repeat. The coroutine
 * forms run the same work through run_stoppable, which turns the end of the awaiting task into a
 * stop request for the blocking job.
 */
#include "models/model_download.hpp"

#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "download/archive.hpp"
#include "platform/path_text.hpp"

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::models::DownloadProgress)

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

// The answer of emit_all is dropped, so an event that cannot be sent does not end the download.
void emit(core::EventSink& events, std::string_view event, const std::string& file, std::uint64_t downloaded,
          std::optional<std::uint64_t> total, std::optional<float> percentage, std::string_view status) {
  DownloadProgress p{file, downloaded, total, percentage, std::string(status)};
  (void)events.emit_all(event, progress_json(p));
}

// Sets the flag when the awaiting task ends, by return or by abort, so that the blocking
// download behind it stops at its next piece.
struct StopOnExit {
  // Shared with the blocking job, which can outlive the coroutine frame that holds this guard; a
  // flag inside the frame would be gone while the job still reads it.
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

template <class Work>
core::Task<core::TextResult<>> run_stoppable(Work work) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  StopOnExit guard{stop};
  // The job owns the work and its own share of the flag, and refers to nothing in this frame,
  // because an abort during the wait below destroys the frame while the job may still be running.
  auto job = [work = std::move(work), stop]() { return work([stop] { return stop->load(); }); };
  auto handle = core::spawn_blocking(std::move(job));
  auto joined = co_await handle.join();
  // Two failures are kept apart here: the job itself breaking down, reported as text, and the
  // result of the work, which is passed on unchanged.
  if (!joined) co_return std::unexpected(joined.error().display());
  co_return std::move(*joined);
}

}  // namespace

// 50 of 200 bytes give 25. A total of zero gives NaN or infinity, which become no percentage. The
// value is not capped: 300 of 200 gives 150.
std::optional<float> progress_percentage(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total) return std::nullopt;
  const float p = static_cast<float>(downloaded) / static_cast<float>(*total) * 100.0F;
  if (!std::isfinite(p)) return std::nullopt;
  return p;
}

std::string progress_json(const DownloadProgress& progress) { return json::to_compact(progress); }

// Only the last extension is replaced: "a.gguf" gives "a.downloading" and "a.tar.bz2" gives
// "a.tar.downloading". Files in one folder that differ just in that extension therefore share one
// sibling.
fs::path downloading_sibling(const fs::path& path) {
  fs::path p = path;
  return p.replace_extension("downloading");
}

core::TextResult<> download_model_file_blocking(core::EventSink& events, const ModelFileDownload& d,
                                                              const StopCheck& should_stop) {
  const recognizers::ModelInfo& model = d.model;
  const fs::path final_path = recognizers::final_model_path(model);
  std::error_code ec;
  // A model already in place is a success without any event, unless the caller asked to replace
  // it.
  if (!d.replace_present && fs::exists(final_path, ec)) return {};
  const fs::path parent = final_path.parent_path();
  if (parent.empty()) return std::unexpected(std::string(kNoParentDirectory));
  fs::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to create directory {}: {}", platform::path_bytes(parent),
                                       core::IoError::from_error_code(ec).display()));
  }
  // A name such as "abc.data" is a single file fetched straight to its final path. Any other name,
  // such as "abc", is fetched as a package "abc.tar.bz2" under a working name and unpacked by the
  // install step.
  const bool single = model.directory_name.size() >= 5 && model.directory_name.ends_with(".data");
  // The package is unpacked and removed again: under a name of this process, so that the next
  // start removes it if a kill ends this run first.
  const fs::path target = single ? final_path
                                 : download::working_name(parent / platform::path_from_bytes(model.directory_name + ".tar.bz2"),
                                                          download::kUnpackingSuffix);

  // The callbacks below hold these by reference, so they may run only while this function does.
  // The counts last received are repeated by the "extracting" and "complete" events.
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  ArtefactFetch fetch;
  fetch.url = model.download_url;
  fetch.target = target;
  fetch.label = model.name;
  fetch.expected_size = single ? d.expected_size : std::nullopt;
  fetch.sha256 = single ? d.sha256 : std::nullopt;
  fetch.should_stop = should_stop;
  fetch.rename_wait = d.rename_wait;
  fetch.on_rename_failed = [](int attempt) {
    core::log_warn(kDownloadTarget, "[Download] Rename failed, retrying in 500ms... (attempt {})", attempt);
  };
  fetch.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    downloaded = received;
    total = announced;
    emit(events, events::kDownloadProgress, model.name, downloaded, total, progress_percentage(downloaded, total),
         "downloading");
  };
  // The archive unpacks into a folder of its own first, so that a refused or broken archive
  // leaves nothing in models/asr; only a complete unpacking moves into place.
  fetch.install = [&](const fs::path& package) -> core::Result<void> {
    emit(events, events::kDownloadProgress, model.name, downloaded, total, 100.0F, "extracting");
    const fs::path staging = download::working_name(parent / platform::path_from_bytes(model.directory_name),
                                                    download::kUnpackingSuffix);
    std::error_code ec;
    // Clears what an earlier attempt may have left under this name, so that old members are not
    // moved into place with the new ones.
    fs::remove_all(staging, ec);
    // Every refusal before the moves are done goes through here, so that neither the staging
    // folder nor the package is kept after it.
    auto failed = [&](std::string text) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      fs::remove(package, ignored);
      return core::fail(core::AppError::other(std::move(text)));
    };
    // A cancel is honoured between the members (and their blocks), not only after the whole.
    download::ExtractOptions options;
    options.should_stop = should_stop;
    const auto stopped = [&] { return should_stop && should_stop(); };
    if (auto unpacked = download::extract_archive(package, staging, options); !unpacked) {
      // A stop can show itself as an unpacking error, so the stop check is asked again and a
      // cancel is reported as a cancel.
      return failed(stopped() ? std::string(kDownloadCancelled) : unpacked.error().display());
    }
    // The last point where a cancel counts: the moves below do not ask again, so a cancel cannot
    // leave them half done.
    if (stopped()) return failed(std::string(kDownloadCancelled));
    for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path dest = parent / it->path().filename();
      std::error_code move_ec;
      // A rename cannot replace a folder that has contents, so an older real folder of the same
      // name goes first. Files and links are left to the rename.
      if (fs::is_directory(dest, move_ec) && !fs::is_symlink(dest, move_ec)) fs::remove_all(dest, move_ec);
      fs::rename(it->path(), dest, move_ec);
      if (move_ec) return failed(core::IoError::from_error_code(move_ec).display());
    }
    fs::remove_all(staging, ec);
    // A staging folder that cannot be removed is passed over, but a package left behind fails the
    // install, so the first error must not carry over into the second check.
    ec.clear();
    fs::remove(package, ec);
    if (ec) return core::fail(core::AppError::other(core::IoError::from_error_code(ec).display()));
    return {};
  };
  auto fetched = fetch_artefact(single ? ArtefactKind::SpeechModel : ArtefactKind::SpeechModelArchive, fetch);
  if (!fetched) return std::unexpected(fetched.error().error.display());
  // The 100 is given outright, because progress_percentage has no answer when the server announced
  // no total.
  emit(events, events::kDownloadProgress, model.name, downloaded, total, 100.0F, "complete");
  return {};
}

core::Task<core::TextResult<>> download_model_file(std::shared_ptr<core::EventSink> events,
                                                                 ModelFileDownload d) {
  // The work holds its own share of the sink and owns the description, so both stay valid for a
  // job that runs on after the awaiting task was aborted.
  auto work = [events, d = std::move(d)](const StopCheck& stop) { return download_model_file_blocking(*events, d, stop); };
  auto task = run_stoppable(std::move(work));
  co_return co_await std::move(task);
}

core::TextResult<> download_file_with_event_blocking(core::EventSink& events, const FileDownload& d,
                                                                   const StopCheck& should_stop) {
  std::error_code ec;
  // An existing target is a success before any request is made, and no "complete" event follows.
  if (fs::exists(d.target, ec)) return {};
  // A bare file name has an empty parent, and then there is no folder to create.
  if (!d.target.parent_path().empty()) {
    fs::create_directories(d.target.parent_path(), ec);
    if (ec) return std::unexpected(core::IoError::from_error_code(ec).display());
  }
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  ArtefactFetch fetch;
  fetch.url = d.url;
  fetch.target = d.target;
  fetch.label = d.label;
  fetch.expected_size = d.expected_size;
  fetch.sha256 = d.sha256;
  fetch.size_limit = d.size_limit;
  fetch.should_stop = should_stop;
  // As in the model download, this refers to locals of the call and must not be kept beyond it.
  fetch.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    downloaded = received;
    total = announced;
    emit(events, d.event, d.label, downloaded, total, progress_percentage(downloaded, total), "downloading");
  };
  auto fetched = fetch_artefact(d.kind, fetch);
  if (!fetched) return std::unexpected(fetched.error().error.display());
  emit(events, d.event, d.label, downloaded, total, 100.0F, "complete");
  return {};
}

core::Task<core::TextResult<>> download_file_with_event(std::shared_ptr<core::EventSink> events,
                                                                      FileDownload d) {
  // The blocking call takes the sink and the description by reference; the lambda owns both for as
  // long as the job runs.
  auto work = [events, d = std::move(d)](const StopCheck& stop) {
    return download_file_with_event_blocking(*events, d, stop);
  };
  auto task = run_stoppable(std::move(work));
  co_return co_await std::move(task);
}

}  // namespace kelvra::models
