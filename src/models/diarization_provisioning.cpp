/*
 * Turns an absent model or runtime library into one that is in place by filling an ArtefactFetch,
 * attaching a Reporter for progress and handing both to fetch_artefact; the runtime's fetch also
 * carries an install callback that unpacks the archive. ensure_onnx_runtime and
 * ensure_diarization_model do that work and return core errors, which provision_diarization and
 * install_diarization_model_file turn into text. Those two make the runtime ready before they
 * touch the model, and the install path depends on it because its default check opens a session.
 * Files copied here are first written under a temporary name in the destination folder, then
 * renamed. Between calls, state lives on disk and in the initialised runtime, while progress
 * belongs to a Reporter local to one call.
 */
#include "core/error.hpp"
#include "models/diarization_provisioning.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "diarization/diarizer.hpp"
#include "diarization/sortformer.hpp"
#include "download/archive.hpp"
#include "download/download.hpp"
#include "json/writer.hpp"
#include "paths/app_paths.hpp"
#include "platform/shared_library.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;
using onnx_runtime::init_onnx_runtime_among;
using onnx_runtime::kOnnxRuntimeVersion;
using onnx_runtime::onnx_runtime_library_name;
using onnx_runtime::onnx_runtime_library_sha256;
using onnx_runtime::RuntimeCandidate;
using onnx_runtime::trusted_runtime_copy;

namespace {

constexpr std::string_view kModelLabel = "Speaker Recognition Model";
constexpr std::string_view kRuntimeLabel = "ONNX Runtime";

void system_log(core::EventSink& app, std::string_view text) {
  // The pages may be gone; provisioning goes on regardless.
  (void)app.emit_all(events::kSystemLog, core::json_string(text));
}

// The progress callback of one download. It holds a reference and string views, so the sink and
// the texts must outlive it; the views given below are to constants and literals.
struct Reporter {
  core::EventSink& app;
  std::string_view file;
  std::string_view status;
  std::string_view text_prefix;  // "Diarization model: " or "ONNX Runtime: "
  // Set for the model and not for the runtime: it adds a log line for each percentage that is
  // reported to the pages.
  bool log_steps = false;
  ProgressSteps steps;

