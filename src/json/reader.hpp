#pragma once
// The strict JSON text reader: a pull tokenizer over the bytes of one text. The typed
// readers (json/codec.hpp) drive it in one pass; `json::parse` builds a generic value.
//
// Errors: the first error sticks (later ones are dropped) and carries its position as a
// byte offset; `error_text()` renders it as "<text> at line L column C", where the column
// counts the bytes consumed on that line. Errors that the typed readers raise (type,
// length, missing or duplicate field) start without a position and take the reader's
// position when the enclosing value gives up (`fix_position`).

#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/messages.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvra::json {

inline constexpr int kEof = -1;

// One number token: integers stay integers while they fit (unsigned when not negative,
// signed when negative), anything else is a 64-bit float. An integer written without
// fraction or exponent that does not fit keeps its text as well, so that an integer field
// can report it as the integer it is.
struct Number {
  enum class Kind : std::uint8_t { unsigned_int, signed_int, floating };
  Kind kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view integer_text;  // floating only: an integer beyond 64 bits, a view into the text read
};

class Reader {
 public:
  explicit Reader(std::string_view text) : data_(text.data()), size_(text.size()) {}

  // Cursor.
  int peek() const { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : kEof; }
  void eat() { ++pos_; }
  [[gnu::always_inline]] int skip_whitespace() {
    while (pos_ < size_) {
      const char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return kEof;
  }

  // Errors. Each returns false so that callers can `return r.error(...)`.
  bool error(std::string_view message);       // at the last byte consumed
  bool peek_error(std::string_view message);  // at the byte about to be read
  bool custom(std::string message);           // position taken later by fix_position
  void fix_position();
  bool failed() const { return failed_; }
  // "<message> at line L column C" (the message alone when it never got a position).
  std::string error_text() const;
  const std::string& error_message() const { return message_; }

  // Nesting budget: one per array or object entered; false (with the error) when spent.
  [[gnu::always_inline]] bool enter() {
    if (--depth_left_ == 0) return peek_error(text::kRecursionLimit);
    return true;
  }
  void leave() { ++depth_left_; }

  // Tokens. `parse_string` and `parse_key` expect the opening quotation mark eaten; the
  // view stays valid until the next string is read.
  // The rest of `null`, `true` or `false` after its first letter.
  [[gnu::always_inline]] bool parse_ident(std::string_view rest) {
    // Compared as one word: `rest` is a literal of at most four bytes.
    if constexpr (std::endian::native == std::endian::little) {
      if (rest.size() <= 4 && size_ - pos_ >= 4) {
        std::uint32_t have = 0;
        std::uint32_t want = 0;
        std::memcpy(&have, data_ + pos_, 4);
        std::memcpy(&want, rest.data(), rest.size());
        const std::uint32_t mask = rest.size() == 4 ? ~std::uint32_t{0} : (std::uint32_t{1} << (8 * rest.size())) - 1;
        if (((have ^ want) & mask) == 0) {
          pos_ += rest.size();
          return true;
        }
      }
    }
    return parse_ident_slow(rest);
  }
  bool parse_number(Number& out) {  // at '-' or a digit
    return parse_number_fast(out) || parse_number_slow(out);
  }
  bool parse_string(std::string_view& out);
  // The same for a key: a key of plain ASCII without escapes that ends within the next 16
  // bytes (most keys) is taken inline, in one comparison of the block; any other the way of
  // parse_string.
  [[gnu::always_inline]] bool parse_key(std::string_view& out) {
#if defined(__SSE2__)
    if (size_ - pos_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + pos_));
      const __m128i control_max = _mm_set1_epi8(0x1f);
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
      // A byte above 0x7f stops it too: such a key is checked for its UTF-8.
      const auto stop = static_cast<std::uint32_t>(_mm_movemask_epi8(stops) | _mm_movemask_epi8(v));
      if (stop != 0) {
        const int n = std::countr_zero(stop);
        if (data_[pos_ + static_cast<std::size_t>(n)] == '"') {
          out = std::string_view(data_ + pos_, static_cast<std::size_t>(n));
          pos_ += static_cast<std::size_t>(n) + 1;
          return true;
        }
      }
    }
#endif
    return parse_string(out);
  }
  // Consumes one value of any kind without keeping it.
  bool skip_value();
  // Reads a value of any kind into a generic value.
  bool read_any(nlohmann::json& out);

  // Whether the bytes at the cursor are the first `length` bytes of `padded` (32 bytes,
  // `length` at most 32); consumed when they are. A key known in advance is taken this way
  // without scanning it: `name"` matches exactly the key `name`, when the name is printable
  // ASCII without quotation mark or backslash.
  [[gnu::always_inline]] bool eat_if_padded(const char* padded, std::size_t length) {
#if defined(__SSE2__)
    if (size_ - pos_ >= 32) {
      const auto same = [&](std::size_t at) {
        const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + pos_ + at));
        const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + at));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, want)));
      };
      std::uint32_t equal = same(0);
      if (length > 16) equal |= same(16) << 16;
      const std::uint32_t needed = length >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << length) - 1;
      if ((equal & needed) != needed) return false;
      pos_ += length;
      return true;
    }
