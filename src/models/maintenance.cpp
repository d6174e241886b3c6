/*
 * Moves model files from older folders into the current ones and prunes the speech model folder.
 * Migration works in passes whose order matters: legacy models are sorted into asr or vad by name,
 * VAD entries found in asr then go to vad, and diarization assets come last. Clean-up lists the
 * folder once before it deletes anything, judges each .data file by the metadata beside it, and
 * then drops metadata whose model was not in that listing. A failure on one entry does not stop
 * the work on the others.
 */
#include "models/maintenance.hpp"

#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "models/model_id.hpp"
#include "models/text_case.hpp"
#include "paths/app_paths.hpp"
#include "platform/path_text.hpp"
#include "recognizers/profile_folder.hpp"
#include "speech-engine/default_model.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

// Names as the log shows them: replacement characters for what is not UTF-8.
std::string shown(const fs::path& p) { return core::to_valid_utf8(platform::path_bytes(p)); }

// The entries of a folder in listing order; nothing when it cannot be listed.
std::vector<fs::path> entries_of(const fs::path& dir) {
  // The list is finished before a caller moves anything, so no iterator runs over a folder that is
  // changing. A failure midway keeps the entries read so far.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// A dangling link counts as present, so a move does not replace it. A path whose status cannot be
// read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// A folder itself, not a link to one: links are moved or copied as links, never entered.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

// std::filesystem::rename is overloaded and does not convert to RenameEntry by its bare name; this
// picks the form that reports through ec instead of throwing.
void default_rename(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }

// The metadata a clean-up reads: name, language, streaming, with empty and false defaults.
struct CleanupMeta {
  std::string name;
  std::string language;
  bool streaming = false;
};

CleanupMeta read_cleanup_meta(const fs::path& path) {
  CleanupMeta m;
  // When nothing is read the defaults stay, and the clean-up then sees a model with no name that
  // does not stream, which it keeps only if it is the built-in one.
  if (auto read = read_model_meta(path)) {
    m.name = read->name.value_or("");
    m.language = read->language.value_or("");
    m.streaming = read->streaming.value_or(false);
  }
  return m;
}

}  // namespace

MigrationFolders default_migration_folders() {
  MigrationFolders f;
  const paths::AppPaths p = paths::app_paths();
  if (const fs::path profile = recognizers::kelvra_profile_dir(); !profile.empty()) f.legacy_models = profile / "models";
  const fs::path root = paths::app_data_dir();
  // The older folder lies beside the data root, not inside it: a root of /x/app gives
  // /x/voice-kelvra/models.
  if (root.has_parent_path()) f.legacy_diarization = root.parent_path() / "voice-kelvra" / "models";
  f.asr = p.asr_models_dir;
  f.vad = p.vad_models_dir;
  f.diarization = p.diarization_models_dir;
  return f;
}

void migrate_legacy_models() { migrate_legacy_models(default_migration_folders(), default_rename); }

void migrate_legacy_models(const MigrationFolders& f, const RenameEntry& rename) {
  // An unset path ends the whole call, later passes included, while a set path that does not exist
  // on disk skips just the first pass.
  if (!f.legacy_models) return;
  std::error_code ec;
  const fs::path& legacy = *f.legacy_models;
  if (fs::exists(legacy, ec)) {
    core::log_info(kLogTarget, "[MIGRATION] Found legacy models at {}", shown(legacy));
    fs::create_directories(f.asr, ec);
    fs::create_directories(f.vad, ec);
    // The entries of the subfolder come first, so when a name exists both there and one level up,
    // the subfolder's entry takes the destination and the other stays where it is.
    std::vector<fs::path> collected = entries_of(legacy / "tolva");
    for (fs::path& p : entries_of(legacy))
      if (p.filename() != "tolva") collected.push_back(std::move(p));
    for (const fs::path& source : collected) {
      const fs::path name = source.filename();
      // The name alone decides the folder: "my_vad.onnx" goes to vad, "abc.data" to asr.
      const bool vad = contains(platform::path_bytes(name), "vad");
      const fs::path destination = (vad ? f.vad : f.asr) / name;
      if (exists_no_follow(destination)) continue;
      core::log_info(kLogTarget, "[MIGRATION] Moving {} to {}", shown(source), shown(destination));
      std::error_code moved;
      rename(source, destination, moved);
      // Past this line the rename has failed and the source is not a real folder. A real folder is
      // not copied; it stays in the old place and is met again on the next run.
      if (!moved || is_real_folder(source)) continue;
      // Another file system: copy (a link as the link itself), then remove the source.
      std::error_code copied;
      fs::copy(source, destination, fs::copy_options::copy_symlinks, copied);
      // The source is removed only after the copy succeeded, since until then it may be the one
      // complete copy.
      if (!copied) {
        std::error_code ignored;
        fs::remove(source, ignored);
      }
    }
  }
  // Runs after the first pass and also catches VAD entries that were in asr before this start. If
  // either folder is missing or is a link, nothing is moved between them.
  if (is_real_folder(f.asr) && is_real_folder(f.vad)) {
    for (const fs::path& source : entries_of(f.asr)) {
      const fs::path name = source.filename();
      if (!contains(platform::path_bytes(name), "vad")) continue;
      const fs::path destination = f.vad / name;
      if (exists_no_follow(destination)) continue;
      core::log_info(kLogTarget, "[MIGRATION] Correcting VAD model location: {} -> {}", shown(source), shown(destination));
      std::error_code ignored;
      // No copy follows a failed rename here, so the entry simply stays in asr.
      rename(source, destination, ignored);
    }
  }
  if (f.legacy_diarization && fs::exists(*f.legacy_diarization, ec)) {
    fs::create_directories(f.diarization, ec);
    // These entries are not sorted by name: files and folders alike move under their own names,
    // and one whose rename fails stays behind.
    for (const fs::path& source : entries_of(*f.legacy_diarization)) {
      const fs::path destination = f.diarization / source.filename();
      if (exists_no_follow(destination)) continue;
      core::log_info(kLogTarget, "[MIGRATION] Moving diarization asset {} to {}", shown(source), shown(destination));
      std::error_code ignored;
      rename(source, destination, ignored);
    }
  }
}

