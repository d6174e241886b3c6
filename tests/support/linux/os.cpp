#include "support/os.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kelvra::testing {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::optional<std::filesystem::path> folder_on_other_file_system(const std::filesystem::path& beside) {
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(beside.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    return std::nullopt;
  }
  std::string other = "/dev/shm/kelvra-migrate-XXXXXX";
  if (!::mkdtemp(other.data())) return std::nullopt;
  return other;
}

std::uint32_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

std::uint64_t file_identity(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace kelvra::testing
