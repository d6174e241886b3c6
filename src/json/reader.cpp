#include "core/error.hpp"
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8.hpp"
#include "json/messages.hpp"

namespace kelvra::json {
namespace {

// Bytes that end the fast scan of a string: the quotation mark, the backslash and the
// control characters.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The position of the first byte at or after `pos` that stops the scan of a string (the
// quotation mark, the backslash or a control character), or `size` when none does. `high`
// gathers the bytes passed over, so that a text of ASCII only is not checked for its UTF-8.
#if defined(__SSE2__)
// A byte stops the scan when it is the quotation mark, the backslash or a control character
// (whose unsigned maximum with 0x1f is 0x1f).
[[gnu::always_inline]] inline std::uint32_t stops_in(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(stops));
}

[[gnu::always_inline]] inline std::size_t find_stop(const char* data, std::size_t pos, std::size_t size, unsigned& high) {
  while (size - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const unsigned stop = stops_in(v);
    const auto top = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stop != 0) {
      const int n = std::countr_zero(stop);
      high |= top & ((1U << n) - 1);
      return pos + static_cast<std::size_t>(n);
    }
    high |= top;
    pos += 16;
  }
  while (pos < size) {
    const auto b = static_cast<unsigned char>(data[pos]);
    if (kStringStop[b]) break;
    high |= b & 0x80U;
    ++pos;
  }
  return pos;
}
#else
inline std::size_t find_stop(const char* data, std::size_t pos, std::size_t size, unsigned& high) {
  // Eight bytes at a time, each tested on the whole word at once: a byte below 0x20, the
  // quotation mark or the backslash. Exact in both directions, so the byte-wise scan that
  // follows finds the same stop at the same place.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (size - pos >= 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, data + pos, sizeof x);
    const std::uint64_t stop =
        ((x - ones * 0x20) & ~x & highs) | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'));
    if (stop != 0) break;
    if ((x & highs) != 0) high |= 0x80U;
    pos += 8;
  }
  while (pos < size) {
    const auto b = static_cast<unsigned char>(data[pos]);
    if (kStringStop[b]) break;
    high |= b & 0x80U;
    ++pos;
  }
  return pos;
}
#endif

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The one-letter escapes: the byte each stands for, after the backslash; 0 for the others.
constexpr auto kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Writes the UTF-8 form of a code point (one to four bytes) at `to`; past it.
char* put_utf8(char* to, std::uint32_t cp) {
  if (cp < 0x80) {
    *to++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *to++ = static_cast<char>(0xc0 | (cp >> 6));
    *to++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *to++ = static_cast<char>(0xe0 | (cp >> 12));
    *to++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *to++ = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *to++ = static_cast<char>(0xf0 | (cp >> 18));
    *to++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *to++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *to++ = static_cast<char>(0x80 | (cp & 0x3f));
  }
  return to;
}

// The decimal exponent of the first significant digit of a number text with at least
// one digit other than zero ("123.4e5" gives 7, "0.004" gives -3).
std::int64_t decimal_exponent(std::string_view number) {
  std::int64_t exponent = 0;
  const auto e = number.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp_text = number.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    number = number.substr(0, e);
  }
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const auto point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const auto first_whole = whole.find_first_not_of('0');
  if (first_whole != std::string_view::npos) {
    return exponent + static_cast<std::int64_t>(whole.size() - first_whole) - 1;
  }
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : number.substr(point + 1);
  return exponent - static_cast<std::int64_t>(fraction.find_first_not_of('0')) - 1;
}

// The fast path of decimal numbers: a significand of at most 2^53 and a power of ten of
// at most 10^22 are both exact doubles, so one multiplication or division, correctly rounded,
// gives the double nearest to the decimal value, as the general conversion does. It needs
// doubles evaluated at their own width (not on the x87 stack).
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
constexpr bool kFastNumbers = true;
#else
constexpr bool kFastNumbers = false;
#endif

// Fraction digits are gathered into the significand while it stays below this (at most 19
// digits, no overflow); one more makes the number take the general path.
constexpr std::uint64_t kFastSignificandLimit = 1'000'000'000'000'000'000ULL;
constexpr std::uint64_t kExactSignificandMax = std::uint64_t{1} << 53;

