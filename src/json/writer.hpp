#pragma once
// The two JSON writers. Compact: no whitespace at all. Indented: two blanks per level,
// each member or element on its own line, ": " after keys, the closing bracket on its own
// line at the indentation of its opening line, "[]" and "{}" when empty, no final
// newline. Both build into one string that starts with 128 bytes reserved.
//
// Containers are written through a small state that the caller keeps:
//   auto obj = w.begin_object(); w.key(obj, "a"); w.boolean(true); w.end_object(obj);

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvra::json {

enum class Style : std::uint8_t { compact, pretty };

class Writer {
 public:
  struct Container {
    bool empty = true;
  };

  explicit Writer(Style style) : style_(style) { out_.reserve(128); }

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

  void null() { out_.append("null"); }
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void unsigned_int(std::uint64_t value);
  void signed_int(std::int64_t value);
  void f64(double value);  // non-finite values as null
  void f32(float value);
  void string(std::string_view value);

  Container begin_object();
  void key(Container& object, std::string_view name);
  // A key already written as a JSON string with its colon ("\"name\":"), for names known to
  // need no escape: the records' own keys, made once when the program is built.
  void quoted_key(Container& object, std::string_view quoted);
  void end_object(const Container& object);
  Container begin_array();
  void element(Container& array);
  void end_array(const Container& array);

  // A generic value; its object keys come in the value's order (sorted by bytes).
  void value(const nlohmann::json& value);

 private:
  void separator(Container& c) {
    if (style_ == Style::compact) {
      if (!c.empty) out_.push_back(',');
      c.empty = false;
    } else {
      pretty_separator(c);
    }
  }
  void pretty_separator(Container& c);
  void close(const Container& c, char bracket);

  std::string out_;
  Style style_;
  int depth_ = 0;
};

inline void Writer::quoted_key(Container& object, std::string_view quoted) {
  if (style_ == Style::compact) {
    if (!object.empty) out_.push_back(',');
    object.empty = false;
    out_.append(quoted);
  } else {
    pretty_separator(object);
    out_.append(quoted);
    out_.push_back(' ');
  }
}

std::string write_compact(const nlohmann::json& value);
std::string write_pretty(const nlohmann::json& value);

}  // namespace kelvra::json
