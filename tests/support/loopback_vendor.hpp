#pragma once
// The model vendor's catalogue, downloads and code hosting served by a loopback server of the
// test's own for as long as this lives (under /api/public/v1, /dl and /gh); the addresses in
// use before come back after it, whatever the test's end.

#include "models/catalogue.hpp"
#include "support/loopback_http_server.hpp"

namespace kelvra::testing {

struct LoopbackVendor {
  LoopbackHttpServer server;
  models::VendorEndpoints saved = models::vendor_endpoints();

  LoopbackVendor() {
    models::VendorEndpoints e;
    e.catalogue_base = server.base_url() + "/api/public/v1";
    e.download_base = server.base_url() + "/dl";
    e.code_hosting_base = server.base_url() + "/gh";
    models::set_vendor_endpoints(e);
  }
  ~LoopbackVendor() { models::set_vendor_endpoints(saved); }
  LoopbackVendor(const LoopbackVendor&) = delete;
  LoopbackVendor& operator=(const LoopbackVendor&) = delete;
};

}  // namespace kelvra::testing