constexpr std::array<double, 23> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// significand * 10^exp10 into `out` when the fast path computes it exactly rounded; false
// when the general conversion must.
bool exact_decimal(std::uint64_t significand, std::int64_t exp10, double& out) {
  if (!kFastNumbers || significand > kExactSignificandMax) return false;
  if (exp10 >= -22 && exp10 <= 22) {
    const auto value = static_cast<double>(significand);
    out = exp10 < 0 ? value / kPowersOfTen[static_cast<std::size_t>(-exp10)]
                    : value * kPowersOfTen[static_cast<std::size_t>(exp10)];
    return true;
  }
  // A larger exponent whose surplus over 22 moves into the significand while that stays
  // exact (1e23 is 10 * 1e22).
  if (exp10 > 22 && exp10 <= 22 + 15) {
    std::uint64_t wide = significand;
    for (std::int64_t k = 22; k < exp10; ++k) {
      wide *= 10;
      if (wide > kExactSignificandMax) return false;
    }
    out = static_cast<double>(wide) * kPowersOfTen[22];
    return true;
  }
  return false;
}

}  // namespace

bool Reader::fail_at(std::string_view message, std::size_t at) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = true;
  error_at_ = at;
  message_.assign(message);
  return false;
}

bool Reader::error(std::string_view message) { return fail_at(message, pos_); }

bool Reader::peek_error(std::string_view message) { return fail_at(message, std::min(size_, pos_ + 1)); }

bool Reader::custom(std::string message) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = false;
  message_ = std::move(message);
  return false;
}

void Reader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    error_at_ = pos_;
  }
}

std::string Reader::error_text() const {
  if (!positioned_) return message_;
  const std::string_view consumed(data_, error_at_);
  const auto last_newline = consumed.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto line = 1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.begin() + line_start, '\n'));
  const std::size_t column = error_at_ - line_start;
  return message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool Reader::parse_ident_slow(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= size_) return error(text::kEofValue);
    if (data_[pos_++] != expected) return error(text::kExpectedIdent);
  }
  return true;
}

bool Reader::parse_number_slow(Number& out) {
  const std::size_t start = pos_;
  out.integer_text = {};
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  if (pos_ >= size_) return error(text::kEofValue);
  const int first = static_cast<unsigned char>(data_[pos_++]);
  std::uint64_t significand = 0;
  bool is_float = false;
  bool too_large = false;  // an integer literal beyond 64 bits
  bool nonzero = false;
  // For the fast path of floats: whether `significand` holds every digit read (integer and
  // fraction), and how many of them follow the decimal point.
  bool exact = true;
  std::int64_t fraction_digits = 0;
  if (first == '0') {
    if (is_digit(peek())) return peek_error(text::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (significand > (kMax - digit) / 10) {
        // Too large for 64 bits: it becomes a float.
        is_float = true;
        too_large = true;
        exact = false;
        while (is_digit(peek())) eat();
        break;
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return error(text::kInvalidNumber);
  }
  if (peek() == '.') {
    eat();
    too_large = false;
    bool any = false;
    while (is_digit(peek())) {
      const int digit = peek() - '0';
      nonzero = nonzero || digit != 0;
      eat();
      any = true;
      if (exact && significand < kFastSignificandLimit) {
        significand = significand * 10 + static_cast<std::uint64_t>(digit);
        ++fraction_digits;
      } else {
        exact = false;
      }
    }
    if (!any) return peek_error(peek() == kEof ? text::kEofValue : text::kInvalidNumber);
    is_float = true;
  }
  std::int32_t exp = 0;
  bool positive_exp = true;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    too_large = false;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    if (pos_ >= size_) return error(text::kEofValue);
    const int d0 = static_cast<unsigned char>(data_[pos_++]);
    if (!is_digit(d0)) return error(text::kInvalidNumber);
    exp = d0 - '0';
    while (is_digit(peek())) {
      eat();
      const int digit = data_[pos_ - 1] - '0';
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: out of range upwards, zero downwards.
        if (nonzero && positive_exp) return error(text::kNumberOutOfRange);
        while (is_digit(peek())) eat();
        out.kind = Number::Kind::floating;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::unsigned_int;
      out.u = significand;
    } else if (significand == 0) {
      // "-0" is not an integer: it keeps its sign as a float.
      out.kind = Number::Kind::floating;
      out.f = -0.0;
    } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::signed_int;
      out.i = static_cast<std::int64_t>(0 - significand);
    } else {
      out.kind = Number::Kind::floating;
      out.f = -static_cast<double>(significand);
      out.integer_text = std::string_view(data_ + start, pos_ - start);
    }
    return true;
  }
  out.kind = Number::Kind::floating;
  if (exact) {
    const std::int64_t exp10 = (positive_exp ? exp : -static_cast<std::int64_t>(exp)) - fraction_digits;
    if (exact_decimal(significand, exp10, out.f)) {
      if (!positive) out.f = -out.f;
      return true;
    }
  }
  double value = 0;
  const auto res = std::from_chars(data_ + start, data_ + pos_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Either beyond the largest double or below the smallest: the decimal exponent of
    // the first significant digit tells which.
    if (nonzero && decimal_exponent(std::string_view(data_ + start, pos_ - start)) >= 0) {
      return error(text::kNumberOutOfRange);
    }
    value = 0;
    value = positive ? value : -value;
  }
  out.f = value;
  if (too_large) out.integer_text = std::string_view(data_ + start, pos_ - start);
  return true;
}