  void operator()(std::uint64_t received, std::optional<std::uint64_t> total) {
    // Without a total there is no percentage to work out, so such a download shows no steps at
    // all.
    if (!total) return;
    auto pct = steps.update(received, *total);
    if (!pct) return;
    system_log(app, std::string(text_prefix) + std::to_string(*pct) + "%");
    (void)app.emit_all(events::kDiarizationDownloadProgress,
                       diarization_progress_payload(received, file, static_cast<double>(*pct), status, *total));
    if (log_steps) core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Download: {}%", *pct);
  }
};

// Fills what both downloads have in common. The caller still sets sha256 and on_progress, and for
// the runtime the install step.
ArtefactFetch make_fetch(std::string url, fs::path target, std::string_view label, const ProvisioningSources& sources) {
  ArtefactFetch f;
  f.url = std::move(url);
  f.target = std::move(target);
  f.label = std::string(label);
  f.connect_timeout_seconds = sources.connect_timeout_seconds;
  f.stall_timeout_seconds = sources.stall_timeout_seconds;
  return f;
}

// Asks whether something exists at the path, without opening it. The error_code overload does not
// throw, and a lookup that fails counts as absent.
bool readable(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// remove_all takes a single file as well as a whole folder, so this serves the archive, the
// partial copies and the extract folder. Errors are dropped so that cleaning up cannot replace the
// result of the real work.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The folder a fetched runtime goes to: the program's when it takes a file, else the data root.
fs::path install_folder(const RuntimeLayout& layout) {
  // An unknown program folder leaves the data root, which may be empty too; ensure_onnx_runtime
  // tests the returned path for that.
  if (layout.exe_dir.empty()) return layout.data_root;
  const fs::path probe = layout.exe_dir / kWriteTestFile;
  // The stream lives in its own block so that it is closed before the probe file is removed;
  // Windows does not normally delete a file that is still open.
  bool ok = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "test";
    ok = static_cast<bool>(out);
  }
  if (!ok) {
    core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Exe directory not writable, using AppData root instead");
    return layout.data_root;
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return layout.exe_dir;
}

// A data-folder copy (verify) is loaded only with the pinned figure.
core::Result<fs::path> initialise(const RuntimeLayout& layout, const fs::path& library, bool verify) {
  // The list holds this one candidate, so success can only mean this library, and its path is the
  // right one to return.
  auto ok = layout.init({onnx_runtime::RuntimeCandidate{library, verify}});
  if (!ok) return core::fail(std::move(ok.error()));
  return library;
}

}  // namespace

// The library's figure is filled in from the start because the install step compares against it
// every time; the figures of the two downloads stay unset until a caller gives them.
ProvisioningSources::ProvisioningSources()
    : library_sha256(std::string(onnx_runtime::onnx_runtime_library_sha256())) {}

namespace {
// The paths appended later begin with "/", so slashes at the end of a setting would be doubled. A
// text of nothing but slashes becomes empty and is then treated as not set.
std::string_view without_trailing_slash(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}
}  // namespace

// kOnnxRuntimeReleasePath ends in "v", so the version follows it directly: version 1.2.3 would
// give ".../download/v1.2.3/" and then the archive name. The empty result for an empty host is
// what ensure_onnx_runtime later refuses.
std::string onnx_runtime_release_url(std::string_view host) {
  host = without_trailing_slash(host);
  if (host.empty()) return {};
  return std::string(host) + std::string(kOnnxRuntimeReleasePath) + std::string(onnx_runtime::kOnnxRuntimeVersion) +
         "/" + std::string(kOnnxRuntimeArchiveName);
}

std::string diarization_model_url(std::string_view repository) {
  repository = without_trailing_slash(repository);
  if (repository.empty()) return {};
  return std::string(repository) + std::string(kDiarizationModelRepositoryPath) + std::string(kDiarizationModelFileName);
}

// Sets the addresses only. The library's figure comes from the constructor, and the optional
// figures of the model and the package remain unset.
ProvisioningSources provisioning_sources(std::string_view runtime_host, std::string_view model_repository) {
  ProvisioningSources s;
  s.runtime_url = onnx_runtime_release_url(runtime_host);
  s.model_url = diarization_model_url(model_repository);
  return s;
}

RuntimeLayout program_layout() {
  RuntimeLayout l;
  l.exe_dir = platform::executable_dir();
  l.data_root = paths::app_data_dir();
  l.init = [](const std::vector<onnx_runtime::RuntimeCandidate>& c) { return onnx_runtime::init_onnx_runtime_among(c); };
  return l;
}

// With a total of 200, 10 bytes are 5% and give nothing, 12 bytes are 6% and are reported, and the
// next report comes at 12%. A download that passes through every whole percentage is last reported
// at 96%, which is why ensure_diarization_model sends a closing 100% event of its own.
std::optional<std::uint32_t> ProgressSteps::update(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  const float pct = static_cast<float>(received) / static_cast<float>(total) * 100.0F;
  std::uint32_t whole = 0;
  // Converting a float that is out of range to an integer is undefined, so both ends are handled
  // before the cast. The negated test would also send a NaN to 0. The 32-bit maximum rounds up to
  // 4294967296 as a float, so whatever falls below it fits.
  if (!(pct > 0.0F)) {
    whole = 0;
  } else if (pct >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
    whole = std::numeric_limits<std::uint32_t>::max();
  } else {
    whole = static_cast<std::uint32_t>(pct);
  }
  // The first test must come before the subtraction, which is unsigned: with last_ at 12 and whole
  // at 0, the difference would wrap to a huge number and be reported as a step.
  if (whole <= last_ || whole - last_ <= 5) return std::nullopt;
  last_ = whole;
  return whole;
}

std::string diarization_progress_payload(std::uint64_t downloaded, std::string_view file, double percentage,
                             std::string_view status, std::uint64_t total) {
  // The keys come out in the order of these calls, so a new key belongs at its alphabetical place.
  json::Writer w(json::Style::compact);
  auto obj = w.begin_object();
  w.key(obj, "downloaded");
  w.unsigned_int(downloaded);
  w.key(obj, "file");
  w.string(file);
  w.key(obj, "percentage");
  w.f64(percentage);
  w.key(obj, "status");
  w.string(status);
  w.key(obj, "total");
  w.unsigned_int(total);
  w.end_object(obj);
  return w.take();
}

// A folder that cannot be opened gives no result. In the recursion this means that an unreadable
// subfolder is passed over and the search goes on with its siblings.
std::optional<fs::path> find_library_in_dir(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // The dot keeps longer names out: for "libx.so", the file "libx.so.1" matches and "libx.so_old"
  // does not.
  const std::string prefix = std::string(name) + ".";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& p = it->path();
    // A separate error code, so that one entry that cannot be examined is skipped without
    // disturbing ec, which belongs to the walk itself.
    std::error_code entry_ec;
    // symlink_status looks at the link itself, so a link to a folder is not taken for a folder
    // here. The is_regular_file test below does follow links, so a link to a library file is
    // accepted.
    const auto link_status = fs::symlink_status(p, entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(link_status)) {
      if (auto hit = find_library_in_dir(p, name)) return hit;
      continue;
    }
    // A link to a folder is not followed: a cycle of links cannot recurse.
    if (!fs::is_regular_file(p, entry_ec)) continue;
    const std::string file = p.filename().string();
    if (file == name || file.starts_with(prefix)) return p;
  }
  return std::nullopt;
}

