#pragma once
// The JSON benchmark's anchors for any record of the framework: simdjson On-Demand reading it
// and RapidJSON's Writer writing it, as a hand-written reader and writer with those libraries
// would, walked from the record's own field list (json::Describe) so that they read and write
// exactly the fields the framework does. The reader finds each key through a chain of
// comparisons in field order against the raw key in place (no copy) and reads every value (so
// every byte is validated); it does not look for missing or duplicate keys, which only makes
// it faster. A map's keys are data rather than names, so they are unescaped. The writer writes a 32-bit
// float with std::to_chars at its own width (RapidJSON has no 32-bit form; widened, it would
// write twice the digits).

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "json/record.hpp"

namespace kelvra::bench::anchor {

namespace json = kelvra::json;
using simdjson::ondemand::value;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_map_v = false;
template <class K, class V, class C, class A>
inline constexpr bool is_map_v<std::map<K, V, C, A>> = true;

// ---- simdjson On-Demand ----

template <class T>
bool read(value v, T& out);
template <std::size_t I, class T>
bool read_field(value v, T& out);

template <class T>
bool read_record(value v, T& out) {
  using Desc = json::Describe<T>;
  simdjson::ondemand::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Desc::fields)>>;
  for (auto field : o) {
    // The key is compared in place, raw, as simdjson's own find_field does: the records' names
    // are plain ASCII without escapes, so no unescaped copy is needed to match them.
    simdjson::ondemand::raw_json_string key;
    if (field.key().get(key) != simdjson::SUCCESS) return false;
    value item;
    if (field.value().get(item) != simdjson::SUCCESS) return false;
    bool ok = true;
    const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((key.unsafe_is_equal(std::get<I>(Desc::fields).name) ? (ok = read_field<I, T>(item, out), true)
                                                                    : false) ||
              ...);
    }(std::make_index_sequence<N>{});
    // An unknown key's value is left unread: the iterator passes over it.
    if (known && !ok) return false;
  }
  return true;
}

template <std::size_t I, class T>
bool read_field(value v, T& out) {
  constexpr const auto& f = std::get<I>(json::Describe<T>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  using Form = typename F::via_type;
  if constexpr (std::is_same_v<Form, json::detail::NoVia>) {
    return read(v, out.*(f.member));
  } else {
    typename Form::repr raw{};
    if (!read(v, raw)) return false;
    auto decoded = Form::decode(std::move(raw));
    if (!decoded) return false;
    out.*(f.member) = std::move(*decoded);
    return true;
  }
}

template <class T>
bool read(value v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return v.get_bool().get(out) == simdjson::SUCCESS;
  } else if constexpr (std::is_enum_v<T>) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    for (const auto& t : json::Describe<T>::texts) {
      if (t.text == s) {
        out = t.value;
        return true;
      }
    }
    return false;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t n = 0;
    if (v.get_int64().get(n) != simdjson::SUCCESS || !std::in_range<T>(n)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t n = 0;
    if (v.get_uint64().get(n) != simdjson::SUCCESS || !std::in_range<T>(n)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (v.get_double().get(d) != simdjson::SUCCESS) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    out.assign(s);
    return true;
  } else if constexpr (json::detail::is_optional_v<T>) {
    bool null = false;
    if (v.is_null().get(null) != simdjson::SUCCESS) return false;
    if (null) {
      out.reset();
      return true;
    }
    return read(v, out.emplace());
  } else if constexpr (is_vector_v<T>) {
    simdjson::ondemand::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS) return false;
    out.clear();
    for (auto element : a) {
      value item;
      if (element.get(item) != simdjson::SUCCESS) return false;
      if (!read(item, out.emplace_back())) return false;
    }
    return true;
  } else if constexpr (is_map_v<T>) {
    using K = typename T::key_type;
    simdjson::ondemand::object o;
    if (v.get_object().get(o) != simdjson::SUCCESS) return false;
    out.clear();
    for (auto field : o) {
      std::string_view key_text;
      if (field.unescaped_key().get(key_text) != simdjson::SUCCESS) return false;
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key.assign(key_text);
      } else {
        const auto [end, ec] = std::from_chars(key_text.data(), key_text.data() + key_text.size(), key);
        if (ec != std::errc{} || end != key_text.data() + key_text.size()) return false;
      }
      value item;
      if (field.value().get(item) != simdjson::SUCCESS) return false;
      typename T::mapped_type mapped{};
      if (!read(item, mapped)) return false;
      out.insert_or_assign(std::move(key), std::move(mapped));
    }
    return true;
  } else {
    return read_record(v, out);
  }
}

// A whole text as T; false on any error.
template <class T>
bool from_text(simdjson::ondemand::parser& parser, const simdjson::padded_string& text, T& out) {
  simdjson::ondemand::document doc;
  if (parser.iterate(text).get(doc) != simdjson::SUCCESS) return false;
  value v;
  if (doc.get_value().get(v) != simdjson::SUCCESS) return false;
  out = T{};
  return read(v, out);
}

// ---- RapidJSON Writer ----

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

template <class T>
void write(Writer& w, const T& v);
template <std::size_t I, class T>
void write_field(Writer& w, const T& x);

template <std::size_t I, class T>
void write_field(Writer& w, const T& x) {
  constexpr const auto& f = std::get<I>(json::Describe<T>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (!f.never_written) {
    const auto& m = x.*(f.member);
    if constexpr (json::detail::is_optional_v<typename F::member_type>) {
      if (f.omitted_when_absent && !m) return;
    }
    w.Key(f.name.data(), static_cast<rapidjson::SizeType>(f.name.size()));
    using Form = typename F::via_type;
    if constexpr (std::is_same_v<Form, json::detail::NoVia>) {
      write(w, m);
    } else {
      write(w, Form::encode(m));
    }
  }
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    for (const auto& t : json::Describe<T>::texts) {
      if (t.value == v) {
        w.String(t.text.data(), static_cast<rapidjson::SizeType>(t.text.size()));
        return;
      }
    }
    w.Null();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int64(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    w.RawValue(buf, static_cast<std::size_t>(end - buf), rapidjson::kNumberType);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  } else if constexpr (json::detail::is_optional_v<T>) {
    if (v) {
      write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (is_vector_v<T>) {
    w.StartArray();
    for (const auto& item : v) write(w, item);
    w.EndArray();
  } else if constexpr (is_map_v<T>) {
    w.StartObject();
    for (const auto& [key, item] : v) {
      if constexpr (std::is_same_v<typename T::key_type, std::string>) {
        w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      } else {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, key).ptr;
        w.Key(buf, static_cast<rapidjson::SizeType>(end - buf));
      }
      write(w, item);
    }
    w.EndObject();
  } else {
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(json::Describe<T>::fields)>>;
    w.StartObject();
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_field<I>(w, v), ...); }(std::make_index_sequence<N>{});
    w.EndObject();
  }
}

template <class T>
std::string to_compact(const T& value) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  write(w, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace kelvra::bench::anchor