bool Reader::decode_hex(std::uint32_t& out) {
  if (pos_ + 4 > size_) {
    pos_ = size_;
    return error(text::kEofString);
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(data_[pos_++]);
    if (v < 0) return error(text::kInvalidEscape);
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

bool Reader::parse_escape(char*& to) {
  if (pos_ >= size_) return error(text::kEofString);
  const char c = data_[pos_++];
  if (const char simple = kSimpleEscape[static_cast<unsigned char>(c)]; simple != 0) {
    *to++ = simple;
    return true;
  }
  if (c != 'u') return error(text::kInvalidEscape);
  std::uint32_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xdc00 && n <= 0xdfff) return error(text::kLoneLeadingSurrogate);
  if (n >= 0xd800 && n <= 0xdbff) {
    // A leading surrogate must be followed by the escape of a trailing one.
    if (pos_ >= size_) return error(text::kEofString);
    if (data_[pos_++] != '\\') return error(text::kUnexpectedEndOfHexEscape);
    if (pos_ >= size_) return error(text::kEofString);
    if (data_[pos_++] != 'u') return error(text::kUnexpectedEndOfHexEscape);
    std::uint32_t n2 = 0;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xdc00 || n2 > 0xdfff) return error(text::kLoneLeadingSurrogate);
    n = (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
  }
  to = put_utf8(to, n);
  return true;
}

bool Reader::parse_string(std::string_view& out) {
  unsigned high = 0;  // nonzero when a byte above 0x7f was seen
  const std::size_t start = pos_;
  pos_ = find_stop(data_, pos_, size_, high);
  if (pos_ == size_) return error(text::kEofString);
  const char c = data_[pos_];
  if (c == '"') {
    // No escape: the text itself, without a copy.
    out = std::string_view(data_ + start, pos_ - start);
    ++pos_;
    if (high != 0 && !core::is_valid_utf8(out)) return error(text::kInvalidCodePoint);
    return true;
  }
  if (c == '\\') return parse_string_escaped(start, high, out);
  ++pos_;
  return error(text::kControlCharacter);
}

// The rest of a string from its first backslash (at the cursor), unescaped into scratch_:
// the bytes up to each stop are copied as they are scanned, a block at a time, and an escape
// is written in place. Room is made ahead for a block and the escape after it. The cursor and
// the room are kept in locals, since every byte written could otherwise alias them.
bool Reader::parse_string_escaped(std::size_t start, unsigned high, std::string_view& out) {
  constexpr std::size_t kEscapeRoom = 4;  // the longest UTF-8 form an escape gives
  const char* const data = data_;
  const std::size_t size = size_;
  std::size_t pos = pos_;
  char* room = scratch_.data();
  std::size_t room_size = scratch_.size();
  const auto make_room = [&](std::size_t used, std::size_t more) {
    if (room_size < used + more) {
      scratch_.resize(std::max(used + more, scratch_.size() * 2));
      room = scratch_.data();
      room_size = scratch_.size();
    }
  };
  std::size_t used = pos - start;
  make_room(0, used + kEscapeRoom);
  std::memcpy(room, data + start, used);
  for (;;) {
    ++pos;  // the backslash
    const char simple = pos < size ? kSimpleEscape[static_cast<unsigned char>(data[pos])] : '\0';
    if (simple != 0) {
      room[used++] = simple;
      ++pos;
    } else {
      pos_ = pos;
      char* to = room + used;
      if (!parse_escape(to)) return false;
      used = static_cast<std::size_t>(to - room);
      pos = pos_;
    }
    bool stopped = false;
#if defined(__SSE2__)
    while (size - pos >= 16) {
      make_room(used, 16 + kEscapeRoom);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(room + used), v);
      const std::uint32_t stop = stops_in(v);
      const auto top = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (stop == 0) {
        high |= top;
        pos += 16;
        used += 16;
        continue;
      }
      const int n = std::countr_zero(stop);
      high |= top & ((1U << n) - 1);
      pos += static_cast<std::size_t>(n);
      used += static_cast<std::size_t>(n);
      stopped = true;
      break;
    }
#endif
    if (!stopped) {
      const std::size_t from = pos;
      pos = find_stop(data, pos, size, high);
      if (pos == size) {
        pos_ = pos;
        return error(text::kEofString);
      }
      const std::size_t length = pos - from;
      make_room(used, length + kEscapeRoom);
      std::memcpy(room + used, data + from, length);
      used += length;
    }
    const char c = data[pos];
    if (c == '"') {
      out = std::string_view(room, used);
      pos_ = pos + 1;
      if (high != 0 && !core::is_valid_utf8(out)) return error(text::kInvalidCodePoint);
      return true;
    }
    if (c != '\\') {
      pos_ = pos + 1;
      return error(text::kControlCharacter);
    }
  }
}

