/*
 * Turns one row of a compile-time table into a download and words its failure. fetch_artefact
 * finds the row by kind, merges the row's limits and checks with what the caller's fetch brings,
 * runs the request, and hands a fetched archive to the caller's install step. A failed download
 * passes through failure_of, which fills in the row's text patterns. The address and the target
 * come from the fetch, not from the row, so a caller works them out first, with artefact_url and
 * artefact_path where the row has the parts for them.
 */
#include "models/artefacts.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "models/file_formats.hpp"
#include "recognizers/turn_detector.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

using paths::AppPaths;

// The speech models' own words.
constexpr FailureTexts kSpeechModelTexts{
    .bad_url = "Failed to connect to {url}: {error}",
    .no_answer = "Failed to connect to {url}: {error}",
    .status = "Failed to download from {url}: {error}",
    .cut_short = "Download interrupted: only {received}/{announced} bytes received",
    .body = "{error}",
    .io = "{error}",
    .rename = kRenameFailed,
    .cancelled = kDownloadCancelled,
};
// A file with its own progress event: the offline models and the language-model files.
constexpr FailureTexts kFileTexts{
    .bad_url = "{error}",
    .no_answer = "{error}",
    .status = "Failed to download: {error}",
    .cut_short = "Download incomplete for {label}: got {received} of {announced} bytes",
    .body = "{error}",
    .io = "{error}",
    .rename = "{error}",
    .cancelled = kDownloadCancelled,
};

// The diarization provisioning's words, with the status text of the row.
constexpr FailureTexts kProvisioningTexts(std::string_view status) {
  // A broken stream and a body that fails a check share one text here, and io_as_error stays
  // false, so an I/O failure is worded by the io pattern even when it carries the system's error.
  return {.bad_url = "{error}",
          .no_answer = "{error}",
          .status = status,
          .cut_short = "Download stream failed: {error}",
          .body = "Download stream failed: {error}",
          .io = "Failed to write to temporary file: {error}",
          .rename = "{error}",
          .cancelled = "{error}"};
}

// The one is 64 bits wide before it is shifted, because the products in the table go up to 32 GiB,
// which is 2 to the power 35 and would not fit in 32 bits.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The row keeps only a span over this array, so the array must outlive the table, as it does at
// namespace scope. artefact_url appends a name without a separator, which is why the row's
// url_path ends in a slash.
constexpr std::string_view kTurnDetectorFiles[] = {recognizers::kTurnModelFile, recognizers::kTurnTokenizerFile,
                                                    recognizers::kTurnTokenizerConfigFile};

