#include "models/llm_download.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "models/model_download.hpp"
#include "platform/path_text.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

void status(core::EventSink& events, std::string_view text) {
  (void)events.emit_all(events::kLlmStatus, core::json_string(text));
}

// Frees the reservation when the request ends before its task holds the slot.
struct Reservation {
  std::shared_ptr<LlmDownloadSlots> slots;
  bool held = true;
  ~Reservation() {
    if (held) slots->release_reservation();
  }
};

}  // namespace

core::Task<core::TextResult<>> download_llm_model(std::shared_ptr<core::EventSink> emitter,
                                                                std::shared_ptr<LlmDownloadSlots> slots, std::string id,
                                                                LlmLookup lookup) {
  core::log_info(kLlmLogTarget, "[LLM] download_llm_model called with id: {}", id);
  auto reserved = slots->try_reserve();
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  if (!*reserved) co_return std::unexpected(std::string(kLlmDownloadBusy));
  Reservation reservation{slots};

  std::optional<LlmFile> entry = lookup ? lookup(id) : std::nullopt;
  if (!entry) co_return std::unexpected("Unknown model ID: " + id);
  std::error_code ec;
  if (entry->url.empty() && !fs::exists(entry->path, ec)) {
    co_return std::unexpected(fmt::format("No download address is known for {}: put its file in {}", entry->name,
                                          entry->path.parent_path().string()));
  }
  if (fs::exists(entry->path, ec)) {
    core::log_info(kLlmLogTarget, "[LLM] Model {} already downloaded, skipping.", id);
    status(*emitter, "ready");
    co_return core::TextResult<>{};
  }
  fs::create_directories(entry->path.parent_path(), ec);
  if (ec) co_return std::unexpected(core::IoError::from_error_code(ec).display());
  if (auto stored = slots->store_path(entry->path); !stored) co_return std::unexpected(std::move(stored.error()));
  status(*emitter, "downloading");

  FileDownload file{ArtefactKind::LanguageModelFile, entry->url, entry->path, entry->name,
                    std::string(events::kLlmDownloadProgress), entry->size, entry->sha256, entry->size_limit};
  auto body = [emitter, file = std::move(file)]() -> core::Task<core::TextResult<>> {
    auto task = download_file_with_event(emitter, file);
    co_return co_await std::move(task);
  };
  auto handle = core::spawn(std::move(body));
  reservation.held = false;
  auto stored = slots->store_task(handle);
  if (!stored) {
    handle.abort();
    slots->clear();
    co_return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    // A cancel came while the slot held only the reservation: it found no task to abort, so
    // the task ends here, before it has fetched anything worth keeping.
    handle.abort();
    core::log_info(kLlmLogTarget, "[LLM] Download task was cancelled");
    status(*emitter, "cancelled");
    co_return core::TextResult<>{};
  }

  auto joined = co_await handle.join();
  if (!joined && joined.error().cancelled()) {
    // The cancel command took the handle; the slots, the files and the status are its work.
    core::log_info(kLlmLogTarget, "[LLM] Download task was cancelled");
    co_return core::TextResult<>{};
  }
  // A download that broke down is a failure like any other, not a cancel: the slots are freed
  // so that the next request is accepted, and the pages hear the error.
  std::string error;
  if (!joined) error = joined.error().display();
  else if (!*joined) error = joined->error();
  slots->clear();
  if (error.empty()) {
    status(*emitter, "ready");
    co_return core::TextResult<>{};
  }
  std::error_code ignored;
  fs::remove(downloading_sibling(entry->path), ignored);
  status(*emitter, "error: " + error);
  co_return std::unexpected(std::move(error));
}

}  // namespace kelvra::models