// Skipping: the value is checked for its syntax only. Texts are not checked for their
// code points and numbers not for their range, so that a value this system does not read
// never makes a file unreadable.
bool Reader::skip_escape() {
  if (pos_ >= size_) return error(text::kEofString);
  const char c = data_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
      std::uint32_t ignored = 0;
      return decode_hex(ignored);
    }
    default: return error(text::kInvalidEscape);
  }
}

bool Reader::skip_string() {
  unsigned ignored = 0;
  for (;;) {
    pos_ = find_stop(data_, pos_, size_, ignored);
    if (pos_ == size_) return error(text::kEofString);
    const char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return error(text::kControlCharacter);
    ++pos_;
    if (!skip_escape()) return false;
  }
}

bool Reader::skip_number() {
  const int first = pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : kEof;
  if (first == '0') {
    ++pos_;
    if (is_digit(peek())) return peek_error(text::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    ++pos_;
    while (is_digit(peek())) eat();
  } else {
    if (first != kEof) ++pos_;
    return error(text::kInvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return peek_error(text::kInvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int d = peek();
    if (d != kEof) eat();
    if (!is_digit(d)) return error(text::kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  return true;
}

bool Reader::skip_value() {
  // Iterative, with the open containers as a stack of their opening brackets.
  std::string& frames = skip_frames_;
  frames.clear();
  for (;;) {
    int c = skip_whitespace();
    char opened = 0;
    switch (c) {
      case kEof: return peek_error(text::kEofValue);
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!skip_number()) return false; break;
      case '"': eat(); if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (!enter()) return false;
        eat();
        opened = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return peek_error(text::kExpectedValue);
    }
    char frame = 0;
    bool accept_comma = false;
    if (opened != 0) {
      frame = opened;
    } else if (!frames.empty()) {
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // After an opening bracket or a value inside a container: a comma, the closing
    // bracket (possibly several), or the next value.
    for (;;) {
      c = skip_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        leave();
        if (frames.empty()) return true;
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (c == kEof) return peek_error(frame == '[' ? text::kEofList : text::kEofObject);
      if (accept_comma) return peek_error(frame == '[' ? text::kExpectedListCommaOrEnd : text::kExpectedObjectCommaOrEnd);
      break;
    }
    if (frame == '{') {
      c = skip_whitespace();
      if (c == '"') {
        eat();
      } else if (c == kEof) {
        return peek_error(text::kEofObject);
      } else {
        return peek_error(text::kKeyMustBeString);
      }
      if (!skip_string()) return false;
      c = skip_whitespace();
      if (c == ':') {
        eat();
      } else if (c == kEof) {
        return peek_error(text::kEofObject);
      } else {
        return peek_error(text::kExpectedColon);
      }
    }
    frames.push_back(frame);
  }
}

Reader::Step Reader::next_element_slow(bool& first) {
  int c = skip_whitespace();
  if (c == ']') return Step::end;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c != kEof) {
    if (!first) {
      peek_error(text::kExpectedListCommaOrEnd);
      return Step::fail;
    }
    first = false;
  } else {
    peek_error(text::kEofList);
    return Step::fail;
  }
  if (c == ']') {
    peek_error(text::kTrailingComma);
    return Step::fail;
  }
  if (c == kEof) {
    peek_error(text::kEofValue);
    return Step::fail;
  }
  return Step::item;
}

Reader::Step Reader::next_key(bool& first, std::string_view& key) {
  const Step step = next_member(first);
  if (step != Step::item) return step;
  return parse_string(key) ? Step::item : Step::fail;
}

Reader::Step Reader::next_member_slow(bool& first) {
  int c = skip_whitespace();
  if (c == '}') return Step::end;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c != kEof) {
    if (!first) {
      peek_error(text::kExpectedObjectCommaOrEnd);
      return Step::fail;
    }
    first = false;
  } else {
    peek_error(text::kEofObject);
    return Step::fail;
  }
  if (c == '"') {
    eat();
    return Step::item;
  }
  if (c == '}') {
    peek_error(text::kTrailingComma);
  } else if (c == kEof) {
    peek_error(text::kEofValue);
  } else {
    peek_error(text::kKeyMustBeString);
  }
  return Step::fail;
}

bool Reader::parse_colon_slow() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return peek_error(c == kEof ? text::kEofObject : text::kExpectedColon);
}

bool Reader::end_array_slow() {
  const int c = skip_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return peek_error(skip_whitespace() == ']' ? text::kTrailingComma : text::kTrailingCharacters);
  }
  return peek_error(c == kEof ? text::kEofList : text::kTrailingCharacters);
}

bool Reader::end_object_slow() {
  const int c = skip_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return peek_error(text::kTrailingComma);
  return peek_error(c == kEof ? text::kEofObject : text::kTrailingCharacters);
}

bool Reader::invalid_type_here(std::string_view expected) {
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      custom(text::invalid_type(text::kFoundNull, expected));
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      custom(text::invalid_type(text::found_bool(true), expected));
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      custom(text::invalid_type(text::found_bool(false), expected));
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      custom(text::invalid_type(text::found_string(s), expected));
      break;
    }
    case '[': custom(text::invalid_type(text::kFoundSequence, expected)); break;
    case '{': custom(text::invalid_type(text::kFoundMap, expected)); break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::unsigned_int: custom(text::invalid_type(text::found_unsigned(n.u), expected)); break;
          case Number::Kind::signed_int: custom(text::invalid_type(text::found_signed(n.i), expected)); break;
          case Number::Kind::floating: custom(text::invalid_type(text::found_float(n.f), expected)); break;
        }
        break;
      }
      return peek_error(text::kExpectedValue);
  }
  fix_position();
  return false;
}

