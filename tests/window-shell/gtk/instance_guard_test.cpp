// The single-instance guard's socket and lock, without a display: who becomes the primary,
// the hand-over to it, what a crashed run leaves behind, and the folders it refuses.

#include "window-shell/gtk/instance_guard.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kApp = "kelvra-guard-test";
constexpr uid_t kOtherUid = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A frame as a later start sends it: the length (32-bit little endian), then the payload.
std::string frame(std::string_view payload, std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + std::string(payload);
}

// What the main loop does for the primary, for one connection: wait for it, read the
// hand-over and confirm it.
std::optional<SecondStart> serve_one(InstanceGuard& guard, std::chrono::milliseconds limit = 5s) {
  pollfd p{guard.listen_fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  auto fd = guard.accept_peer();
  if (!fd) return std::nullopt;
  HandOverReader reader;
  std::optional<SecondStart> out;
  for (;;) {
    pollfd q{*fd, POLLIN, 0};
    if (::poll(&q, 1, 5000) != 1) break;
    char buf[4096];
    const ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const auto state = reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    if (state == HandOverReader::State::Complete) {
      InstanceGuard::confirm(*fd);
      out = reader.take();
      break;
    }
    if (state == HandOverReader::State::Refused) break;
  }
  ::close(*fd);
  return out;
}

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directory(folder_));
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  }

  ShellResult<InstanceClaim> claim(const SecondStart& start = {}) { return InstanceGuard::claim(folder_, kApp, start); }
  fs::path socket_path() const { return folder_ / "kelvra-guard-test.sock"; }

  testing::TempDir tmp_;
  fs::path folder_ = tmp_.path() / "run";
};

TEST_F(InstanceGuardTest, ALaterStartHandsItsArgumentsToThePrimary) {
  auto first = claim();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  ASSERT_NE(first->guard, nullptr);
  EXPECT_EQ(first->guard->socket_path(), socket_path());
  EXPECT_TRUE(fs::is_socket(socket_path()));

  std::optional<SecondStart> served;
  std::thread primary([&] { served = serve_one(*first->guard); });
  const SecondStart start{{"/usr/bin/prog", "--toggle", "é ü €", ""}, "/some/working folder"};
  auto second = claim(start);
  primary.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::Secondary);
  EXPECT_EQ(second->guard, nullptr);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, start);

  // The primary ends: its socket goes, and the next start is the primary.
  first->guard.reset();
  EXPECT_FALSE(fs::exists(socket_path()));
  auto third = claim();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, InstanceRole::Primary);
}

TEST_F(InstanceGuardTest, ASocketLeftByACrashedRunIsReplaced) {
  // A run that ends without cleaning up: its socket file stays, its lock goes with it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = claim();
    ::_exit(c && c->role == InstanceRole::Primary ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::is_socket(socket_path())) << "the crashed run left its socket";

  const auto before = std::chrono::steady_clock::now();
  auto next = claim();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->role, InstanceRole::Primary);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "no waiting for a dead socket";

  // The new socket is the one that answers.
  std::optional<SecondStart> served;
  std::thread primary([&] { served = serve_one(*next->guard); });
  auto later = claim(SecondStart{{"again"}, "/"});
  primary.join();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->role, InstanceRole::Secondary);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->args, std::vector<std::string>{"again"});
}

TEST_F(InstanceGuardTest, TheLockDecidesNotTheSocketFile) {
  auto first = claim();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->role, InstanceRole::Primary);
  // With the socket file gone the primary cannot be reached, but a second primary must not
  // start beside it.
  ASSERT_TRUE(fs::remove(socket_path()));
  auto second = claim();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::Secondary);
  EXPECT_EQ(second->guard, nullptr);
  EXPECT_EQ(second->not_handed_over, "the running instance does not answer");
}