CleanupResult cleanup_non_canonical_models() {
  CleanupResult result;
  const fs::path dir = asr_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened gives an empty result before anything is deleted.
  if (ec) return result;
  std::vector<std::string> model_stems;
  std::set<std::string> present;
  std::vector<fs::path> metas;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st;
    // This follows links, so a link to a regular file counts as a file, while folders are passed
    // over.
    if (!it->is_regular_file(st) || st) continue;
    const fs::path ext = it->path().extension();
    if (ext == ".data") {
      const std::string stem = platform::path_bytes(it->path().stem());
      // A stem that is not valid UTF-8 is left out of the clean-up: its model stays, and the
      // matching check below keeps its metadata too.
      if (!core::is_valid_utf8(stem)) continue;
      model_stems.push_back(stem);
      present.insert(stem);
    } else if (ext == ".json") {
      metas.push_back(it->path());
    }
  }
  for (const std::string& stem : model_stems) {
    const fs::path meta_path = dir / platform::path_from_bytes(stem + ".meta.json");
    const CleanupMeta meta = read_cleanup_meta(meta_path);
    const std::string lowered = ascii_lower(meta.name);
    const bool builtin = stem == speech_engine::kDefaultModelStem;
    // A streaming model named "Abc-64-EN" is kept, because its lowered name holds "-64-". The same
    // name without the streaming flag is deleted, and so is a streaming "Abc-64", which lacks the
    // closing hyphen. "postprocessed" in the name keeps a model whether it streams or not.
    const bool canonical = builtin || contains(lowered, "postprocessed") ||
                           (meta.streaming && (contains(lowered, "-32-") || contains(lowered, "-64-")));
    if (canonical) {
      if (meta.streaming) {
        ModelInfo m;
        m.id = std::string(kIdPrefix) + stem;
        m.name = meta.name;
        m.language = meta.language;
        m.model_type = records::ModelType::StreamingTransducer;
        m.directory_name = stem + ".data";
        result.remaining_streaming.push_back(std::move(m));
      }
      continue;
    }
    core::log_info(kLogTarget, "[ModelCleanup] Deleting non-canonical model '{}' (streaming={}, file={}.data)",
                   meta.name.empty() ? std::string("<no meta>") : meta.name, meta.streaming ? "true" : "false", stem);
    std::error_code ignored;
    fs::remove(dir / platform::path_from_bytes(stem + ".data"), ignored);
    // The metadata may never have existed; removing a missing file is not an error.
    fs::remove(meta_path, ignored);
    result.deleted_ids.push_back(std::string(kIdPrefix) + stem);
  }
  constexpr std::string_view kMetaSuffix = ".meta.json";
  for (const fs::path& meta : metas) {
    const std::string name = platform::path_bytes(meta.filename());
    if (!core::is_valid_utf8(name) || name.size() < kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) continue;
    // The suffix is 10 bytes long, so "abc.meta.json" with 13 gives "abc". path::stem would cut
    // only ".json" and leave "abc.meta", which matches no model.
    const std::string stem = name.substr(0, name.size() - kMetaSuffix.size());
    // The set still holds the models deleted above, whose metadata was dealt with there, so what
    // gets past this line had no usable .data file in the listing.
    if (present.contains(stem)) continue;
    if (!exists_no_follow(meta)) continue;
    core::log_info(kLogTarget, "[ModelCleanup] Removing orphan meta {}.meta.json", stem);
    std::error_code ignored;
    fs::remove(meta, ignored);
  }
  core::log_info(kLogTarget, "[ModelCleanup] Done: deleted {} model(s); {} streaming model(s) remain",
                 result.deleted_ids.size(), result.remaining_streaming.size());
  return result;
}

}  // namespace kelvra::models