// Each row names only the fields its file has; the rest keep their defaults, which GCC 12
// takes for missing initializers of the designated form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr Artefact kArtefacts[] = {
    {.kind = ArtefactKind::SpeechModel,
     .address = "the registry entry's download address (the vendor's catalogue)",
     .folder = &AppPaths::asr_models_dir,
     .file_name = {},  // the entry's file, <model id>.data
     .user_agent = kUserAgent,
     .checks = "the catalogue's size and SHA-256, when it gives them",
     .rename_attempts = kRenameAttempts,
     .size_limit = 8 * kGiB,
     .failure = kSpeechModelTexts},
    {.kind = ArtefactKind::SpeechModelArchive,
     .address = "the registry entry's download address",
     .folder = &AppPaths::asr_models_dir,
     .file_name = {},  // the package <entry's folder name>.tar.bz2, unpacked into models/asr
     .user_agent = kUserAgent,
     .checks = "a whole 2xx body",
     .archive = true,
     .size_limit = 8 * kGiB,
     .failure = kSpeechModelTexts},
    {.kind = ArtefactKind::OfflineModel,
     .address = "the catalogue entry's address, else the vendor's download base + /models/ + its name",
     .folder = &AppPaths::asr_models_dir,
     .file_name = {},  // <model id>.data
     .user_agent = kUserAgent,
     .checks = "the catalogue's size, when it gives one",
     .size_limit = 8 * kGiB,
     .failure = kFileTexts},
    {.kind = ArtefactKind::OfflineVadModel,
     .address = "the code-hosting base of the vendor endpoints (models/catalogue.hpp) + the fixed path",
     .url_path = kOfflineVadUrlPath,
     .folder = &AppPaths::asr_models_dir,
     .file_name = kOfflineVadFileName,
     .user_agent = kUserAgent,
     .checks = "a whole 2xx body that parses as an ONNX model",
     .format_check = true,
     .size_limit = 64 * kMiB,
     .failure = kFileTexts},
    {.kind = ArtefactKind::VadModel,
     .address = "the speech engine project's release downloads: the host + the fixed path",
     .default_host = kDefaultVadHost,
     .url_path = kVadModelUrlPath,
     .folder = &AppPaths::vad_models_dir,
     .file_name = "ten_vad.onnx",
     .user_agent = kPublicUserAgent,
     .checks = "a whole 2xx body that parses as an ONNX model",
     .format_check = true,
     .missing_only = true,
     .size_limit = 64 * kMiB,
     .failure = {.bad_url = "Failed to download VAD model: {error}",
                 .no_answer = "Failed to download VAD model: {error}",
                 .status = "Failed to download VAD model: {error}",
                 .cut_short = "Failed to read VAD model response: {error}",
                 .body = "Failed to read VAD model response: {error}",
                 .io = "Failed to download VAD model: {error}",
                 .rename = "Failed to download VAD model: {error}",
                 .cancelled = "Failed to download VAD model: {error}",
                 .io_as_error = true}},
    {.kind = ArtefactKind::TurnDetector,
     .address = "the model hub + the fixed folder + each file's name",
     .default_host = kDefaultTurnModelHub,
     .url_path = kTurnModelUrlPath,
     .place = "the profile folder's .voice-kelvra/namo_turn_detector (recognizers::turn_detector_dir)",
     .files = kTurnDetectorFiles,
     .checks = "a whole 2xx body: the model parses as an ONNX model, the tokenizer files as JSON",
     .format_check = true,
     .size_limit = 2 * kGiB,
     .failure = {.bad_url = "Failed to download {label}: {error}",
                 .no_answer = "Failed to download {label}: {error}",
                 .status = "Failed to download {label}: {error}",
                 .cut_short = "Failed to download {label}: {error}",
                 .body = "Failed to download {label}: {error}",
                 .io = "Failed to download {label}: {error}",
                 .rename = "Failed to download {label}: {error}",
                 .cancelled = "Failed to download {label}: {error}",
                 .io_as_error = true}},
    {.kind = ArtefactKind::DiarizationModel,
     .address = "the repository setting (scheme, host, owner, repository) + /resolve/main/ + the file name; "
                "none is set by default, and an empty one is refused",
     .folder = &AppPaths::diarization_models_dir,
     .file_name = kDiarizationModelFileName,
     .user_agent = kPublicUserAgent,
     .checks = "the setting's SHA-256, when it has one, and the body parses as an ONNX model",
     .format_check = true,
     .size_limit = 2 * kGiB,
     .failure = kProvisioningTexts("Failed to download model: {error}")},
    {.kind = ArtefactKind::OnnxRuntime,
     .address = "the release host setting + /microsoft/onnxruntime/releases/download/v1.22.0/ + the package name",
     .place = "beside the program when its folder takes a file, else the data root: the package, unpacked there "
              "into ort_extract_temp, leaves only its library",
     .file_name = kOnnxRuntimeArchiveName,
     .user_agent = kPublicUserAgent,
     .checks = "the package's SHA-256 when the caller names one; always the pinned SHA-256 of the library in it",
     .archive = true,
     .size_limit = 1 * kGiB,
     .failure = kProvisioningTexts("Failed to download ONNX Runtime: {error}")},
    {.kind = ArtefactKind::LanguageModelFile,
     .address = "the language-model catalogue entry's download address",
     .folder = &AppPaths::llm_models_dir,
     .file_name = {},  // the catalogue entry's file name
     .user_agent = kUserAgent,
     .checks = "the catalogue's SHA-256 when it gives one, its rounded size as a bound, and the GGUF magic",
     .format_check = true,
     .size_limit = 32 * kGiB,
     .failure = kFileTexts},
};
#pragma GCC diagnostic pop
// artefact() looks a row up by its kind's number; every row bounds its body.
constexpr bool rows_in_kind_order_and_bounded() {
  // Row i must carry the kind numbered i: VadModel is number 4, so it has to be the fifth row.
  // Without this test, two swapped rows would still compile and each would be fetched with the
  // other's settings.
  for (std::size_t i = 0; i < std::size(kArtefacts); ++i) {
    if (static_cast<std::size_t>(kArtefacts[i].kind) != i) return false;
  }
  // A row that leaves out size_limit has the default of zero and stops the build here, as does one
  // that asks for more than the download engine's own default limit.
  for (const Artefact& row : kArtefacts) {
    if (row.size_limit == 0 || row.size_limit > download::kDefaultSizeLimit) return false;
  }
  // LanguageModelFile is the last kind, number 8, so nine rows are required. A kind added after it
  // must take its place in this line; otherwise a missing row for the new kind would go unnoticed
  // and artefact() would index past the end.
  return std::size(kArtefacts) == static_cast<std::size_t>(ArtefactKind::LanguageModelFile) + 1;
}
static_assert(rows_in_kind_order_and_bounded(), "one row per kind, in the order of ArtefactKind, each with its size bound");

