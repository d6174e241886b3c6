// Provisioning of the model and the runtime against a loopback server of the test's own that
// sends bodies in small pieces, without a length, or stalls; archive extraction.

#include "models/diarization_provisioning.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "download/archive.hpp"
#include "download/download.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_onnx.hpp"

namespace kelvra::models {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the server sends for one path. The defaults give a complete 200 answer with its length,
// sent in one go.
struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::size_t piece = 0;  // 0: all at once
  // When false, the client can recognise the end of the body only by the closing of the
  // connection.
  bool announce_length = true;
  bool stall = false;  // send the first piece, then nothing until the server stops
};

// A small HTTP server on a thread of its own that handles one connection after another. A path
// without a route gets a 404. Tests set the routes, pass url() to the code under test and count
// the requests afterwards.
class PieceServer {
 public:
  PieceServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The address was bound with port 0, so the system chose a free port, which has to be read
    // back for url(). The socket already listens at this point, so a client can connect before the
    // thread has reached its loop.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PieceServer() {
    // The flag must be set before the join, or serve() would not end. The socket is closed after
    // the join because the thread polls and accepts on it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void route(const std::string& path, Answer a) {
    // The server's thread looks routes up while a test may still be adding them.
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(a);
  }
  std::size_t requests() const { return requests_; }

 private:
  void send_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size() && !stop_) {
      // A send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a client that
      // has hung up would raise SIGPIPE and end the whole test program; this way the send fails
      // and the rest is dropped.
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits 20 ms at a time instead of blocking in accept, so that the stop flag is noticed soon
      // after it is set.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Turns off the gathering of small writes, so that the pieces leave one by one and the
      // client has a chance to report progress between them.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the request's head, or until the client closes. The
      // requests carry no body, so nothing is left to read.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      const auto sp = head.find(' ');
      // Takes the text between the first two blanks: in "GET /m.onnx HTTP/1.1" they are at 3 and
      // 11, which gives the 7 characters from position 4.
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      Answer a{404, "Not Found", "missing", 0, true, false};
      {
        // The answer is copied under the lock and sent after its release, so a slow or stalled
        // body does not block route().
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
      if (a.announce_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      send_all(c, out);
      // A piece of 0 stands for the whole body, so the loop below runs once.
      const std::size_t piece = a.piece ? a.piece : std::max<std::size_t>(a.body.size(), 1);
      for (std::size_t at = 0; at < a.body.size() && !stop_; at += piece) {
        send_all(c, std::string_view(a.body).substr(at, piece));
        // The connection stays open and silent, which leaves the client its own stall time-out as
        // the way out. The server answers nobody else until it is destroyed, so a stalling path
        // has to be the last one a test asks for.
        if (a.stall) {
          while (!stop_) std::this_thread::sleep_for(10ms);
        }
        // Spreads the pieces over time; a body of 100 pieces takes about half a second.
        if (a.piece) std::this_thread::sleep_for(5ms);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // This flag and the request count are atomic because the test's thread and the server's thread
  // both use them. The socket and the port are set before the thread starts.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> routes_;
  std::thread thread_;
};

// Keeps broadcast events in the order they were emitted. Writing is locked, so events may come
// from several threads; of() reads without the lock and is meant for the time after the call under
// test has returned.
struct RecordingSink final : core::EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  bool emit_all(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
    return true;
  }
  // Events for a single receiver are accepted but not recorded, so a test would not see them.
  bool emit_to(std::string_view, std::string_view, std::string_view) override { return true; }
  std::vector<std::string> of(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [e, p] : events) {
      if (e == name) out.push_back(p);
    }
    return out;
  }
};

// Lists folders as well as files, as sorted relative paths, because the order of a directory walk
// is not defined. The error code makes a missing folder an empty list instead of an exception.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string sha_of(const fs::path& p) { return download::sha256_file(p).value(); }

// Creates the missing folders and replaces an existing file. The stream is a temporary, so the
// file is closed, and its content written, when the function returns.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with a text that is not
// empty also shows that the file is there.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- The model ------------------------------------------------------------------------------

TEST(ModelDownload, ProgressStepsThenTheFinalEventByteExact) {
  PieceServer server;
  // A model's outer fields around a graph of 991 bytes: 1000 bytes in all.
  const std::string body = testing::onnx_model_bytes(std::string(991, 'x'));
  // The percentages and the total expected below are worked out for exactly this size.
  ASSERT_EQ(body.size(), 1000u);
  server.route("/m.onnx", Answer{200, "OK", body, 10, true, false});
  testing::TempDir dir;
  RecordingSink sink;
  ProvisioningSources src;
  src.model_url = server.url("/m.onnx");
  const fs::path model = dir.path() / std::string(kDiarizationModelFileName);
  auto got = ensure_diarization_model(sink, model, src);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, model);
  EXPECT_EQ(read_file(model), body);

  auto logs = sink.of("system-log");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front(), "\"Downloading diarization model to " + model.string() + "...\"");
  EXPECT_EQ(logs.back(), "\"Diarization model download complete.\"");
  // Pieces of 10 bytes a few milliseconds apart give a report at 6, 12, … 96 % (the rule
  // itself: Progress.StepsOfMoreThanFivePoints). A loaded machine may deliver several pieces
  // at once, so the steps are checked by the rule, each event byte-exact against its text.
  std::vector<std::string> steps(logs.begin() + 1, logs.end() - 1);
  auto progress = sink.of("diarization-download-progress");
  // One event more than there are progress lines in the log: the completion event has no
  // percentage line.
  ASSERT_EQ(progress.size(), steps.size() + 1);
  ASSERT_GE(steps.size(), 5u);
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // 13 is the length of the key with its quotes and colon; stoull then reads digits up to the
    // comma.
    const auto at = progress[i].find("\"downloaded\":") + 13;
    const std::uint64_t downloaded = std::stoull(progress[i].substr(at));
    // Truncated, not rounded, and calculated in float: 60 of 1000 bytes is 6 %.
    const auto pct = static_cast<std::uint32_t>(static_cast<float>(downloaded) / 1000.0F * 100.0F);
    EXPECT_GT(pct, last + 5) << progress[i];
    last = pct;
    EXPECT_EQ(steps[i], "\"Diarization model: " + std::to_string(pct) + "%\"");
    // Compared as text, so the order of the keys and the ".0" after the percentage are part of
    // what is checked.
    EXPECT_EQ(progress[i], "{\"downloaded\":" + std::to_string(downloaded) +
                               ",\"file\":\"Speaker Recognition Model\",\"percentage\":" + std::to_string(pct) +
                               ".0,\"status\":\"Downloading Speaker Recognition Model...\",\"total\":1000}");
  }
  // The completion event counts 100 of 100 instead of the 1000 bytes of the body, so its figures
  // must not be read as bytes.
  EXPECT_EQ(progress.back(),
            "{\"downloaded\":100,\"file\":\"Speaker Recognition Model\",\"percentage\":100.0,\"status\":\"complete\","
            "\"total\":100}");
  // Only the model is left, so whatever the download used on its way is gone.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{std::string(kDiarizationModelFileName)});
}

