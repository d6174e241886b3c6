#pragma once
// Fetching a file over the network into place. The body goes to a temporary file beside the
// target and only a complete answer is renamed over it: a 2xx status, the whole body, the
// expected size and SHA-256 when the caller knows them. An error page or a cut-off body never
// becomes the file: without a size or SHA-256 to check, the answer must mark where its body
// ends (a Content-Length, chunks, HTTP/2), since a connection closed mid-body would otherwise
// read as the whole body. Only https is accepted (plain http only to the loopback host, which the
// tests' own servers use); certificates are always checked. One download of a given target
// runs at a time in the process; a second caller waits for the first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kelvra::download {

inline constexpr std::string_view kLogTarget = "nuvrel_kelvra::download";

// Larger than any model file the program fetches.
inline constexpr std::uint64_t kDefaultSizeLimit = std::uint64_t{64} << 30;
// What a body of unknown size leaves free in its folder at the least.
inline constexpr std::uint64_t kDefaultKeepFree = std::uint64_t{256} << 20;

struct Request {
  std::string url;
  std::filesystem::path target;
  std::string user_agent;  // empty: libcurl sends none
  std::optional<std::uint64_t> expected_size;
  // The most a body may hold when no expected_size is given, whatever length the server
  // announces: a server that sends without end is stopped here instead of filling the disk,
  // and one that announces more is refused at its first bytes.
  std::uint64_t size_limit = kDefaultSizeLimit;
  // A body of no expected or announced size has the folder's room checked as it grows: it is
  // stopped (Io, the storage full) before it would leave the folder less than this free.
  std::uint64_t keep_free = kDefaultKeepFree;
  std::optional<std::string> sha256;  // hexadecimal, either case
  // A check of the whole body before it is put in place (its format: a model that parses, a
  // file that starts with its magic), for files whose size or digest is not known exactly:
  // given the temporary file, an error text refuses it (Body).
  std::function<std::optional<std::string>(const std::filesystem::path& body)> check;
  // Bytes received so far and the total when the server announced it; called once per piece
  // of the body written to the file, on the downloading thread.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  long connect_timeout_seconds = 30;
  // A transfer slower than one byte a second for this long is given up. There is no limit on
  // the whole transfer: model files run to gigabytes.
  long stall_timeout_seconds = 60;
  // Asked while the transfer runs (and while it waits for its turn), and again just before and
  // just after the file is renamed into place; true ends it (Cancelled) and removes the
  // temporary file, or the renamed file (the file it replaced put back in its place), so that
  // no file lands once a stop was asked for.
  std::function<bool()> should_stop;
  // The final rename is tried this often, with the wait after each failure; on_rename_failed
  // hears each failed attempt's number (1, 2, ...).
  int rename_attempts = 1;
  std::chrono::milliseconds rename_wait{500};
  std::function<void(int attempt)> on_rename_failed;
};

enum class ErrorKind : std::uint8_t {
  BadUrl,      // not https (nor http to the loopback host), or not a URL at all
  Send,        // no answer: connection, TLS, time-out
  HttpStatus,  // an answer outside 200–299
  Body,        // the body broke off, or its size or digest is not the expected one, or it grew
               // past the expected size, the announced length or the size limit, or its end
               // was not marked and nothing else could check it
  Io,          // the temporary file could not be written or renamed, or the folder has not
               // the room for the expected or announced size, or a body of unknown size
               // came to the room it must leave free
  Cancelled,   // should_stop asked to stop
  Rename,      // the complete file could not be renamed into place in rename_attempts tries
};

struct Error {
  ErrorKind kind = ErrorKind::Send;
  long status = 0;      // HttpStatus: the code
  std::string message;  // Send, Body, BadUrl: what went wrong; HttpStatus: "404 Not Found"
  std::optional<core::IoError> io;
  // Body: the bytes received and the length the server announced, when it did.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;

  // The text a caller puts after its own prefix: the message, "HTTP 404 Not Found", or the
  // I/O error's display text.
  std::string display() const;
};

// The code and its standard reason phrase ("404 Not Found"); the code alone when it has none.
std::string status_text(long status);

// Downloads request.url over request.target (replacing what was there) as described above.
std::expected<void, Error> fetch_file(const Request& request);

// As fetch_file, unless the target exists once this caller's turn comes (another caller may
// have just fetched it): then nothing is requested and the result is false.
std::expected<bool, Error> fetch_if_missing(const Request& request);

// A GET whose answer is kept in memory, for small answers (catalogues, lists), under the same
// address rules as the file downloads (https; http to the loopback host only; redirects only
// to https; certificates checked). The whole exchange must end within the limit.
struct TextRequest {
  std::string url;
  // Appended to the address's query in this order, each key and value URL-encoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::chrono::milliseconds limit{30'000};
};

struct TextAnswer {
  long status = 0;
  std::string body;
};

// The 2xx answer with its whole body. Errors: BadUrl; Send when no answer head came
// (connection, TLS, the limit); HttpStatus for an answer outside 200–299; Body when the body
// broke off after the head (the limit included).
std::expected<TextAnswer, Error> get_text(const TextRequest& request);

// The suffixes of the names that only a download's work in progress uses: its temporary body,
// the file it set aside to replace, and an archive being unpacked (the package and the folder
// it is unpacked into).
inline constexpr std::string_view kDownloadingSuffix = ".downloading";
inline constexpr std::string_view kSetAsideSuffix = ".replaced";
inline constexpr std::string_view kUnpackingSuffix = ".unpacking";

// A fresh name beside target for such work: ".<target's name>.<pid>.<n><suffix>", marked with
// this process so that a later start can tell a killed run's leftovers from a running one's.
std::filesystem::path working_name(const std::filesystem::path& target, std::string_view suffix);

// Clears what downloads of an earlier run left behind when they were killed before their end,
// in folder and the folders below it (links are not followed): the working names of processes
// that no longer run. Temporary bodies and unpacking folders are removed; a file set aside is
// put back in its place when that is empty (the replacement never arrived), and removed
// otherwise. The paths cleared.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder);

// The SHA-256 of a file as lowercase hexadecimal.
std::expected<std::string, core::IoError> sha256_file(const std::filesystem::path& path);

}  // namespace kelvra::download
