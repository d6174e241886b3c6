#pragma once
// What tests need of the operating system beyond the program's own platform layer: making
// special files, ending a process, finding a second file system. A facility the system
// lacks answers "no", and the test that needs it skips with the reason.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Makes a named pipe (FIFO) at path: an entry that is neither file nor folder. False where
// the file system has no such entries (Windows).
bool make_fifo(const std::filesystem::path& path);

// A new empty folder on another file system than the temporary folder, which the caller
// removes; nothing when there is none (Linux: /dev/shm when it is a file system of its own).
std::optional<std::filesystem::path> folder_on_other_file_system(const std::filesystem::path& beside);

// The identity of the file at path on its file system (the inode on Linux, the file index on
// Windows): a file replaced by another has a new one. 0 when it cannot be read.
std::uint64_t file_identity(const std::filesystem::path& path);

// The id of a process of ours that has ended (started, waited for, its handles closed).
std::uint32_t ended_process_id();

// Linux: starts this test program again running only the named test (a DISABLED_ one too),
// with the variables added to its environment and its output discarded; its process id, or
// nothing when it could not be started. kill_now ends such a process at once (SIGKILL) and
// waits for it.
std::optional<int> start_self_test(const std::string& test,
                                   const std::vector<std::pair<std::string, std::string>>& env);
void kill_now(int pid);

}  // namespace kelvra::testing
