#pragma once
// The model debug log: model_debug.log in the data folder, a size-capped trace of model
// downloads, catalogue requests, deletions and the model messages of the user interface.
// Each line also goes to the general log.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kelvra::state {

inline constexpr std::string_view kModelLogTarget = "nuvrel_kelvra::model_log";
inline constexpr std::string_view kModelDebugLogName = "model_debug.log";
inline constexpr std::string_view kModelDebugLogBackupName = "model_debug.log.bak";
// A log larger than this is renamed to the backup before the next line is appended.
inline constexpr std::uintmax_t kModelDebugLogMaxBytes = 1'000'000;

inline constexpr std::string_view kModelTagInfo = "MODEL:INFO";
inline constexpr std::string_view kModelTagError = "MODEL:ERROR";
// Lines from the user interface carry this prefix followed by their level.
inline constexpr std::string_view kModelTagUiPrefix = "MODEL:UI:";

// Appends "[<local time>] [<tag>] <message>" (time as 2025-01-02 03:04:05.678, from the
// process clock). Never fails: a line that cannot be written reaches the general log only.
// The data folder is not created here.
void append_model_log(std::string_view tag, std::string_view message);

}  // namespace kelvra::state