core::Result<fs::path> ensure_diarization_model(core::EventSink& app, const fs::path& model_path,
                                                const ProvisioningSources& sources) {
  // A model that is already there ends the call without any event or log line.
  if (readable(model_path)) return model_path;
  if (sources.model_url.empty()) {
    return core::fail(core::AppError::other("Diarization model download address is not set"));
  }
  system_log(app, "Downloading diarization model to " + model_path.string() + "...");
  core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Downloading model...");
  auto fetch = make_fetch(sources.model_url, model_path, kModelLabel, sources);
  fetch.sha256 = sources.model_sha256;
  Reporter reporter{app, kModelLabel, "Downloading Speaker Recognition Model...", "Diarization model: ", true, {}};
  // std::ref makes the fetch use this very Reporter, with its single record of the last
  // percentage, instead of a copy. The local stays alive because fetch_artefact blocks until the
  // download is over.
  fetch.on_progress = std::ref(reporter);
  auto fetched = fetch_artefact(ArtefactKind::DiarizationModel, fetch);
  if (!fetched) return core::fail(std::move(fetched.error().error));
  (void)app.emit_all(events::kDiarizationDownloadProgress,
                     diarization_progress_payload(100, kModelLabel, 100.0, "complete", 100));
  system_log(app, "Diarization model download complete.");
  core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Download complete");
  return model_path;
}