// The failure in the row's words.
FetchFailure failure_of(const Artefact& row, const ArtefactFetch& fetch, const download::Error& e) {
  const FailureTexts& t = row.failure;
  // This comes before the wording because the system's error is to be passed on as it is, without
  // the row's text. An I/O failure that carries no such error goes on to the io pattern like the
  // others.
  if (t.io_as_error && e.kind == download::ErrorKind::Io && e.io) return {e.kind, core::AppError::io(*e.io)};
  // Body errors are of several sorts, and the byte counts tell them apart. With 1000 bytes
  // announced and 400 received the body is cut short; with 1000 of 1000, or with no announced
  // length, the row's body text is used.
  const bool cut_short = e.kind == download::ErrorKind::Body && e.announced && e.received != *e.announced;
  // The pattern stays empty for a kind that the switch does not name, and the error text would
  // then be empty too. A new ErrorKind therefore needs a case here and a text in FailureTexts.
  std::string_view pattern;
  switch (e.kind) {
    case download::ErrorKind::BadUrl: pattern = t.bad_url; break;
    case download::ErrorKind::Send: pattern = t.no_answer; break;
    case download::ErrorKind::HttpStatus: pattern = t.status; break;
    case download::ErrorKind::Body: pattern = cut_short ? t.cut_short : t.body; break;
    case download::ErrorKind::Io: pattern = t.io; break;
    case download::ErrorKind::Cancelled: pattern = t.cancelled; break;
    case download::ErrorKind::Rename: pattern = t.rename; break;
  }
  // The pattern is known only at run time, so fmt cannot check it while compiling: a misspelt
  // placeholder in a row throws when that failure is first worded. Every pattern gets all five
  // arguments and uses those it names. The speech models' cut_short text with 400 and 1000 reads
  // "only 400/1000 bytes received".
  std::string text = fmt::format(fmt::runtime(pattern), fmt::arg("error", e.display()), fmt::arg("url", fetch.url),
                                 fmt::arg("label", fetch.label), fmt::arg("received", e.received),
                                 fmt::arg("announced", e.announced.value_or(0)));
  return {e.kind, core::AppError::other(std::move(text))};
}

}  // namespace

std::span<const Artefact> artefacts() { return kArtefacts; }