TEST(ModelDownload, PresentFileIsUsedWithoutARequest) {
  PieceServer server;
  testing::TempDir dir;
  RecordingSink sink;
  ProvisioningSources src;
  src.model_url = server.url("/m.onnx");
  const fs::path model = dir.path() / "m.onnx";
  // The file is empty and is accepted all the same: being present is enough, and its content is
  // not examined here. Nothing is announced either.
  write_file(model, "");
  ASSERT_TRUE(ensure_diarization_model(sink, model, src).has_value());
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_TRUE(sink.events.empty());
}

// Without a length the body's end is the connection's close, which a cut-off body has as well:
// the model's figure tells them apart.
TEST(ModelDownload, NoAnnouncedLengthGivesOnlyTheFinalEvent) {
  PieceServer server;
  const std::string body = testing::onnx_model_bytes(std::string(300, 'y'));
  server.route("/m.onnx", Answer{200, "OK", body, 30, false, false});
  testing::TempDir dir;
  RecordingSink sink;
  ProvisioningSources src;
  src.model_url = server.url("/m.onnx");
  // The body arrives complete, but nothing proves it, so the download is refused and its data
  // removed.
  auto unchecked = ensure_diarization_model(sink, dir.path() / "m.onnx", src);
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_EQ(unchecked.error().display(), "Download stream failed: the server did not mark the end of the body, and "
                                         "there is no size or SHA-256 to check it against");
  EXPECT_TRUE(files_in(dir.path()).empty());
  // Written for a moment to get its SHA-256. The folder is removed again so that only the download
  // can put the model in place.
  write_file(dir.path() / "figure" / "m.onnx", body);
  src.model_sha256 = download::sha256_file(dir.path() / "figure" / "m.onnx").value();
  fs::remove_all(dir.path() / "figure");
  // Forgets the events of the refused attempt, since the next lines count those of the second one.
  sink.events.clear();
  ASSERT_TRUE(ensure_diarization_model(sink, dir.path() / "m.onnx", src).has_value());
  // Without a total there is no percentage, so only the completion event is sent, and the log has
  // its first and last line with nothing between.
  EXPECT_EQ(sink.of("diarization-download-progress").size(), 1u);
  EXPECT_EQ(sink.of("system-log").size(), 2u);
}

