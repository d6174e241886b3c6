/*
 * Appends JSON text to one string while the caller walks its data. A begin call raises depth_ and
 * hands back a small state; the separator step reads and clears that state's empty flag before
 * each member, and the matching end call lowers depth_ again, so begin and end calls must pair up.
 * value() walks a generic value recursively through these same calls, and write_compact and
 * write_pretty run it on a fresh Writer.
 */
#include "json/writer.hpp"

#include <cmath>

#include "core/json_string.hpp"
#include "json/number_text.hpp"

namespace kelvra::json {

void Writer::unsigned_int(std::uint64_t value) { append_unsigned(out_, value); }

void Writer::signed_int(std::int64_t value) { append_signed(out_, value); }

void Writer::f64(double value) {
  // JSON has no notation for NaN or infinity, so printing one would make the whole text
  // unparsable.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  append_f64(out_, value);
}

void Writer::f32(float value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  append_f32(out_, value);
}

void Writer::string(std::string_view value) { core::append_json_string(out_, value); }

// The first member gets a line break without a comma. At depth 1 a second member is preceded by a
// comma, a line break and two blanks.
void Writer::pretty_separator(Container& c) {
  out_.append(c.empty ? "\n" : ",\n");
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  c.empty = false;
}

// The depth drops before the indentation is written, so the bracket lines up with the line that
// opened the container. An empty container skips the line break and gives "[]" or "{}".
void Writer::close(const Container& c, char bracket) {
  --depth_;
  if (style_ == Style::pretty && !c.empty) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_.push_back(bracket);
}

Writer::Container Writer::begin_object() {
  ++depth_;
  out_.push_back('{');
  return {};
}

void Writer::key(Container& object, std::string_view name) {
  separator(object);
  core::append_json_string(out_, name);
  if (style_ == Style::compact) {
    out_.push_back(':');
  } else {
    out_.append(": ");
  }
}

void Writer::end_object(const Container& object) { close(object, '}'); }

Writer::Container Writer::begin_array() {
  ++depth_;
  out_.push_back('[');
  return {};
}

void Writer::element(Container& array) { separator(array); }

void Writer::end_array(const Container& array) { close(array, ']'); }

// Calls itself for nested items, so stack use grows with the nesting of the value.
void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: null(); return;
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_unsigned: unsigned_int(v.get<std::uint64_t>()); return;
    case T::number_integer: signed_int(v.get<std::int64_t>()); return;
    case T::number_float: f64(v.get<double>()); return;
    case T::string: string(v.get_ref<const std::string&>()); return;
    case T::array: {
      auto c = begin_array();
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
        element(c);
        value(item);
      }
      end_array(c);
      return;
    }
    case T::object: {
      auto c = begin_object();
      for (const auto& [k, item] : v.get_ref<const nlohmann::json::object_t&>()) {
        key(c, k);
        value(item);
      }
      end_object(c);
      return;
    }
    case T::binary: {
      // Bytes have no JSON form of their own: an array of their values.
      auto c = begin_array();
      for (const auto byte : v.get_binary()) {
        element(c);
        unsigned_int(byte);
      }
      end_array(c);
      return;
    }
  }
}

std::string write_compact(const nlohmann::json& value) {
  Writer w(Style::compact);
  w.value(value);
  return w.take();
}

std::string write_pretty(const nlohmann::json& value) {
  Writer w(Style::pretty);
  w.value(value);
  return w.take();
}

}  // namespace kelvra::json