#endif
    if (size_ - pos_ < length || std::memcmp(data_ + pos_, padded, length) != 0) return false;
    pos_ += length;
    return true;
  }

  // The same for a key of any length: whether the bytes at the cursor are `name` and the
  // closing quotation mark, consumed when they are (`name` printable ASCII as above).
  bool eat_if_key(std::string_view name) {
    if (size_ - pos_ <= name.size() || data_[pos_ + name.size()] != '"' ||
        std::memcmp(data_ + pos_, name.data(), name.size()) != 0) {
      return false;
    }
    pos_ += name.size() + 1;
    return true;
  }

  // Structure, in the order a typed reader meets it. Each has a short inline path for
  // text without whitespace between tokens (the compact form); anything else takes the
  // general path, which also reports the errors.
  enum class Step : std::uint8_t { item, end, fail };
  // Before each element of an array: `item` when an element follows (not yet read).
  [[gnu::always_inline]] Step next_element(bool& first) {
    if (pos_ + 1 < size_) {
      const char c = data_[pos_];
      if (c == ']') return Step::end;
      if (!first && c == ',') {
        if (!starts_token_after_comma(data_[pos_ + 1], ']')) return next_element_slow(first);
        ++pos_;
        return Step::item;
      }
      if (first && starts_token_after_comma(c, ']')) {
        first = false;
        return Step::item;
      }
    }
    return next_element_slow(first);
  }
  // Before each member of an object: `item` with the key read (the colon not yet).
  Step next_key(bool& first, std::string_view& key);
  // The same up to the key's opening quotation mark, for keys read as something else.
  [[gnu::always_inline]] Step next_member(bool& first) {
    if (pos_ < size_) {
      const char c = data_[pos_];
      if (c == '}') return Step::end;
      if (!first && c == ',' && pos_ + 1 < size_ && data_[pos_ + 1] == '"') {
        pos_ += 2;
        return Step::item;
      }
      if (first && c == '"') {
        first = false;
        ++pos_;
        return Step::item;
      }
    }
    return next_member_slow(first);
  }
  [[gnu::always_inline]] bool parse_colon() {
    if (pos_ < size_ && data_[pos_] == ':') {
      ++pos_;
      return true;
    }
    return parse_colon_slow();
  }
  // After the elements a typed reader wanted: the closing bracket.
  [[gnu::always_inline]] bool end_array() {
    if (pos_ < size_ && data_[pos_] == ']') {
      ++pos_;
      return true;
    }
    return end_array_slow();
  }
  // After the members: the closing brace.
  [[gnu::always_inline]] bool end_object() {
    if (pos_ < size_ && data_[pos_] == '}') {
      ++pos_;
      return true;
    }
    return end_object_slow();
  }
  // At a value of the wrong kind: reads it and fails with "invalid type: <it>, expected
  // <expected>" (or with the syntax error met while reading it).
  bool invalid_type_here(std::string_view expected);
  // After the top-level value: only whitespace may follow.
  bool finish();

 private:
  // The common number, as this system writes them: at most 19 digits in all and no exponent,
  // an integer that fits its kind or a float of at most 2^53 units of its last digit, which
  // one correctly rounded division gives exactly. Read with the cursor kept in a register;
  // false, with nothing consumed, for anything else, which the general reader takes from the
  // start (with the same result, or the error).
  [[gnu::always_inline]] bool parse_number_fast(Number& out) {
    const char* p = data_ + pos_;
    const char* const end = data_ + size_;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    std::uint64_t significand = 0;  // wraps beyond 19 digits, and is then not used
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) {
      significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    }
    const auto whole_digits = static_cast<std::size_t>(p - digits);
    // No digit, or a leading zero before another digit: the general reader names the error.
    if (whole_digits == 0 || (whole_digits > 1 && *digits == '0')) return false;
    std::size_t fraction_digits = 0;
    const bool fraction = p < end && *p == '.';
    if (fraction) {
      ++p;
      const char* const first_fraction = p;
      while (p < end && static_cast<unsigned char>(*p - '0') < 10) {
        significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
      }
      fraction_digits = static_cast<std::size_t>(p - first_fraction);
      if (fraction_digits == 0) return false;
    }
    if (whole_digits + fraction_digits > 19) return false;
    if (p < end && (*p == 'e' || *p == 'E')) return false;
    if (!fraction) {
      if (!negative) {
        out.kind = Number::Kind::unsigned_int;
        out.u = significand;
      } else if (significand == 0) {
        // "-0" is not an integer: it keeps its sign as a float.
        out.kind = Number::Kind::floating;
        out.f = -0.0;
      } else if (significand <= std::uint64_t{1} << 63) {
        out.kind = Number::Kind::signed_int;
        out.i = static_cast<std::int64_t>(0 - significand);
      } else {
        return false;
      }
    } else {
      // Both the significand and the power of ten are exact doubles; it needs doubles
      // evaluated at their own width (not on the x87 stack).
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
      static constexpr double kTens[20] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                           1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
      if (significand > std::uint64_t{1} << 53) return false;
      const double value = static_cast<double>(significand) / kTens[fraction_digits];
      out.kind = Number::Kind::floating;
      out.f = negative ? -value : value;
#else
      return false;
#endif
    }
    out.integer_text = {};
    pos_ = static_cast<std::size_t>(p - data_);
    return true;
  }
  bool parse_ident_slow(std::string_view rest);
  bool parse_number_slow(Number& out);
  bool parse_string_escaped(std::size_t start, unsigned high, std::string_view& out);
  bool parse_escape(char*& to);
  bool decode_hex(std::uint32_t& out);
  bool skip_string();
  bool skip_escape();
  bool skip_number();
  bool fail_at(std::string_view message, std::size_t at);
  // Whether `c` can begin the next token right away: neither whitespace nor `close`.
  static bool starts_token_after_comma(char c, char close) {
    return c != close && c != ' ' && c != '\n' && c != '\t' && c != '\r';
  }
  Step next_element_slow(bool& first);
  Step next_member_slow(bool& first);
  bool parse_colon_slow();
  bool end_array_slow();
  bool end_object_slow();

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t error_at_ = 0;
  std::string message_;
  // Where a string with escapes is unescaped: its size is the room to write into, the
  // text read ends where the view handed out ends.
  std::string scratch_;
  std::string skip_frames_;
};

// Reads a whole JSON text into a generic value. Keys of an object repeated in the text:
// the later wins.
core::TextResult<nlohmann::json> parse(std::string_view text);

}  // namespace kelvra::json