TEST(ModelDownload, FailuresLeaveNothingBehind) {
  PieceServer server;
  server.route("/stall", Answer{200, "OK", std::string(1000, 'z'), 10, true, true});
  server.route("/ok", Answer{200, "OK", "model bytes", 0, true, false});
  // The stalled case has to stay last: the server holds that connection until it is destroyed and
  // could not answer a later one.
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> sha;
    std::string error_start;
  } cases[] = {
      {"404", "/missing", std::nullopt, "Failed to download model: HTTP 404 Not Found"},
      {"wrong figure", "/ok", std::string(64, '0'), "Download stream failed: SHA-256 "},
      {"stalled", "/stall", std::nullopt, "Download stream failed: "},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    RecordingSink sink;
    ProvisioningSources src;
    src.model_url = server.url(c.path);
    src.model_sha256 = c.sha;
    // The stalled path ends after about this time, well inside the 10 seconds allowed below.
    src.stall_timeout_seconds = 1;
    src.connect_timeout_seconds = 2;
    const auto started = std::chrono::steady_clock::now();
    auto r = ensure_diarization_model(sink, dir.path() / "m.onnx", src);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with(c.error_start)) << c.what << ": " << r.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
    // Progress may have been reported before the failure, but a listener must not be told that the
    // download is complete.
    for (const auto& p : sink.of("diarization-download-progress")) {
      EXPECT_EQ(p.find("complete"), std::string::npos) << c.what;
    }
    for (const auto& l : sink.of("system-log")) EXPECT_EQ(l.find("complete"), std::string::npos) << c.what;
  }
}

TEST(ModelDownload, NoAddressIsRefused) {
  testing::TempDir dir;
  RecordingSink sink;
  // Default sources have no model address. The call says so itself instead of trying a request
  // with an empty one.
  auto r = ensure_diarization_model(sink, dir.path() / "m.onnx", ProvisioningSources{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Diarization model download address is not set");
}

TEST(Progress, StepsOfMoreThanFivePoints) {
  ProgressSteps s;
  std::vector<std::uint32_t> got;
  // Feeds 0 to 100 % in steps of one. A value is reported when it is more than five points above
  // the last one, so the first is 6. After 96 the end at 100 is only four points further and goes
  // unreported; the completion event covers it.
  for (std::uint64_t r = 0; r <= 1000; r += 10) {
    if (auto p = s.update(r, 1000)) got.push_back(*p);
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 96}));
  ProgressSteps big;
  // More bytes than announced are not cut to 100 %: 1000 of 1 is 100000 %.
  EXPECT_EQ(big.update(1000, 1), std::optional<std::uint32_t>(100000));
}

// ---- The runtime ----------------------------------------------------------------------------

struct RuntimeFixture {
  PieceServer server;
  testing::TempDir dir;
  RecordingSink sink;
  ProvisioningSources src;
  RuntimeLayout layout;
  // The candidate list of each initialisation, in order of the calls. An empty list shows that no
  // library was about to be loaded.
  std::vector<std::vector<onnx_runtime::RuntimeCandidate>> inits;
  fs::path exe, data, models;
  std::string library_bytes = std::string(4096, 'L');

