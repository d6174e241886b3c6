#pragma once
// What the record tests share: their golden files, and the error of a read (or "(read)").

#include <expected>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace kelvra::records::test {

// A golden file of tests/records/golden/, whole and byte for byte.
inline std::string golden(std::string_view name) {
  return testing::read_file(std::string(KELVRA_RECORDS_GOLDEN) + "/" + std::string(name));
}

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("(read)") : r.error();
}

}  // namespace kelvra::records::test