// A holder of the lock that accepts the connection but never confirms: still no second
// primary, and the start says it was not handed over.
TEST_F(InstanceGuardTest, AHolderThatNeverConfirmsKeepsALaterStartSecondary) {
  auto first = claim();
  ASSERT_TRUE(first) << first.error();
  auto second = claim(SecondStart{{"again"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::Secondary);
  EXPECT_EQ(second->guard, nullptr);
  EXPECT_EQ(second->not_handed_over, "the running instance did not confirm the hand-over");
}

TEST_F(InstanceGuardTest, AHandOverOverTheCapIsRefused) {
  auto first = claim();
  ASSERT_TRUE(first) << first.error();
  SecondStart huge{{std::string(kMaxHandOver, 'x')}, "/"};
  auto second = claim(huge);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::Secondary);
  EXPECT_EQ(second->not_handed_over, "the arguments are too long to hand over");
}

TEST(HandOverReader, ReadsAFrameInPiecesAndRefusesWhatIsNoHandOver) {
  {
    HandOverReader reader;
    const std::string bytes = frame(std::string("/cwd\0a\0\0", 8));
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
      ASSERT_EQ(reader.feed(bytes.substr(i, 1)), HandOverReader::State::Partial) << i;
    ASSERT_EQ(reader.feed(bytes.substr(bytes.size() - 1)), HandOverReader::State::Complete);
    EXPECT_EQ(reader.take(), (SecondStart{{"a", ""}, "/cwd"}));
  }
  struct Case {
    const char* name;
    std::string bytes;
    HandOverReader::State state;
  };
  const Case cases[] = {
      // The length alone is enough to refuse: the rest is never waited for.
      {"over the cap", frame("", kMaxHandOver + 1), HandOverReader::State::Refused},
      {"at the cap, not yet whole", frame("/", kMaxHandOver), HandOverReader::State::Partial},
      {"no closing NUL", frame("/cwd"), HandOverReader::State::Refused},
      {"empty", frame(""), HandOverReader::State::Refused},
  };
  for (const auto& c : cases) {
    HandOverReader reader;
    EXPECT_EQ(reader.feed(c.bytes), c.state) << c.name;
  }
}

// ---- folders ----

struct FolderCase {
  const char* name;
  mode_t mode;
  bool root_only_other_owner = false;
  std::string_view error;  // empty: accepted
};

TEST(PrivateFolder, OnlyAFolderOfTheUserThatOthersCannotWriteIsAccepted) {
  testing::TempDir tmp;
  const FolderCase cases[] = {
      {"private", 0700, false, ""},
      {"readable by others", 0755, false, ""},
      {"writable by all", 0777, false, "other users can write it (mode 777)"},
      {"writable by the group", 0770, false, "other users can write it (mode 770)"},
      {"sticky and writable by all", 01777, false, "other users can write it (mode 1777)"},
      {"another user's", 0700, true, "it belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    if (c.root_only_other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    const fs::path folder = tmp.path() / c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << c.name;
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0) << c.name;
    if (c.root_only_other_owner) {
      ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
    }
    auto r = check_private_folder(folder);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "refusing " + folder.string() + " for the single-instance socket: " + std::string(c.error));
    }
  }
  // A link to a private folder is no folder of its own, and neither is a file.
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(tmp.path() / "private", link);
  EXPECT_FALSE(check_private_folder(link));
  testing::write_file(tmp.path() / "file", "x");
  EXPECT_FALSE(check_private_folder(tmp.path() / "file"));
  EXPECT_FALSE(check_private_folder(tmp.path() / "missing"));
}

TEST(PrivateFolder, AGuardInAFolderOthersCanWriteIsRefused) {
  testing::TempDir tmp;
  const fs::path folder = tmp.path() / "open";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto r = InstanceGuard::claim(folder, kApp, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing " + folder.string() + " for the single-instance socket: other users can write it (mode 777)");
  EXPECT_TRUE(testing::entry_names(folder).empty()) << "nothing is made in a refused folder";
}

TEST(PrivateFolder, TheRuntimeFolderWhenUsableElseTheFallbackMadePrivate) {
  testing::TempDir tmp;
  const fs::path runtime = tmp.path() / "runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const fs::path fallback = tmp.path() / "data" / "com.nuvrel.kelvra" / "single-instance";

  auto used = instance_folder(runtime, fallback);
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, runtime);
  EXPECT_FALSE(fs::exists(fallback)) << "the fallback is made only when needed";

  // Unusable runtime folders: not absolute, writable by others, missing, or not set.
  const fs::path open = tmp.path() / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  for (const auto& rt : {std::optional<fs::path>("relative/runtime"), std::optional<fs::path>(open),
                         std::optional<fs::path>(tmp.path() / "missing"), std::optional<fs::path>()}) {
    auto r = instance_folder(rt, fallback);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, fallback);
    EXPECT_EQ(mode_of(fallback), 0700u);
  }

  auto none = instance_folder(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "no private folder for the single-instance socket ($XDG_RUNTIME_DIR is not set, and no other folder is set)");

  // An existing fallback that others can write is refused as it is, not repaired.
  ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
  auto refused = instance_folder(std::nullopt, fallback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing " + fallback.string() + " for the single-instance socket: other users can write it (mode 777)");
  EXPECT_EQ(mode_of(fallback), 0777u);
}

// ---- other users ----

TEST_F(InstanceGuardTest, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = claim();
  ASSERT_TRUE(first) << first.error();
  // Open the way for another user on purpose, to reach the primary's own check.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0777), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  const std::string bytes = frame(std::string("/\0arg\0", 6));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Async-signal-safe calls only: the parent may have threads.
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char reply[8];
    // Closed (or reset, with the frame unread) without a confirmation.
    ::_exit(::recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 12);
  }
  pollfd p{first->guard->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const auto accepted = first->guard->accept_peer();
  EXPECT_EQ(accepted, std::nullopt);
  if (accepted) ::close(*accepted);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvra::shell::gtk
