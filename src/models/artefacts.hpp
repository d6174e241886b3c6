#pragma once
// Every file the program downloads and installs has one row here: where it comes from, where
// it goes, what it is checked against, whether it is an archive, and how a failed fetch reads.
// fetch_artefact is the one way a row is fetched and put in place: the download engine
// (download/download.hpp) brings the file into a temporary file beside its target and checks
// it before it replaces anything; an archive row's install step then unpacks it. What a
// caller does around a fetch (its progress events, whether a file already there will do, what
// it does with the file) stays with the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "download/download.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::models {

enum class ArtefactKind : std::uint8_t {
  SpeechModel,         // a speech model of one file
  SpeechModelArchive,  // a speech model packed as an archive
  OfflineModel,        // the offline counterpart of a model
  OfflineVadModel,     // the offline recogniser's voice-activity model
  VadModel,            // the live modes' voice-activity model
  TurnDetector,        // the end-of-turn classifier's files
  DiarizationModel,    // the speaker diarization model
  OnnxRuntime,         // the ONNX Runtime package, whose library the diarizer and the turn detector run on
  LanguageModelFile,   // a local language model's file
};

// The user agent the vendor's services are asked with.
inline constexpr std::string_view kUserAgent = "TolvaVoiceKelvra/1.0 (Macintosh; Intel Mac OS X)";
inline constexpr std::string_view kDownloadCancelled = "Download cancelled";
inline constexpr std::string_view kRenameFailed =
    "Failed to finalize model download after multiple attempts. Is the file open in another app?";
inline constexpr int kRenameAttempts = 5;
// The user agent of the downloads from public hosts.
inline constexpr std::string_view kPublicUserAgent = "VoiceKelvra/1.0";
// The live modes' voice-activity model: where the speech engine project publishes it.
inline constexpr std::string_view kDefaultVadHost = "https://github.com";
inline constexpr std::string_view kVadModelUrlPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/ten-vad.onnx";
// The end-of-turn classifier's files on the model hub (tests use their own loopback server).
inline constexpr std::string_view kDefaultTurnModelHub = "https://huggingface.co";
inline constexpr std::string_view kTurnModelUrlPath = "/videosdk-live/Namo-Turn-Detector-v1-English/resolve/main/";
// The diarizer's model file, in models/diarization.
inline constexpr std::string_view kDiarizationModelFileName = "diar_streaming_sortformer_4spk-v2.1.onnx";
// The runtime's release package for this system, as its release host publishes it.
inline constexpr std::string_view kOnnxRuntimeArchiveName = "onnxruntime-linux-x64-1.22.0.tgz";
// The offline voice-activity model's file, and where the public code-hosting service keeps it
// (after VendorEndpoints::code_hosting_base).
inline constexpr std::string_view kOfflineVadFileName = "silero_vad.onnx";
inline constexpr std::string_view kOfflineVadUrlPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";

// How a row words a failed fetch, by what failed. Each text is a pattern: {error} is the
// download engine's own text (download::Error::display()), {url} the address, {label} the
// fetch's label, {received} and {announced} the byte counts of a body cut short of the length
// its answer announced.
struct FailureTexts {
  std::string_view bad_url;    // not https (nor http to the loopback host)
  std::string_view no_answer;  // no answer: connection, TLS, time-out
  std::string_view status;     // an answer outside 2xx
  std::string_view cut_short;  // a body shorter than the length its answer announced
  std::string_view body;       // any other broken body, or one of the wrong size or SHA-256
  std::string_view io;         // the temporary file could not be written
  std::string_view rename;     // the checked file could not be renamed into place
  std::string_view cancelled;
  // An I/O failure that carries the system's error reads as that error (core::AppError::io).
  bool io_as_error = false;
};

struct Artefact {
  ArtefactKind kind;
  // How its address is formed. A fixed address is default_host + url_path (a caller may name
  // another host: the tests' own servers), a folder of a row of several files followed by the
  // file's name; otherwise each fetch brings its address (from a catalogue or a setting).
  std::string_view address;
  std::string_view default_host;
  std::string_view url_path;
  // Where it goes: the data folder of AppPaths it lies in, else (nullptr) the place described.
  std::filesystem::path paths::AppPaths::*folder;
  std::string_view place;
  // Its file name there; empty when each fetch names its own.
  std::string_view file_name;
  // A row of several files: their names, fetched in this order.
  std::span<const std::string_view> files;
  std::string_view user_agent;  // empty: none is sent
  // What it is checked against besides a whole 2xx body: the pinned SHA-256 when the row has
  // one (a fetch may bring its own figure, and the size, from its catalogue).
  std::string_view checks;
  std::string_view sha256;
  // The file's format is checked before it is put in place, by its name's extension (an
  // .onnx model parses, a .gguf file starts with its magic, a .json text parses): the rows
  // whose files come without a size or digest to check.
  bool format_check = false;
  // An archive is unpacked by the fetch's install step once it is checked.
  bool archive = false;
  // The file is fetched only when it is still missing once this caller's turn comes (two
  // callers that find it missing together: the second uses the first's).
  bool missing_only = false;
  int rename_attempts = 1;
  // The most its body may hold when the fetch knows no exact size, well above the largest file
  // the row has ever had (a fetch's own bound, when smaller, wins).
  std::uint64_t size_limit = 0;
  FailureTexts failure;
};

// The table, one row per kind in the order of ArtefactKind.
std::span<const Artefact> artefacts();
const Artefact& artefact(ArtefactKind kind);

// A fixed-address row's address on a host (empty: the row's default), followed by `file` for
// a row of several files.
std::string artefact_url(ArtefactKind kind, std::string_view host = {}, std::string_view file = {});
// A row's file in its data folder: the folder joined with the row's file name, else `file`;
// empty for a row that lies outside the data folder.
std::filesystem::path artefact_path(ArtefactKind kind, std::string_view file = {});

// One fetch of a row.
struct ArtefactFetch {
  std::string url;
  std::filesystem::path target;  // where the checked file lands (an archive: the package)
  std::string label;             // {label} in the row's failure texts
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> sha256;  // nothing: the row's pinned figure, if it has one
  // The most the body may hold when no exact size is known (a catalogue's rounded one);
  // nothing: the download engine's limit.
  std::optional<std::uint64_t> size_limit;
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;
  std::chrono::milliseconds rename_wait{500};
  std::function<void(int attempt)> on_rename_failed;
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  std::function<bool()> should_stop;
  // An archive row's install step: unpacks the checked package and puts what it holds in place.
  std::function<core::Result<void>(const std::filesystem::path& package)> install;
};

struct FetchFailure {
  std::optional<download::ErrorKind> kind;  // nothing: the install step failed
  core::AppError error;                     // in the row's words (display() is the text)
};

// Fetches, checks and installs the row's file as described above. True once fetched; false
// when a missing-only row's file was there.
std::expected<bool, FetchFailure> fetch_artefact(ArtefactKind kind, const ArtefactFetch& fetch);

}  // namespace kelvra::models
