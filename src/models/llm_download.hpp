#pragma once
// Fetching a local language model's file (one GGUF file in models/llm) with progress events
// and the state's one-download-at-a-time rule. The catalogue, and the command that names a
// model by its id, live with the language-model commands; they call download_llm_model.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"

namespace kelvra::models {

inline constexpr std::string_view kLlmLogTarget = "nuvrel_kelvra::commands::llm";
inline constexpr std::string_view kLlmDownloadBusy =
    "An LLM download is already in progress. Wait for it to finish or cancel it first.";

// One language-model file as the catalogue describes it.
struct LlmFile {
  std::string id;
  std::string name;  // what the progress events show as "file"
  std::string url;
  std::filesystem::path path;  // the data root's models/llm/<file name>
  // Checked before the file is put in place, when the catalogue knows them.
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  // The most the file may hold when its exact size is not known (from the catalogue's rounded
  // size): a body that runs past it is stopped.
  std::optional<std::uint64_t> size_limit;
};

// What a running language-model download returns: nothing, or the error text.
// The two slots of the application state that describe the running download (its abort
// handle, or a reservation, and its file). The command layer gives this view of them
// (commands/llm_file_download.hpp); every call takes one slot's lock and releases it.
class LlmDownloadSlots {
 public:
  virtual ~LlmDownloadSlots() = default;
  // Under one hold of the handle slot's lock: false when a handle or a reservation is
  // there, otherwise reserves the slot and answers true. Error: the lock's text.
  virtual core::TextResult<bool> try_reserve() = 0;
  // Frees the reservation again (a request that ends before its download starts), unless a
  // cancel has taken it already.
  virtual void release_reservation() = 0;
  virtual core::TextResult<> store_path(const std::filesystem::path& path) = 0;
  // Puts the running download's task in place of the reservation and answers true. False when
  // a cancel took the reservation meanwhile: nothing is stored, and the path stored by this
  // request is taken out again.
  virtual core::TextResult<bool> store_task(core::TaskHandle<core::TextResult<>> task) = 0;
  // Empties both slots, unless a cancel has taken this request's reservation or task: then
  // they may already belong to the next request.
  virtual void clear() = 0;
};

// Finds the catalogue entry of an id; nothing for an unknown id.
using LlmLookup = std::function<std::optional<LlmFile>(std::string_view id)>;

// The body of the command download_llm_model: refuses while another download runs
// (kLlmDownloadBusy), "Unknown model ID: {}" for an id the lookup does not know, answers at
// once (status "ready") when the file is there, and otherwise fetches it as a task of its
// own, emitting "llm-download-progress" per piece received and the "llm-status" states
// "downloading", then "ready" or "error: {}". Aborting that task (the cancel command takes
// it out of the slots) ends the download, removes its partial file and answers success; a
// cancel that takes the reservation before the task is stored wins as well: the task is
// aborted at once, "cancelled" is said again (after "downloading"), and the answer is
// success. A download that fails or breaks down answers its error text and frees the slots.
core::Task<core::TextResult<>> download_llm_model(std::shared_ptr<core::EventSink> emitter,
                                                                std::shared_ptr<LlmDownloadSlots> slots, std::string id,
                                                                LlmLookup lookup);

}  // namespace kelvra::models
