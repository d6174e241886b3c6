#include "download/download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "download/curl_calls.hpp"
#include "download/http_client.hpp"
#include "platform/crypto_calls.hpp"

namespace kelvra::download {
namespace fs = std::filesystem;
using platform::libcrypto;

namespace {

Error make_error(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

Error io_error(core::IoError io) {
  Error e;
  e.kind = ErrorKind::Io;
  e.message = io.display();
  e.io = std::move(io);
  return e;
}

// https anywhere; http only to the loopback host.
std::expected<void, Error> check_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(detail::libcurl().curl_url_cleanup)> u(detail::libcurl().curl_url(), detail::libcurl().curl_url_cleanup);
  if (!u || detail::libcurl().curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(make_error(ErrorKind::BadUrl, "invalid URL: " + url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  detail::libcurl().curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  detail::libcurl().curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "";
  std::string h = host ? host : "";
  detail::libcurl().curl_free(scheme);
  detail::libcurl().curl_free(host);
  if (s == "https") return {};
  if (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]")) return {};
  return std::unexpected(make_error(ErrorKind::BadUrl, "only https downloads are allowed: " + url));
}

// Targets being downloaded in this process; a second caller for one waits. Never destroyed: a
// download on a pool thread may still end while the process exits and its statics go.
struct BusyTargets {
  std::mutex mutex;
  std::condition_variable cv;
  std::set<fs::path> targets;
};
BusyTargets& busy() {
  static BusyTargets* const targets = new BusyTargets;
  return *targets;
}

class TargetTurn {
 public:
  // Waits for the turn; a caller whose should_stop answers true meanwhile gives up (held() false).
  explicit TargetTurn(fs::path target, const std::function<bool()>& should_stop = {}) : target_(std::move(target)) {
    BusyTargets& b = busy();
    std::unique_lock lock(b.mutex);
    while (b.targets.contains(target_)) {
      if (should_stop && should_stop()) return;
      b.cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    b.targets.insert(target_);
    held_ = true;
  }
  ~TargetTurn() {
    if (!held_) return;
    BusyTargets& b = busy();
    {
      std::lock_guard lock(b.mutex);
      b.targets.erase(target_);
    }
    b.cv.notify_all();
  }
  bool held() const { return held_; }
  TargetTurn(const TargetTurn&) = delete;
  TargetTurn& operator=(const TargetTurn&) = delete;

 private:
  fs::path target_;
  bool held_ = false;
};

fs::path temporary_for(const fs::path& target) { return working_name(target, kDownloadingSuffix); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A working_name taken apart: the process that made it, its suffix and the name it was made for.
struct WorkingName {
  pid_t owner = 0;
  std::string_view suffix;
  std::string_view target;
};

std::optional<WorkingName> parse_working_name(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  std::string_view suffix;
  for (const std::string_view s : {kDownloadingSuffix, kSetAsideSuffix, kUnpackingSuffix}) {
    if (name.ends_with(s)) suffix = s;
  }
  if (suffix.empty()) return std::nullopt;
  name.remove_suffix(suffix.size());
  const auto counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || !all_digits(name.substr(counter_dot + 1))) return std::nullopt;
  name = name.substr(0, counter_dot);
  const auto pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot < 2 || !all_digits(name.substr(pid_dot + 1))) return std::nullopt;
  const std::string_view pid = name.substr(pid_dot + 1);
  if (pid.size() > 9) return std::nullopt;
  return WorkingName{static_cast<pid_t>(std::stol(std::string(pid))), suffix, name.substr(1, pid_dot - 1)};
}

bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// The Content-Length of the answer, when it gave one.
std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (detail::libcurl().curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

struct Transfer {
  bool stopped = false;
  std::exception_ptr failure;
  CURL* curl = nullptr;
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t received = 0;
  bool bad_status = false;
  std::optional<core::IoError> write_error;
  const Request* request = nullptr;
  // Set with the first bytes of the body: the most it may hold.
  std::optional<std::uint64_t> limit;
  // The body went past the limit.
  bool too_long = false;
  // The answer (the last one, after redirects) said where its body ends: chunks of HTTP/1.1.
  bool chunked = false;
  // No size was expected or announced: the room is checked again once received passes this.
  std::optional<std::uint64_t> next_room_check;
};

// How much of a body of unknown size arrives between two checks of the room.
constexpr std::uint64_t kRoomCheckStep = std::uint64_t{1} << 20;

// The room the folder has for a new file; nothing when the system does not say.
std::optional<std::uint64_t> free_space(const fs::path& folder) {
  std::error_code ec;
  const auto info = fs::space(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return std::nullopt;
  return info.available;
}

core::IoError no_room(std::uint64_t needed, std::uint64_t available) {
  return core::IoError::custom(core::IoErrorKind::StorageFull,
                               "not enough free space: " + std::to_string(needed) + " bytes needed, " +
                                   std::to_string(available) + " available");
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  detail::libcurl().curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->bad_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->limit) {
    // The first bytes of the body: the headers are in, so the announced length is known.
    const auto announced = announced_length(t->curl);
    // An expected size had its room checked before the request went out; an announced one
    // is checked now.
    t->limit = t->request->expected_size ? t->request->expected_size : announced;
    if (!t->request->expected_size && announced) {
      const auto room = free_space(t->request->target.parent_path());
      if (room && *announced > *room) {
        t->write_error = no_room(*announced, *room);
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (!t->limit) {
      t->limit = t->request->size_limit;
      t->next_room_check = 0;
    }
    // Without an expected size the limit bounds an announced length too.
    if (!t->request->expected_size && *t->limit > t->request->size_limit) {
      t->limit = t->request->size_limit;
      t->too_long = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->received + n > *t->limit) {
    t->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->next_room_check && t->received + n >= *t->next_room_check) {
    const auto room = free_space(t->request->target.parent_path());
    if (room && *room < n + t->request->keep_free) {
      t->write_error = no_room(n + t->request->keep_free, *room);
      return CURL_WRITEFUNC_ERROR;
    }
    t->next_room_check = t->received + n + kRoomCheckStep;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_error = core::IoError::last_os_error();
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(w);
  }
  libcrypto().EVP_DigestUpdate(t->digest, data, n);
  t->received += n;
  // Nothing may be thrown through libcurl: a caller's exception is kept and thrown again once
  // the transfer has ended.
  try {
    if (t->request->on_progress && n > 0) t->request->on_progress(t->received, announced_length(t->curl));
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Each header line of each answer; a status line begins the next answer (a redirect's target).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  std::ranges::transform(line, line.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (line.starts_with("http/")) t->chunked = false;
  else if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos) t->chunked = true;
  return n;
}

// Whether the answer marked the end of its body: a Content-Length, chunks, or a protocol whose
// streams end explicitly. Without any of these, a connection that broke off mid-body reads as
// a whole body.
bool body_end_marked(CURL* curl, const Transfer& t) {
  if (t.chunked || announced_length(curl)) return true;
  long version = 0;
  if (detail::libcurl().curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return false;
  return version >= CURL_HTTP_VERSION_2_0;
}

bool stop_asked(const Request& request) { return request.should_stop && request.should_stop(); }

std::unexpected<Error> cancelled(std::uint64_t received) {
  Error e = make_error(ErrorKind::Cancelled, "the download was cancelled");
  e.received = received;
  return std::unexpected(std::move(e));
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (t->request->should_stop && t->request->should_stop()) {
      t->stopped = true;
      return 1;
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 1;
  }
  return 0;
}

std::string to_hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Send: libcurl cannot be opened.
std::expected<void, Error> curl_ready() {
  if (const std::string& missing = detail::libcurl().unavailable(); !missing.empty()) {
    return std::unexpected(make_error(ErrorKind::Send, missing));
  }
  return {};
}

// Renames the checked temporary file over the target (see Request::should_stop and
// rename_attempts).
std::expected<void, Error> put_in_place(const fs::path& temporary, const Request& request, std::uint64_t received) {
  std::error_code ec;
  const auto discard_temporary = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  // A file being replaced is kept under a second name of this process (a link to it, so that
  // the target is replaced in one step as before): a stop that comes while the new one is
  // renamed puts it back, and the next start after a kill removes the second name. Where no
  // link can be made the replacement goes ahead unguarded.
  std::optional<fs::path> aside;
  if (fs::is_regular_file(fs::symlink_status(request.target, ec))) {
    const fs::path name = working_name(request.target, kSetAsideSuffix);
    fs::create_hard_link(request.target, name, ec);
    if (!ec) aside = name;
  }
  const auto drop_aside = [&] {
    std::error_code ignored;
    if (aside) fs::remove(*aside, ignored);
  };
  const int attempts = std::max(1, request.rename_attempts);
  for (int attempt = 1;; ++attempt) {
    ec.clear();
    fs::rename(temporary, request.target, ec);
    if (!ec) break;
    if (attempts == 1) {
      discard_temporary();
      drop_aside();
      return std::unexpected(io_error(core::IoError::from_error_code(ec)));
    }
    if (request.on_rename_failed) request.on_rename_failed(attempt);
    std::this_thread::sleep_for(request.rename_wait);
    if (attempt == attempts) {
      discard_temporary();
      drop_aside();
      Error e = make_error(ErrorKind::Rename, core::IoError::from_error_code(ec).display());
      e.io = core::IoError::from_error_code(ec);
      return std::unexpected(std::move(e));
    }
  }
  // A stop that came while the file was renamed: the caller's clean-up may already have looked
  // for the file and found nothing, so the new file goes again here, the old one back in its
  // place.
  if (stop_asked(request)) {
    std::error_code ignored;
    if (aside) {
      fs::rename(*aside, request.target, ignored);
    } else {
      fs::remove(request.target, ignored);
    }
    return cancelled(received);
  }
  drop_aside();
  return {};
}

std::expected<void, Error> fetch_locked(const Request& request) {
  if (auto ready = curl_ready(); !ready) return ready;
  // The body's SHA-256 is taken as it arrives.
  if (const std::string& missing = libcrypto().unavailable(); !missing.empty()) {
    return std::unexpected(make_error(ErrorKind::Send, missing));
  }
  if (auto ok = check_url(request.url); !ok) return ok;

  const fs::path temporary = temporary_for(request.target);
  std::error_code ec;
  if (!request.target.parent_path().empty()) fs::create_directories(request.target.parent_path(), ec);
  if (ec) return std::unexpected(io_error(core::IoError::from_error_code(ec)));
  if (request.expected_size) {
    if (const auto room = free_space(request.target.parent_path()); room && *request.expected_size > *room) {
      return std::unexpected(io_error(no_room(*request.expected_size, *room)));
    }
  }

  Transfer t;
  t.request = &request;
  t.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (t.fd < 0) return std::unexpected(io_error(core::IoError::last_os_error()));
  std::unique_ptr<EVP_MD_CTX, decltype(libcrypto().EVP_MD_CTX_free)> digest(libcrypto().EVP_MD_CTX_new(),
                                                                      libcrypto().EVP_MD_CTX_free);
  libcrypto().EVP_DigestInit_ex(digest.get(), libcrypto().EVP_sha256(), nullptr);
  t.digest = digest.get();
  std::unique_ptr<CURL, decltype(detail::libcurl().curl_easy_cleanup)> curl(detail::libcurl().curl_easy_init(),
                                                                       detail::libcurl().curl_easy_cleanup);
  t.curl = curl.get();

  auto discard = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  if (!curl) {
    discard();
    return std::unexpected(make_error(ErrorKind::Send, "could not create an HTTP client"));
  }

  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  detail::libcurl().curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  detail::libcurl().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // A redirect may only lead to https; http is for the loopback test servers only.
  detail::libcurl().curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  detail::libcurl().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_seconds);
  if (!request.user_agent.empty()) detail::libcurl().curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  detail::libcurl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = detail::libcurl().curl_easy_perform(c);
  long status = 0;
  detail::libcurl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (t.failure) {
    discard();
    std::rethrow_exception(t.failure);
  }
  if (t.write_error) {
    discard();
    return std::unexpected(io_error(*t.write_error));
  }
  if (t.too_long) {
    discard();
    Error e = make_error(ErrorKind::Body, "the body is longer than " + std::to_string(*t.limit) + " bytes");
    e.received = t.received;
    return std::unexpected(std::move(e));
  }
  // An empty error page reaches no write callback: the status is checked here as well.
  if (t.bad_status || (rc == CURLE_OK && (status < 200 || status > 299))) {
    discard();
    Error e;
    e.kind = ErrorKind::HttpStatus;
    e.status = status;
    e.message = status_text(status);
    return std::unexpected(std::move(e));
  }
  if (t.stopped || (request.should_stop && rc == CURLE_ABORTED_BY_CALLBACK)) {
    discard();
    Error e = make_error(ErrorKind::Cancelled, "the download was cancelled");
    e.received = t.received;
    return std::unexpected(std::move(e));
  }
  if (rc != CURLE_OK) {
    discard();
    std::string text = error_text[0] ? std::string(error_text) : std::string(detail::libcurl().curl_easy_strerror(rc));
    const bool body = t.received > 0 || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR;
    Error e = make_error(body ? ErrorKind::Body : ErrorKind::Send, std::move(text));
    e.received = t.received;
    e.announced = announced_length(c);
    return std::unexpected(std::move(e));
  }
  // Nothing else would tell a body cut short from a whole one.
  if (!request.expected_size && !request.sha256 && !body_end_marked(c, t)) {
    discard();
    Error e = make_error(ErrorKind::Body,
                         "the server did not mark the end of the body, and there is no size or SHA-256 to check it against");
    e.received = t.received;
    return std::unexpected(std::move(e));
  }
  if (request.expected_size && t.received != *request.expected_size) {
    discard();
    return std::unexpected(make_error(ErrorKind::Body, "received " + std::to_string(t.received) +
                                                           " bytes, expected " +
                                                           std::to_string(*request.expected_size)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  libcrypto().EVP_DigestFinal_ex(t.digest, md, &md_len);
  const std::string got = to_hex(md, md_len);
  if (request.sha256 && lower(*request.sha256) != got) {
    discard();
    return std::unexpected(make_error(ErrorKind::Body, "SHA-256 " + got + " does not match the expected " +
                                                           lower(*request.sha256)));
  }
  if (::fsync(t.fd) != 0 || ::close(t.fd) != 0) {
    t.fd = -1;
    auto err = core::IoError::last_os_error();
    discard();
    return std::unexpected(io_error(std::move(err)));
  }
  t.fd = -1;
  if (request.check) {
    if (auto refused = request.check(temporary)) {
      discard();
      Error e = make_error(ErrorKind::Body, std::move(*refused));
      e.received = t.received;
      return std::unexpected(std::move(e));
    }
  }
  // A stop asked for after the last piece (while the file was synced or checked) still wins:
  // the file is not put in place.
  if (stop_asked(request)) {
    discard();
    return cancelled(t.received);
  }
  if (auto placed = put_in_place(temporary, request, t.received); !placed) return placed;
  core::log_info(kLogTarget, "Downloaded {} ({} bytes) to {}", request.url, t.received, request.target.string());
  return {};
}

}  // namespace

fs::path working_name(const fs::path& target, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1)) + std::string(suffix);
  return target.parent_path() / name;
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_symlink(kind_ec)) continue;
    const bool folder_entry = it->is_directory(kind_ec);
    // The parts are views into the name, which is kept while they are used.
    const std::string name = it->path().filename().string();
    const auto working = parse_working_name(name);
    if (!working || process_runs(working->owner)) continue;
    // What an unpacking folder holds goes with it.
    if (folder_entry) it.disable_recursion_pending();
    std::error_code gone;
    if (working->suffix == kSetAsideSuffix) {
      const fs::path original = it->path().parent_path() / std::string(working->target);
      if (!fs::exists(fs::symlink_status(original, gone))) {
        fs::rename(it->path(), original, gone);
        if (!gone) {
          core::log_info(kLogTarget, "Put back {}, whose replacement never arrived", original.string());
          removed.push_back(it->path());
        }
        continue;
      }
    }
    if (fs::remove_all(it->path(), gone) > 0 && !gone) {
      core::log_info(kLogTarget, "Removed the unfinished download {}", it->path().string());
      removed.push_back(it->path());
    }
  }
  return removed;
}

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::HttpStatus: return "HTTP " + message;
    case ErrorKind::Io: return io ? io->display() : message;
    default: return message;
  }
}

std::string status_text(long status) {
  const auto reason = reason_phrase(status);
  if (reason.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

static Error cancelled_error() { return make_error(ErrorKind::Cancelled, "the download was cancelled"); }

std::expected<void, Error> fetch_file(const Request& request) {
  TargetTurn turn(request.target, request.should_stop);
  if (!turn.held()) return std::unexpected(cancelled_error());
  return fetch_locked(request);
}

std::expected<bool, Error> fetch_if_missing(const Request& request) {
  TargetTurn turn(request.target, request.should_stop);
  if (!turn.held()) return std::unexpected(cancelled_error());
  std::error_code ec;
  if (fs::exists(request.target, ec)) return false;
  auto r = fetch_locked(request);
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

std::expected<TextAnswer, Error> get_text(const TextRequest& request) {
  if (auto ready = curl_ready(); !ready) return std::unexpected(std::move(ready.error()));
  std::unique_ptr<CURLU, decltype(detail::libcurl().curl_url_cleanup)> u(detail::libcurl().curl_url(), detail::libcurl().curl_url_cleanup);
  if (!u || detail::libcurl().curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(make_error(ErrorKind::BadUrl, "invalid URL: " + request.url));
  }
  for (const auto& [key, value] : request.query) {
    const std::string pair = key + "=" + value;
    if (detail::libcurl().curl_url_set(u.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return std::unexpected(make_error(ErrorKind::BadUrl, "invalid query for URL: " + request.url));
    }
  }
  char* full = nullptr;
  if (detail::libcurl().curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
    return std::unexpected(make_error(ErrorKind::BadUrl, "invalid URL: " + request.url));
  }
  const std::string url = full;
  detail::libcurl().curl_free(full);
  if (auto ok = check_url(url); !ok) return std::unexpected(std::move(ok.error()));

  // The one HTTP client of the program, collecting the body.
  TextAnswer answer;
  StreamedRequest get;
  get.method = "GET";
  get.url = url;
  get.total_limit = request.limit;
  get.on_body = [&](long, std::string_view bytes) {
    answer.body.append(bytes);
    return true;
  };
  auto sent = send_streamed(get);
  if (!sent) {
    answer.status = sent.error().status;
    return std::unexpected(make_error(sent.error().kind == StreamedFailure::Body ? ErrorKind::Body : ErrorKind::Send,
                                      sent.error().message));
  }
  answer.status = *sent;
  if (answer.status < 200 || answer.status > 299) {
    Error e;
    e.kind = ErrorKind::HttpStatus;
    e.status = answer.status;
    e.message = status_text(answer.status);
    return std::unexpected(std::move(e));
  }
  return answer;
}

std::expected<std::string, core::IoError> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::IoError::custom(core::IoErrorKind::NotFound, "cannot open " + path.string()));
  if (const std::string& missing = libcrypto().unavailable(); !missing.empty()) {
    return std::unexpected(core::IoError::custom(core::IoErrorKind::Other, missing));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(libcrypto().EVP_MD_CTX_free)> digest(libcrypto().EVP_MD_CTX_new(),
                                                                      libcrypto().EVP_MD_CTX_free);
  libcrypto().EVP_DigestInit_ex(digest.get(), libcrypto().EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) libcrypto().EVP_DigestUpdate(digest.get(), buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::unexpected(core::IoError::custom(core::IoErrorKind::Other, "cannot read " + path.string()));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  libcrypto().EVP_DigestFinal_ex(digest.get(), md, &md_len);
  return to_hex(md, md_len);
}

}  // namespace kelvra::download
