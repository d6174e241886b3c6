#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kelvra::json {
namespace {

// Lays out shortest digits in the writers' style. `max_point` is the largest position of
// the decimal point still written without exponent, `min_point` the smallest (exclusive).
// The text is made in a buffer of its own and added to `out` in one piece.
void layout(std::string& out, bool negative, std::string_view digits, int exp10, int max_point, int min_point) {
  char buf[80];
  char* p = buf;
  const auto put = [&](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  const auto zeros = [&](int count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  if (negative) *p++ = '-';
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int point = length + k;        // 10^(point-1) <= |value| < 10^point
  if (k >= 0 && point <= max_point) {
    put(digits);
    zeros(k);
    put(".0");
  } else if (point > 0 && point <= max_point) {
    put(digits.substr(0, static_cast<std::size_t>(point)));
    *p++ = '.';
    put(digits.substr(static_cast<std::size_t>(point)));
  } else if (point > min_point && point <= 0) {
    put("0.");
    zeros(-point);
    put(digits);
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      put(digits.substr(1));
    }
    *p++ = 'e';
    p = std::to_chars(p, buf + sizeof buf, point - 1).ptr;
  }
  out.append(buf, p);
}

template <class F>
void append_float(std::string& out, F value, int max_point, int min_point) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // The shortest round-trip digits of the value at its own width, in scientific form:
  // "d.ddde+XX" or "de-XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  // The exponent is a sign and two or three digits at the end.
  std::size_t e = sci.size();
  int exp10 = 0, scale = 1;
  while (e > 0 && sci[e - 1] >= '0' && sci[e - 1] <= '9') {
    exp10 += (sci[e - 1] - '0') * scale;
    scale *= 10;
    --e;
  }
  if (e > 0 && sci[e - 1] == '-') exp10 = -exp10;
  e -= 2;  // the sign and the 'e'
  char digits[32];
  std::size_t n = 0;
  digits[n++] = sci[0];
  for (std::size_t i = 2; i < e; ++i) digits[n++] = sci[i];  // after "d."
  layout(out, negative, std::string_view(digits, n), exp10, max_point, min_point);
}

}  // namespace

void append_f64(std::string& out, double value) { append_float(out, value, 16, -5); }
void append_f32(std::string& out, float value) { append_float(out, value, 13, -6); }

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string f64_text(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string f32_text(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

double f32_as_f64(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  double wide = 0;
  std::from_chars(buf, res.ptr, wide);
  return wide;
}

}  // namespace kelvra::json
