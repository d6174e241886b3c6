#pragma once
// The bare web views of the benchmarks' floors load the program's embedded pages through a
// URI scheme of their own, as the shell does, with nothing of the shell around them.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <string>

#include "dist/embedded_pages.hpp"
#include "window-shell/page_assets.hpp"

namespace kelvra::bench {

// The handler given to webkit_web_context_register_uri_scheme: answers a request with the
// embedded page of its path, or with "no page".
inline void serve_embedded_page(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto* asset = kelvra::shell::find_asset(kelvra::dist::embedded_pages(), path ? path : "");
  auto bytes = asset ? kelvra::shell::decode_asset(*asset)
                     : kelvra::shell::ShellResult<std::string>(kelvra::shell::shell_error("no page"));
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  const std::string type(asset->content_type);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), type.c_str());
  g_object_unref(stream);
  g_bytes_unref(data);
}

}  // namespace kelvra::bench