bool Reader::read_any(nlohmann::json& out) {
  const int c = skip_whitespace();
  switch (c) {
    case kEof: return peek_error(text::kEofValue);
    case 'n':
      eat();
      out = nullptr;
      return parse_ident("ull");
    case 't':
      eat();
      out = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out = false;
      return parse_ident("alse");
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      for (;;) {
        const Step step = next_element(first);
        if (step == Step::fail) return false;
        if (step == Step::end) break;
        items.emplace_back();
        if (!read_any(items.back())) return false;
      }
      if (!end_array()) return false;
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      for (;;) {
        std::string_view key_view;
        const Step step = next_key(first, key_view);
        if (step == Step::fail) return false;
        if (step == Step::end) break;
        std::string key(key_view);
        if (!parse_colon()) return false;
        nlohmann::json value;
        if (!read_any(value)) return false;
        members.insert_or_assign(std::move(key), std::move(value));
      }
      if (!end_object()) return false;
      leave();
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::unsigned_int: out = n.u; break;
          case Number::Kind::signed_int: out = n.i; break;
          case Number::Kind::floating: out = n.f; break;
        }
        return true;
      }
      return peek_error(text::kExpectedValue);
  }
}

bool Reader::finish() {
  if (failed_) return false;
  if (skip_whitespace() != kEof) return peek_error(text::kTrailingCharacters);
  return true;
}

core::TextResult<nlohmann::json> parse(std::string_view text) {
  Reader reader(text);
  nlohmann::json value;
  if (!reader.read_any(value) || !reader.finish()) return std::unexpected(reader.error_text());
  return value;
}

}  // namespace kelvra::json