core::Result<fs::path> ensure_onnx_runtime(core::EventSink& app, const fs::path& models_folder,
                                           const ProvisioningSources& sources, const RuntimeLayout& layout) {
  const std::string lib_name(onnx_runtime::onnx_runtime_library_name());
  // 1. Beside the program, where the build and an installation put it.
  if (!layout.exe_dir.empty()) {
    // The second place follows the layout of a macOS application bundle, where Contents/Frameworks
    // lies next to Contents/MacOS.
    for (const fs::path& p : {layout.exe_dir / lib_name, layout.exe_dir.parent_path() / "Frameworks" / lib_name}) {
      // The first file found decides: if it fails to initialise, that error is returned and
      // neither the next place nor a download is tried.
      if (readable(p)) return initialise(layout, p, false);
    }
  }
  // 2. A copy fetched earlier, in the data folder: used only with the pinned figure.
  for (const fs::path& dir : {layout.data_root, models_folder}) {
    // An empty folder joined with the library name would be a relative path, looked up in whatever
    // the working directory happens to be.
    if (dir.empty()) continue;
    const fs::path p = dir / lib_name;
    if (!readable(p)) continue;
    if (!onnx_runtime::trusted_runtime_copy(p)) continue;  // replaced by the download below
    core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] ONNX Runtime already exists at {}", p.string());
    return initialise(layout, p, true);
  }
  // 3. The pinned package.
  if (sources.runtime_url.empty()) return core::fail(core::AppError::other("ONNX Runtime download address is not set"));
  system_log(app, "Downloading ONNX Runtime " + std::string(onnx_runtime::kOnnxRuntimeVersion) + "...");
  core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Downloading ONNX Runtime from {}", sources.runtime_url);
  // 4. Beside the program when its folder takes a file, else in the data root.
  const fs::path install = install_folder(layout);
  // Reached when the program's folder is unknown or takes no file and the data root is empty as
  // well.
  if (install.empty()) return core::fail(core::AppError::other("No folder to install ONNX Runtime in"));
  // 5, 6. The archive, checked against its pinned figure before it is renamed into place.
  auto fetch = make_fetch(sources.runtime_url, install / artefact(ArtefactKind::OnnxRuntime).file_name, kRuntimeLabel,
                          sources);
  // This figure is optional. The library inside the package is compared with library_sha256 in the
  // install step whether or not it is given.
  fetch.sha256 = sources.runtime_sha256;
  Reporter reporter{app, kRuntimeLabel, "Downloading ONNX Runtime...", "ONNX Runtime: ", false, {}};
  fetch.on_progress = std::ref(reporter);
  const fs::path destination = install / lib_name;
  // Captures by reference, which holds because fetch_artefact runs the step while this function's
  // locals are still alive.
  fetch.install = [&](const fs::path& archive) -> core::Result<void> {
    // 7. Unpacked into a fresh folder; members that would leave it are refused.
    system_log(app, "Extracting ONNX Runtime...");
    const fs::path extract = install / kExtractFolder;
    // Leftovers of a run that stopped partway must go first, or find_library_in_dir could return
    // an old library from them.
    remove_quietly(extract);
    std::error_code ec;
    fs::create_directories(extract, ec);
    if (ec) return core::fail(core::AppError::io(core::IoError::from_error_code(ec)));
    if (auto ok = download::extract_archive(archive, extract); !ok) return core::fail(std::move(ok.error()));
    // 8, 9. The library in it, checked against its own pinned figure.
    core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Moving dylib to {}", destination.string());
    // The match may carry a version suffix or be a link; the copy below gives it the plain name
    // under which the next start looks for it.
    auto found = find_library_in_dir(extract, lib_name);
    if (!found) return core::fail(core::AppError::other("Could not find " + lib_name + " in extracted archive"));
    auto sum = download::sha256_file(*found);
    if (!sum) return core::fail(core::AppError::io(std::move(sum.error())));
    // A plain text comparison, so library_sha256 has to use the same letter case as the text that
    // sha256_file returns.
    if (*sum != sources.library_sha256) {
      return core::fail(core::AppError::other("ONNX Runtime library in the archive has SHA-256 " + *sum +
                                              ", expected " + sources.library_sha256));
    }
    // 10. Copied beside the destination and renamed over it, so a half copy is never loaded.
    core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Found library at {}, copying to final destination {}",
                   found->string(), destination.string());
    // Kept in the destination's folder because a rename cannot cross file systems.
    const fs::path partial = install / (lib_name + ".copying");
    fs::copy_file(*found, partial, fs::copy_options::overwrite_existing, ec);
    // Each step runs only if the one before left ec clear, so the single test after the rename
    // covers all three. The permissions are set before the rename, as 0744, so the library already
    // has them when it appears under its final name.
    if (!ec) fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                                          fs::perms::group_read | fs::perms::others_read, ec);
    if (!ec) fs::rename(partial, destination, ec);
    if (ec) {
      remove_quietly(partial);
      return core::fail(core::AppError::other("Failed to copy library from archive: " + ec.message()));
    }
    // 11.
    remove_quietly(archive);
    remove_quietly(extract);
    return {};
  };
  auto fetched = fetch_artefact(ArtefactKind::OnnxRuntime, fetch);
  if (!fetched) return core::fail(std::move(fetched.error().error));
  // 12.
  system_log(app, "ONNX Runtime ready.");
  core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] ONNX Runtime extracted to {}", destination.string());
  // Follows the same rule as the lookups above: a library installed beside the program is
  // initialised without the check, one in the data root with it.
  return initialise(layout, destination, install != layout.exe_dir);
}

// Stops at the first failure, so no model download begins when the runtime cannot be made ready.
// The prefix of the error tells which half failed.
core::TextResult<> provision_diarization(core::EventSink& app, const ProvisioningSources& sources,
                                                       const RuntimeLayout& layout) {
  const fs::path model_path = artefact_path(ArtefactKind::DiarizationModel);
  // The model's folder is also passed on as the second place to look for an earlier copy of the
  // runtime.
  const fs::path folder = model_path.parent_path();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  if (auto rt = ensure_onnx_runtime(app, folder, sources, layout); !rt) {
    return std::unexpected("ONNX Runtime download failed: " + rt.error().display());
  }
  if (auto m = ensure_diarization_model(app, model_path, sources); !m) {
    return std::unexpected("Diarization model download failed: " + m.error().display());
  }
  return {};
}