  RuntimeFixture() {
    exe = dir.path() / "bin";
    data = dir.path() / "data";
    models = data / "models" / "diarization";
    fs::create_directories(exe);
    fs::create_directories(models);
    layout.exe_dir = exe;
    layout.data_root = data;
    // Stands in for loading the runtime: it notes the candidates and reports success, so the
    // library's bytes need not be a real library. It captures this, so the fixture must not be
    // copied or moved.
    layout.init = [this](const std::vector<onnx_runtime::RuntimeCandidate>& c) -> core::Result<void> {
      inits.push_back(c);
      return {};
    };
    src.runtime_url = server.url("/ort.tgz");
    src.stall_timeout_seconds = 2;
  }
  // A package laid out like the pinned one, with a stand-in library.
  void serve_package(const std::string& member = "package/bin/napi-v6/linux/x64/libonnxruntime.so.1") {
    // The member path has to begin with "package/", because tar is told to pack that folder alone.
    // Archive and source are made inside the test's own folder.
    const fs::path stage = dir.path() / "stage";
    write_file(stage / member, library_bytes);
    const fs::path tgz = dir.path() / "ort.tgz";
    ASSERT_EQ(std::system(("tar -C '" + stage.string() + "' -czf '" + tgz.string() + "' package").c_str()), 0);
    // Both figures are taken from what was just built, since the archive's bytes can differ from
    // run to run. A test that wants a mismatch has to overwrite them after this call.
    src.runtime_sha256 = sha_of(tgz);
    src.library_sha256 = sha_of(stage / member);
    server.route("/ort.tgz", Answer{200, "OK", read_file(tgz), 4096, true, false});
    // With the stage and the archive gone, a library that turns up later can only have come
    // through the download.
    fs::remove_all(stage);
    fs::remove(tgz);
  }
};

TEST(Sources, TheSettingsNameTheAddresses) {
  struct Case {
    const char* runtime_host;
    const char* model_repository;
    const char* runtime_url;
    const char* model_url;
  };
  const Case cases[] = {
      {"https://github.com", "https://models.example/owner/repo",
       "https://github.com/microsoft/onnxruntime/releases/download/v1.22.0/onnxruntime-linux-x64-1.22.0.tgz",
       "https://models.example/owner/repo/resolve/main/diar_streaming_sortformer_4spk-v2.1.onnx"},
      {"https://mirror.example/", "https://models.example/owner/repo//",
       "https://mirror.example/microsoft/onnxruntime/releases/download/v1.22.0/onnxruntime-linux-x64-1.22.0.tgz",
       "https://models.example/owner/repo/resolve/main/diar_streaming_sortformer_4spk-v2.1.onnx"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    // Slashes at the end of a setting are dropped, one or two, so that none are doubled in the
    // address. An empty setting gives an empty address, which the download code reports as not
    // set.
    const auto s = provisioning_sources(c.runtime_host, c.model_repository);
    EXPECT_EQ(s.runtime_url, c.runtime_url);
    EXPECT_EQ(s.model_url, c.model_url);
    // The package has no figure of its own; the library in it always has the pinned one.
    EXPECT_FALSE(s.runtime_sha256.has_value());
    EXPECT_EQ(s.library_sha256, onnx_runtime::onnx_runtime_library_sha256());
  }
}

// A user's own model file: the runtime first, then the check, then the copy into place.
TEST(ModelInstall, OnlyAFileThatOpensReplacesTheModel) {
  // Puts the library beside the program beforehand, so the runtime is found there and the tests of
  // the model file need no download.
  struct RuntimeBeside : RuntimeFixture {
    RuntimeBeside() { write_file(exe / "libonnxruntime.so.1", library_bytes); }
  };
  // Judges by the first word of the file, which lets the test choose the outcome without a real
  // model.
  const ModelFileCheck check = [](const fs::path& p) -> std::expected<void, std::string> {
    if (read_file(p).starts_with("good")) return {};
    return std::unexpected("The file " + p.string() + " is damaged (it is cut short)");
  };
  RuntimeBeside f;
  const fs::path model = f.models / std::string(kDiarizationModelFileName);
  const fs::path chosen = f.dir.path() / "Downloads" / "my-model.onnx";
  write_file(chosen, "good model 1");
  auto got = install_diarization_model_file(f.sink, chosen, f.src, f.layout, check, model);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, model);
  EXPECT_EQ(read_file(model), "good model 1");
  EXPECT_EQ(read_file(chosen), "good model 1") << "the chosen file stays";
  EXPECT_EQ(f.inits.size(), 1u) << "the runtime was made ready for the check";
  EXPECT_EQ(f.sink.of("system-log").back(), "\"Diarization model installed.\"");

  // A file that does not open leaves the model there as it was, and nothing beside it.
  write_file(chosen, "bad model");
  got = install_diarization_model_file(f.sink, chosen, f.src, f.layout, check, model);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "The file " + chosen.string() + " is damaged (it is cut short)");
  EXPECT_EQ(read_file(model), "good model 1");
  // The folder holds the old model alone, so the refused copy has left nothing there.
  EXPECT_EQ(files_in(f.models), std::vector<std::string>{std::string(kDiarizationModelFileName)});

  // Installing the installed file again changes nothing.
  ASSERT_TRUE(install_diarization_model_file(f.sink, model, f.src, f.layout, check, model).has_value());
  EXPECT_EQ(read_file(model), "good model 1");

  // Without a runtime (none beside the program, no address) nothing is checked or installed.
  RuntimeFixture bare;
  bare.src.runtime_url.clear();
  const fs::path other = bare.models / std::string(kDiarizationModelFileName);
  // The chosen file still holds "bad model" from above, yet the error is about the runtime: it has
  // to be ready before the file is checked.
  got = install_diarization_model_file(bare.sink, chosen, bare.src, bare.layout, check, other);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "ONNX Runtime download failed: ONNX Runtime download address is not set");
  EXPECT_FALSE(fs::exists(other));
}

