#include "state/atomic_write.hpp"

// The parts of the atomic writer that only Linux has: the file-system limit of 255 bytes
// for a name as inotify reports the creations, and permission bits past the umask.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The names of the entries created in a folder while f runs (what is renamed into it is not
// created there).
template <class F>
std::vector<std::string> names_created_during(const fs::path& folder, F&& f) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE), 0);
  f();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16 * 1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0) names.emplace_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return names;
}

// A temporary name ".<stem>.<pid>.<n>.tmp" with another process id in it.
std::string with_process_id(const std::string& temporary, std::uint32_t pid) {
  const auto n_dot = temporary.rfind('.', temporary.size() - 5);
  const auto pid_dot = temporary.rfind('.', n_dot - 1);
  return temporary.substr(0, pid_dot + 1) + std::to_string(pid) + temporary.substr(n_dot);
}

// The file system allows names of up to 255 bytes; the temporary name must fit as well, stay
// unique for each file and each write, and still be found by the clean-up above.
TEST(AtomicWrite, NamesUpToTheFileSystemLimitAreWritten) {
  testing::TempDir dir;
  std::string accented;
  while (accented.size() + 2 <= 254) accented += "\xc3\xa9";  // é
  accented += "x";
  const std::string names[] = {std::string(255, 'a'), std::string(241, 'b'), accented,
                               std::string(254, 'a') + "z"};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const auto target = dir.path() / name;
    std::vector<std::string> created;
    for (int i = 0; i < 2; ++i) {
      auto names = names_created_during(dir.path(), [&] { ASSERT_TRUE(atomic_write(target, "content")); });
      created.insert(created.end(), names.begin(), names.end());
    }
    EXPECT_EQ(read_file(target), "content");
    ASSERT_EQ(created.size(), 2u) << "one temporary for each write (the rename is no creation)";
    const std::string& temporary = created[0];
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(temporary.starts_with("." + name.substr(0, 100))) << temporary;
    EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
    EXPECT_NE(created[0], created[1]) << "each write has its own temporary";
  }

  // Two long names that differ only at the end have temporaries of their own.
  const auto ended = testing::ended_process_id();
  const auto first = dir.path() / names[0], second = dir.path() / names[3];
  auto temporaries_of = [&](const fs::path& target) {
    auto created = names_created_during(dir.path(), [&] { ASSERT_TRUE(atomic_write(target, "again")); });
    return created.empty() ? std::string() : with_process_id(created[0], ended);
  };
  const std::string stale_first = temporaries_of(first), stale_second = temporaries_of(second);
  ASSERT_NE(stale_first, stale_second);
  write_file(dir.path() / stale_first, "partial");
  write_file(dir.path() / stale_second, "partial");
  ASSERT_TRUE(atomic_write(second, "third"));
  EXPECT_TRUE(fs::exists(dir.path() / stale_first));
  EXPECT_FALSE(fs::exists(dir.path() / stale_second));
  ASSERT_TRUE(atomic_write(first, "third"));
  EXPECT_FALSE(fs::exists(dir.path() / stale_first));
}
// umask is process-wide: set for one test, then put back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicWrite, TheFileKeepsTheModeOfTheOneItReplacesOrGetsTheOneAskedFor) {
  const struct {
    const char* what;
    std::optional<mode_t> existing;
    std::optional<fs::perms> asked;
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {"a private file stays private", 0600, std::nullopt, 022, 0600},
      {"kept bits the umask would take away", 0664, std::nullopt, 077, 0664},
      {"a read-only file stays read-only", 0444, std::nullopt, 022, 0444},
      {"a new file: 0666 less the umask", std::nullopt, std::nullopt, 027, 0640},
      {"owner only over a shared file", 0644, kOwnerOnly, 022, 0600},
      {"owner only for a new file without a umask", std::nullopt, kOwnerOnly, 0, 0600},
      {"asked bits the umask would take away", std::nullopt, fs::perms(0640), 077, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto target = dir.path() / "oauth_session.bin";
    if (c.existing) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(atomic_write(target, "secret", c.asked));
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(mode_of(target), c.expected) << std::oct << mode_of(target);
  }
}

}  // namespace
}  // namespace kelvra::state
