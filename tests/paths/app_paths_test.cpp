/*
 * Checks how the data root, the legacy roaming folder and the paths below them are worked out from
 * environment variables. Two table tests, one for Linux and one for Windows, set five variables in
 * a TempDataRoot for each row and compare the resulting folders with the expected ones. The
 * variables have to be set before the path functions run, because each call reads the environment
 * as it is then. The test between the two tables runs on both systems and checks the fields of
 * AppPaths, that computing them creates no folder, and that a changed variable shows in the next
 * call.
 */
#include "paths/app_paths.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::paths {
namespace {

namespace fs = std::filesystem;
using Env = std::optional<std::string>;

// One row of either table: the input environment, then the folders that must come out. A nullopt
// stands for a variable that is absent and "" for one that is present but empty; rows cover both
// because they must lead to the same fall-back. Rows are filled by position, so a new or moved
// member has to be carried through both tables.
struct RootCase {
  const char* what;
  Env local, roaming, xdg_data, xdg_config, home;
  fs::path root, legacy;
};

// Linux paths: on Windows none of them is absolute (no drive); the Windows forms follow.
TEST(AppPaths, RootAndLegacyFolderFollowTheEnvironment) {
  if (testing::kWindows) GTEST_SKIP() << "Linux paths and XDG fall-backs; see WindowsPaths";
  // A source that is missing, empty or relative is passed over and the next one is tried. Without
  // LOCALAPPDATA the last folder of APPDATA is replaced: /p/AppData/Roaming gives
  // /p/AppData/Local. The rows with trailing separators matter because parent_path() of
  // "/p/AppData/Roaming/" is only "/p/AppData/Roaming", which would put Local inside Roaming. For
  // "/" there is nothing above, so root and legacy folder become the same path.
  const std::vector<RootCase> cases = {
      {"LOCALAPPDATA wins whatever APPDATA holds", "/p/AppData/Local", "/elsewhere/Roaming", "/d", "/c", "/h",
       "/p/AppData/Local/com.nuvrel.kelvra", "/elsewhere/Roaming/com.nuvrel.kelvra"},
      {"without LOCALAPPDATA: Local beside APPDATA", std::nullopt, "/p/AppData/Roaming", "/d", "/c", "/h",
       "/p/AppData/Local/com.nuvrel.kelvra", "/p/AppData/Roaming/com.nuvrel.kelvra"},
      {"APPDATA without a folder above it", std::nullopt, "/", "/d", "/c", "/h", "/com.nuvrel.kelvra",
       "/com.nuvrel.kelvra"},
      {"LOCALAPPDATA not valid text counts as absent", "/bad\xff", "/p/AppData/Roaming", std::nullopt, std::nullopt, "/h",
       "/p/AppData/Local/com.nuvrel.kelvra", "/p/AppData/Roaming/com.nuvrel.kelvra"},
      {"only LOCALAPPDATA: legacy folder in the XDG config home", "/p/Local", std::nullopt, "/d", "/c", "/h",
       "/p/Local/com.nuvrel.kelvra", "/c/com.nuvrel.kelvra"},
      {"neither: the XDG homes", std::nullopt, std::nullopt, "/d", "/c", "/h", "/d/com.nuvrel.kelvra",
       "/c/com.nuvrel.kelvra"},
      {"neither and no XDG homes: their defaults below HOME", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "/h", "/h/.local/share/com.nuvrel.kelvra", "/h/.config/com.nuvrel.kelvra"},
      {"relative XDG homes are ignored", std::nullopt, std::nullopt, "rel/data", "rel/config", "/h",
       "/h/.local/share/com.nuvrel.kelvra", "/h/.config/com.nuvrel.kelvra"},
      {"no HOME either", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "/.local/share/com.nuvrel.kelvra", "/.config/com.nuvrel.kelvra"},
      {"APPDATA with a trailing separator names the same folder", std::nullopt, "/p/AppData/Roaming/", "/d", "/c",
       "/h", "/p/AppData/Local/com.nuvrel.kelvra", "/p/AppData/Roaming/com.nuvrel.kelvra"},
      {"APPDATA with repeated trailing separators", std::nullopt, "/p/AppData/Roaming//", "/d", "/c", "/h",
       "/p/AppData/Local/com.nuvrel.kelvra", "/p/AppData/Roaming/com.nuvrel.kelvra"},
      {"empty LOCALAPPDATA and APPDATA count as absent", "", "", "/d", "/c", "/h", "/d/com.nuvrel.kelvra",
       "/c/com.nuvrel.kelvra"},
      {"relative LOCALAPPDATA counts as absent", "rel/Local", "/p/AppData/Roaming", "/d", "/c", "/h",
       "/p/AppData/Local/com.nuvrel.kelvra", "/p/AppData/Roaming/com.nuvrel.kelvra"},
      {"relative APPDATA counts as absent", std::nullopt, "AppData/Roaming", "/d", "/c", "/h",
       "/d/com.nuvrel.kelvra", "/c/com.nuvrel.kelvra"},
      {"a single relative name as APPDATA counts as absent", std::nullopt, "Roaming", "/d", "/c", "/h",
       "/d/com.nuvrel.kelvra", "/c/com.nuvrel.kelvra"},
      {"relative HOME counts as absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "rel/home",
       "/.local/share/com.nuvrel.kelvra", "/.config/com.nuvrel.kelvra"},
      {"empty HOME counts as absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
       "/.local/share/com.nuvrel.kelvra", "/.config/com.nuvrel.kelvra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new environment for each row. All five variables are then set, absent ones included, so
    // that neither the values TempDataRoot brings along nor those of the machine can decide a row.
    testing::TempDataRoot env;
    env.set_env("LOCALAPPDATA", c.local);
    env.set_env("APPDATA", c.roaming);
    env.set_env("XDG_DATA_HOME", c.xdg_data);
    env.set_env("XDG_CONFIG_HOME", c.xdg_config);
    env.set_env("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.root);
    EXPECT_EQ(legacy_roaming_data_dir(), c.legacy);
    // The cache folder hangs on the expected root, so the rows need no column for it.
    EXPECT_EQ(cache_dir(), c.root / "cache");
  }
}

TEST(AppPaths, EveryFieldSitsBelowTheRootAndIsComputedAfreshOnEachCall) {
  testing::TempDataRoot env;
  const fs::path root = env.local_app_data() / "com.nuvrel.kelvra";
  const AppPaths p = app_paths();
  // Pairs of actual and expected path. The forward slashes in "models/asr" hold on Windows too,
  // because path comparison goes element by element and does not look at which separator was
  // written.
  const std::vector<std::pair<fs::path, fs::path>> fields = {
      {p.settings_file, root / "settings.json"},
      {p.history_file, root / "history.json"},
      {p.watchers_file, root / "watchers.json"},
      {p.jobs_file, root / "jobs.json"},
      {p.models_dir, root / "models"},
      {p.asr_models_dir, root / "models/asr"},
      {p.llm_models_dir, root / "models/llm"},
      {p.diarization_models_dir, root / "models/diarization"},
      {p.vad_models_dir, root / "models/vad"},
      {p.turn_detector_dir, root / "models/turn_detector"},
      {p.recordings_dir, root / "recordings"},
      {p.meeting_recordings_dir, root / "recordings/meeting"},
      {p.waveform_cache_dir, root / "cache/waveform"},
  };
  for (const auto& [actual, expected] : fields) EXPECT_EQ(actual, expected);
  // Creating the folders is left to migrate_legacy_data; asking for paths must have no effect on
  // the disk.
  EXPECT_FALSE(fs::exists(root)) << "computing paths creates nothing";

  // The second root need not exist. A root remembered from the first call would still give the old
  // folder here.
  const fs::path moved = env.root() / "moved";
  env.set_env("LOCALAPPDATA", moved.string());
  EXPECT_EQ(app_paths().settings_file, moved / "com.nuvrel.kelvra" / "settings.json");
  EXPECT_EQ(app_data_dir(), moved / "com.nuvrel.kelvra");
}

TEST(AppPaths, WindowsPathsWithAndWithoutTrailingBackslash) {
  if (!testing::kWindows) GTEST_SKIP() << "drive-letter paths are relative on Linux";
  const std::vector<RootCase> cases = {
      {"LOCALAPPDATA wins", R"(C:\Users\u\AppData\Local)", R"(C:\Users\u\AppData\Roaming)", {}, {}, {},
       R"(C:\Users\u\AppData\Local\com.nuvrel.kelvra)", R"(C:\Users\u\AppData\Roaming\com.nuvrel.kelvra)"},
      {"LOCALAPPDATA with a trailing backslash", R"(C:\Users\u\AppData\Local\)", R"(C:\Users\u\AppData\Roaming\)",
       {}, {}, {}, R"(C:\Users\u\AppData\Local\com.nuvrel.kelvra)",
       R"(C:\Users\u\AppData\Roaming\com.nuvrel.kelvra)"},
      {"without LOCALAPPDATA: Local beside APPDATA", std::nullopt, R"(C:\Users\u\AppData\Roaming)", {}, {}, {},
       R"(C:\Users\u\AppData\Local\com.nuvrel.kelvra)", R"(C:\Users\u\AppData\Roaming\com.nuvrel.kelvra)"},
      {"APPDATA with a trailing backslash", std::nullopt, R"(C:\Users\u\AppData\Roaming\)", {}, {}, {},
       R"(C:\Users\u\AppData\Local\com.nuvrel.kelvra)", R"(C:\Users\u\AppData\Roaming\com.nuvrel.kelvra)"},
      {"APPDATA at a drive root has no folder above", std::nullopt, R"(D:\)", {}, {}, {}, R"(D:\com.nuvrel.kelvra)",
       R"(D:\com.nuvrel.kelvra)"},
      {"neither: the root of drive C:", std::nullopt, std::nullopt, {}, {}, {}, R"(C:\com.nuvrel.kelvra)",
       R"(C:\com.nuvrel.kelvra)"},
      {"XDG folders mean nothing on Windows", std::nullopt, std::nullopt, R"(C:\xdg\data)", R"(C:\xdg\config)",
       R"(C:\Users\u)", R"(C:\com.nuvrel.kelvra)", R"(C:\com.nuvrel.kelvra)"},
      {"a path without a drive is not absolute", R"(\Users\u\AppData\Local)", R"(Users\u\AppData\Roaming)", {}, {},
       {}, R"(C:\com.nuvrel.kelvra)", R"(C:\com.nuvrel.kelvra)"},
      {"a path of non-ASCII letters", "C:\\Users\\J\xc3\xb6rg\\AppData\\Local", std::nullopt, {}, {}, {},
       fs::path(u8"C:\\Users\\J\u00f6rg\\AppData\\Local\\com.nuvrel.kelvra"), R"(C:\com.nuvrel.kelvra)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDataRoot env;
    env.set_env("LOCALAPPDATA", c.local);
    env.set_env("APPDATA", c.roaming);
    env.set_env("XDG_DATA_HOME", c.xdg_data);
    env.set_env("XDG_CONFIG_HOME", c.xdg_config);
    env.set_env("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.root) << app_data_dir().string();
    EXPECT_EQ(legacy_roaming_data_dir(), c.legacy) << legacy_roaming_data_dir().string();
  }
}

}  // namespace
}  // namespace kelvra::paths