// Indexes without a range check, so the kind must be a declared enumerator; the assertion on the
// table guarantees that the row found is the one for that kind.
const Artefact& artefact(ArtefactKind kind) { return kArtefacts[static_cast<std::size_t>(kind)]; }

std::string artefact_url(ArtefactKind kind, std::string_view host, std::string_view file) {
  const Artefact& row = artefact(kind);
  // The parts are joined as they are, so a host must not end in a slash when url_path starts with
  // one. A row without a default_host, such as OfflineVadModel, needs a host from the caller, or
  // the result is a bare path.
  return std::string(host.empty() ? row.default_host : host) + std::string(row.url_path) + std::string(file);
}

fs::path artefact_path(ArtefactKind kind, std::string_view file) {
  const Artefact& row = artefact(kind);
  // The turn detector and the ONNX Runtime rows have no folder; their callers work out the place
  // themselves, and an empty path tells them so.
  if (row.folder == nullptr) return {};
  // The folder is a pointer to a member of AppPaths, so the row names a directory and its value is
  // read at the time of the call. A name given by the caller wins over the row's own file name.
  return paths::app_paths().*row.folder / std::string(file.empty() ? row.file_name : file);
}

std::expected<bool, FetchFailure> fetch_artefact(ArtefactKind kind, const ArtefactFetch& fetch) {
  const Artefact& row = artefact(kind);
  download::Request request;
  request.url = fetch.url;
  request.target = fetch.target;
  request.user_agent = std::string(row.user_agent);
  request.expected_size = fetch.expected_size;
  request.sha256 = fetch.sha256;
  // The caller's digest takes precedence, and the row's pinned one fills in only when the fetch
  // brings none. With neither, the request carries no digest.
  if (!request.sha256 && !row.sha256.empty()) request.sha256 = std::string(row.sha256);
  // A fetch can lower the row's limit but not raise it: on a 64 MiB row, a fetch limit of 10 MiB
  // gives 10 and one of 100 MiB gives 64. Without a fetch limit both sides are equal.
  request.size_limit = std::min(row.size_limit, fetch.size_limit.value_or(row.size_limit));
  if (row.format_check) {
    // The check receives the path of the downloaded body, while the format is told by the
    // extension of the final name, so the target is captured as well. It is captured by copy,
    // which keeps the check independent of the fetch object.
    request.check = [name = fetch.target](const fs::path& body) { return format_error(body, name); };
  }
  request.on_progress = fetch.on_progress;
  request.connect_timeout_seconds = fetch.connect_timeout_seconds;
  request.stall_timeout_seconds = fetch.stall_timeout_seconds;
  request.should_stop = fetch.should_stop;
  request.rename_attempts = row.rename_attempts;
  request.rename_wait = fetch.rename_wait;
  request.on_rename_failed = fetch.on_rename_failed;

  bool fetched = true;
  // fetch_if_missing reports whether it fetched anything, so its answer replaces the flag. A
  // success of fetch_file means that a file was fetched, and the flag keeps its initial true.
  if (row.missing_only) {
    auto got = download::fetch_if_missing(request);
    if (!got) return std::unexpected(failure_of(row, fetch, got.error()));
    fetched = *got;
  } else if (auto got = download::fetch_file(request); !got) {
    return std::unexpected(failure_of(row, fetch, got.error()));
  }
  // Unpacking follows only a real download. Were a row both missing_only and an archive, a package
  // already in place would not be unpacked again.
  if (fetched && row.archive) {
    // The caller of an archive row must set install. Calling an empty std::function would throw,
    // so its absence is turned into an ordinary failure.
    if (!fetch.install) {
      return std::unexpected(
          FetchFailure{std::nullopt, core::AppError::other(fetch.label + ": an archive needs an install step")});
    }
    // The install step's error is moved on unchanged; the row's patterns word download failures
    // only.
    if (auto installed = fetch.install(fetch.target); !installed) {
      return std::unexpected(FetchFailure{std::nullopt, std::move(installed.error())});
    }
  }
  return fetched;
}

}  // namespace kelvra::models