TEST(ModelInstall, TheRealCheckTellsADamagedFile) {
  // The real library must be loaded first, because the check opens the file with it. The build
  // supplies its path.
  ASSERT_TRUE(onnx_runtime::init_onnx_runtime_from(KELVRA_TEST_ORT_LIBRARY).has_value());
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.onnx";
  write_file(file, "not a model");
  auto checked = check_diarization_model_file(file);
  ASSERT_FALSE(checked.has_value());
  // Only the beginning is compared, since the reason in the brackets is not fixed by this test.
  EXPECT_TRUE(checked.error().starts_with("The file " + file.string() + " is damaged (")) << checked.error();
  EXPECT_TRUE(fs::exists(file)) << "the check moves nothing";
}

TEST(RuntimeProvisioning, DownloadsChecksUnpacksAndInstallsBesideTheProgram) {
  RuntimeFixture f;
  f.serve_package();
  auto got = ensure_onnx_runtime(f.sink, f.models, f.src, f.layout);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, f.exe / "libonnxruntime.so.1");
  EXPECT_EQ(read_file(*got), f.library_bytes);
  EXPECT_EQ(files_in(f.exe), std::vector<std::string>{"libonnxruntime.so.1"});  // archive and folder gone
  ASSERT_EQ(f.inits.size(), 1u);
  // The file just installed is the first candidate for loading, ahead of others in the list.
  EXPECT_EQ(f.inits[0][0].path, *got);
  auto logs = f.sink.of("system-log");
  // The number of percentage lines depends on how the pieces arrive, so only the first line and
  // the last two have fixed places.
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs.front(), "\"Downloading ONNX Runtime 1.22.0...\"");
  EXPECT_EQ(logs[logs.size() - 2], "\"Extracting ONNX Runtime...\"");
  EXPECT_EQ(logs.back(), "\"ONNX Runtime ready.\"");
  for (const auto& p : f.sink.of("diarization-download-progress")) {
    EXPECT_NE(p.find("\"file\":\"ONNX Runtime\""), std::string::npos) << p;
    EXPECT_NE(p.find("\"status\":\"Downloading ONNX Runtime...\""), std::string::npos) << p;
  }
  // The next start finds it beside the program and asks for nothing.
  const auto asked = f.server.requests();
  ASSERT_TRUE(ensure_onnx_runtime(f.sink, f.models, f.src, f.layout).has_value());
  EXPECT_EQ(f.server.requests(), asked);
}

