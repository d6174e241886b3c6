/*
 * Linux versions of the operating-system helpers that tests need: special files, a second file
 * system, and child processes that have ended or can be killed. Failures are reported through the
 * return value rather than thrown. A process started by the self-test helper is not waited for
 * there; the kill helper both ends and reaps it.
 */
#include "support/os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

extern char** environ;

namespace kelvra::testing {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::optional<std::filesystem::path> folder_on_other_file_system(const std::filesystem::path& beside) {
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(beside.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    return std::nullopt;
  }
  // mkdtemp replaces the X's in this string in place, so it then holds the real name. The folder
  // is left for the caller to remove.
  std::string other = "/dev/shm/kelvra-migrate-XXXXXX";
  if (!::mkdtemp(other.data())) return std::nullopt;
  return other;
}

std::uint32_t ended_process_id() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the parent.
  if (child == 0) ::_exit(0);
  // Waiting reaps the child; until then its id would still belong to a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

std::optional<int> start_self_test(const std::string& test,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::nullopt;
  std::vector<std::string> args = {self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // Pointers are taken only once the strings are complete, since a growing vector would move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return static_cast<int>(pid);
}

void kill_now(int pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, 0);
}

// Inode numbers are unique only within one file system; 0 means stat failed.
std::uint64_t file_identity(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace kelvra::testing
