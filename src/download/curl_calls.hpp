#pragma once
// libcurl, opened on the first request rather than linked: with the TLS, LDAP, SSH and other
// libraries it brings it is some dozen libraries, whose loading and symbol binding every start
// would pay for, before the main page is shown, though nothing is fetched until later.

// The calls are made through pointers: the header's type-checking macros would name the
// linked functions instead.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

#include "platform/library_calls.hpp"

// The calls the download library makes, found in libcurl by name. curl_easy_setopt and
// curl_easy_getinfo are variadic: a pointer of their declared type calls them as they are.
#define KELVRA_CURL_CALLS(X) \
  X(curl_easy_cleanup) \
  X(curl_easy_getinfo) \
  X(curl_easy_init) \
  X(curl_easy_perform) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_free) \
  X(curl_global_init) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_cleanup) \
  X(curl_url_get) \
  X(curl_url_set) \
  X(curl_url_strerror)

namespace kelvra::download::detail {

struct CurlCalls : platform::LibraryCalls {
  KELVRA_CURL_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

// The table, opened (and libcurl's process-wide set-up done) on the first call. Its calls may
// be made only once its unavailable() ("libcurl could not be opened: <why>") is empty.
const CurlCalls& libcurl();

}  // namespace kelvra::download::detail