TEST(RuntimeProvisioning, AnUnwritableProgramFolderSendsItToTheDataRoot) {
  RuntimeFixture f;
  f.serve_package();
  // A program "folder" below a plain file cannot take the write test (even as root).
  write_file(f.dir.path() / "plain", "x");
  f.layout.exe_dir = f.dir.path() / "plain" / "bin";
  auto got = ensure_onnx_runtime(f.sink, f.models, f.src, f.layout);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // The library falls back to the data root when the program folder cannot be written, and the run
  // still succeeds.
  EXPECT_EQ(*got, f.data / "libonnxruntime.so.1");
  ASSERT_EQ(f.inits.size(), 1u);
  EXPECT_TRUE(f.inits[0][0].verify);  // a data-folder copy is checked again when loaded
}

TEST(RuntimeProvisioning, RefusedArchivesInstallNothing) {
  struct Case {
    const char* what;
    std::string member;
    bool wrong_package_figure, wrong_library_figure;
    std::string error_start;
  } cases[] = {
      {"package figure", "package/bin/napi-v6/linux/x64/libonnxruntime.so.1", true, false, "Download stream failed: SHA-256"},
      {"library figure", "package/bin/napi-v6/linux/x64/libonnxruntime.so.1", false, true,
       "ONNX Runtime library in the archive has SHA-256"},
      {"no library", "package/README", false, false, "Could not find libonnxruntime.so.1 in extracted archive"},
  };
  for (const auto& c : cases) {
    RuntimeFixture f;
    f.serve_package(c.member);
    // Must follow serve_package, which sets both figures to the right values. The package figure
    // is checked on the download, the library figure on the file found in the unpacked archive,
    // and the two cases have different errors.
    if (c.wrong_package_figure) f.src.runtime_sha256 = std::string(64, 'a');
    if (c.wrong_library_figure) f.src.library_sha256 = std::string(64, 'b');
    auto r = ensure_onnx_runtime(f.sink, f.models, f.src, f.layout);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with(c.error_start)) << c.what << ": " << r.error().display();
    // Neither installed nor initialised: the checks come before the library is put in place.
    EXPECT_FALSE(fs::exists(f.exe / "libonnxruntime.so.1")) << c.what;
    EXPECT_TRUE(f.inits.empty()) << c.what;
  }
}

TEST(RuntimeProvisioning, ADataRootCopyIsUsedOnlyWithThePinnedFigure) {
  RuntimeFixture f;
  // An empty program folder leaves the data root as the place where the library can be found.
  f.layout.exe_dir.clear();
  // The real library (pinned figure): found, logged as existing, initialised, nothing fetched.
  fs::copy_file(KELVRA_TEST_ORT_LIBRARY, f.data / "libonnxruntime.so.1");
  fs::permissions(f.data, fs::perms::owner_all);
  auto got = ensure_onnx_runtime(f.sink, f.models, f.src, f.layout);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, f.data / "libonnxruntime.so.1");
  // The server has no route yet, so a download would have failed; the count shows that none was
  // tried.
  EXPECT_EQ(f.server.requests(), 0u);
  // Another file of that name is not loaded: the package is fetched and replaces it.
  write_file(f.data / "libonnxruntime.so.1", "planted");
  f.serve_package();
  got = ensure_onnx_runtime(f.sink, f.models, f.src, f.layout);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(read_file(*got), f.library_bytes);
  // Counts over the whole test: one download for the file with the wrong content, none for the
  // real library before it.
  EXPECT_EQ(f.server.requests(), 1u);
}