namespace {

// The names of `wanted` that `have` lacks, joined by ", ".
std::string lacking(const std::vector<std::string>& have, std::initializer_list<std::string_view> wanted) {
  // Keeps the order of `wanted`: with "a" present and "a", "b", "c" wanted, the result is "b, c".
  // An empty result means that nothing is missing.
  std::string out;
  for (std::string_view name : wanted) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Whether the session takes the inputs and gives the outputs that the diarizer runs it with:
// another model (a voice-activity model, say) opens as well, and would fail on every block.
core::TextResult<> check_speaker_model_names(onnx_runtime::Session& session, const fs::path& file) {
  auto inputs = session.input_names();
  if (!inputs) return std::unexpected("The file " + file.string() + " could not be read: " + inputs.error().display());
  auto outputs = session.output_names();
  if (!outputs) return std::unexpected("The file " + file.string() + " could not be read: " + outputs.error().display());
  namespace d = diarization;
  // Only missing names count; a model with further inputs or outputs passes.
  const std::string no_inputs = lacking(*inputs, {d::kInputChunk, d::kInputChunkLengths, d::kInputSpkcache,
                                                  d::kInputSpkcacheLengths, d::kInputFifo, d::kInputFifoLengths});
  const std::string no_outputs = lacking(*outputs, {d::kOutputPreds, d::kOutputEmbeddings});
  if (no_inputs.empty() && no_outputs.empty()) return {};
  std::string what;
  if (!no_inputs.empty()) what = "it has no input " + no_inputs;
  // Joins onto the inputs' text if there is one: "it has no input x and no output y", or just "it
  // has no output y" when the inputs are complete.
  if (!no_outputs.empty()) what += (what.empty() ? "it has no output " : " and no output ") + no_outputs;
  return std::unexpected("The file " + file.string() + " is not a speaker model (" + what + ")");
}

}  // namespace

core::TextResult<> check_diarization_model_file(const fs::path& file) {
  // Needs an initialised runtime, so callers run ensure_onnx_runtime first, as
  // install_diarization_model_file does.
  auto opened = onnx_runtime::create_session(file, {});
  if (opened) return check_speaker_model_names(**opened, file);
  const std::string cause = opened.error().display();
  // The file is examined for damage only after the runtime has refused it, to choose between the
  // two messages; both keep the runtime's own text as the cause.
  if (auto damage = diarization::model_file_damage(file)) {
    return std::unexpected("The file " + file.string() + " is damaged (" + *damage + "): " + cause);
  }
  return std::unexpected("The file " + file.string() + " is a whole model that this ONNX Runtime refuses: " + cause);
}

core::TextResult<> remove_diarization_model_file(const fs::path& model_path) {
  const fs::path target = model_path.empty() ? artefact_path(ArtefactKind::DiarizationModel) : model_path;
  std::error_code ec;
  // For a file that is not there, remove returns false and leaves ec clear, so the call succeeds
  // and no removal is logged.
  const bool removed = fs::remove(target, ec);
  if (ec) return std::unexpected("Failed to remove the speaker model: " + ec.message());
  if (removed) core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Model removed from {}", target.string());
  return {};
}

core::TextResult<fs::path> install_diarization_model_file(core::EventSink& app, const fs::path& chosen,
                                                                    const ProvisioningSources& sources,
                                                                    const RuntimeLayout& layout,
                                                                    const ModelFileCheck& check,
                                                                    const fs::path& model_path) {
  const fs::path target = model_path.empty() ? artefact_path(ArtefactKind::DiarizationModel) : model_path;
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to install the diarization model: " + ec.message());
  // The runtime first: without it the file cannot be checked.
  if (auto rt = ensure_onnx_runtime(app, folder, sources, layout); !rt) {
    return std::unexpected("ONNX Runtime download failed: " + rt.error().display());
  }
  // Checks the chosen file where it lies, before anything is written, so a refused file leaves the
  // installed model as it was.
  if (auto checked = check(chosen); !checked) return std::unexpected(std::move(checked.error()));
  // True when the user picks the installed file itself, even through a link or another spelling of
  // its path; there is nothing to copy then, and no message is sent.
  if (fs::equivalent(chosen, target, ec)) return target;
  // On a first installation the target does not exist and the comparison can set ec; it is reset
  // so that only the copy and the rename below decide the outcome.
  ec.clear();
  core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Installing model from {}", chosen.string());
  // replace_extension changes the path in place, hence the copy of target. It adds the dot itself:
  // "m.onnx" becomes "m.installing" in the same folder.
  const fs::path partial = fs::path(target).replace_extension("installing");
  fs::copy_file(chosen, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, target, ec);
  // Covers a failed copy and a failed rename alike; in both cases the partial file is removed and
  // the target has not been replaced.
  if (ec) {
    remove_quietly(partial);
    return std::unexpected("Failed to install the diarization model: " + ec.message());
  }
  system_log(app, "Diarization model installed.");
  core::log_info(kDiarizationDownloadLogTarget, "[DIARIZATION] Model installed at {}", target.string());
  return target;
}

}  // namespace kelvra::models