TEST(FindLibrary, SearchesSubfoldersMatchesVersionSuffixesAndSkipsFolderLinks) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  // The link leads back to the top folder, so a search that followed it would go round in circles.
  fs::create_directory_symlink(dir.path(), dir.path() / "a" / "loop");
  // Nothing matches yet, and the search has to end in spite of the link.
  EXPECT_FALSE(find_library_in_dir(dir.path(), "libonnxruntime.so").has_value());
  write_file(dir.path() / "a" / "b" / "libonnxruntime.so.1.22.0", "x");
  // Begins with the wanted name but goes on without a dot, so it is not a version suffix and must
  // not match, although it lies nearer the top than the right file.
  write_file(dir.path() / "a" / "libonnxruntime.sox", "x");
  auto hit = find_library_in_dir(dir.path(), "libonnxruntime.so");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, dir.path() / "a" / "b" / "libonnxruntime.so.1.22.0");
  // A folder that does not exist gives no result instead of an exception.
  EXPECT_FALSE(find_library_in_dir(dir.path() / "none", "x").has_value());
}

// ---- Archive extraction ------------------------------------------------------------------------

TEST(ExtractArchive, RefusesMembersThatLeaveTheFolderAndLinks) {
  // Python's archive modules write member names and links as they are told, which is what these
  // cases need. The tar files start with a harmless member, so a refusal comes from the one after
  // it.
  const char* script = R"PY(
import io, sys, tarfile, zipfile
kind, out = sys.argv[1], sys.argv[2]
def tar_with(info, data=b"x"):
    with tarfile.open(out, "w:gz") as t:
        good = tarfile.TarInfo("ok/file.txt"); good.size = 1
        t.addfile(good, io.BytesIO(b"g"))
        info.size = len(data) if info.type == tarfile.REGTYPE else 0
        t.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
if kind == "dotdot": tar_with(tarfile.TarInfo("ok/../../evil.txt"))
if kind == "absolute": tar_with(tarfile.TarInfo("/tmp/evil.txt"))
if kind == "symlink":
    i = tarfile.TarInfo("ok/link"); i.type = tarfile.SYMTYPE; i.linkname = "/etc/passwd"; tar_with(i)
if kind == "hardlink":
    i = tarfile.TarInfo("ok/hard"); i.type = tarfile.LNKTYPE; i.linkname = "ok/file.txt"; tar_with(i)
if kind == "zipdotdot":
    with zipfile.ZipFile(out, "w") as z: z.writestr("../evil.txt", "x")
if kind == "good":
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("dir/a.txt", "alpha"); z.writestr("./b.txt", "beta")
)PY";
  testing::TempDir dir;
  const fs::path py = dir.path() / "make.py";
  write_file(py, script);
  struct Case {
    const char* kind;
    bool ok;
  } cases[] = {{"dotdot", false}, {"absolute", false}, {"symlink", false},
               {"hardlink", false}, {"zipdotdot", false}, {"good", true}};
  for (const auto& c : cases) {
    // Tar and zip files get the same ending, so the format cannot be told from the name.
    const fs::path archive = dir.path() / (std::string(c.kind) + ".arc");
    // Nested this deep so that an escaping member would still land inside the test's folder: from
    // out/dotdot/x, the path "ok/../../evil.txt" leads to out/dotdot/evil.txt, one of the places
    // looked at below.
    const fs::path out = dir.path() / "out" / c.kind / "x";
    // Has to succeed, or a missing archive would pass for a refused one.
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + py.string() + "' " + c.kind + " '" + archive.string() + "'").c_str()), 0);
    auto r = download::extract_archive(archive, out);
    EXPECT_EQ(r.has_value(), c.ok) << c.kind;
    if (!c.ok) {
      EXPECT_TRUE(r.error().display().starts_with("Unsafe archive member: ")) << c.kind << ": " << r.error().display();
      EXPECT_FALSE(fs::exists(dir.path() / "out" / c.kind / "evil.txt")) << c.kind;
      EXPECT_FALSE(fs::exists(dir.path() / "out" / "evil.txt")) << c.kind;
      EXPECT_FALSE(fs::exists(out / "ok" / "link")) << c.kind;
    }
  }
  EXPECT_EQ(read_file(dir.path() / "out" / "good" / "x" / "dir" / "a.txt"), "alpha");
  // The member was named "./b.txt": a leading dot is harmless and leads to the folder itself.
  EXPECT_EQ(read_file(dir.path() / "out" / "good" / "x" / "b.txt"), "beta");
  // A missing archive is reported through the result, like a refused one.
  auto missing = download::extract_archive(dir.path() / "none.zip", dir.path() / "o");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace kelvra::models
