#pragma once
// How each C++ type reads and writes its JSON form. `Codec<T>` has, for every supported T:
//
//   static std::string expecting();                                     what its type errors name
//   static bool read_text(Reader&, T&);                                 from the text reader
//   static bool read_value(const nlohmann::json&, T&, std::string& e);  from a parsed value
//   static void write(Writer&, const T&);
//   static nlohmann::json to_value(const T&);
//
// Built in: bool, the integer types (refused outside their width or sign), float and
// double (any JSON number; a 32-bit value is written at its own width), std::string,
// std::optional (null is absent), std::vector, maps with text or integer keys (the later
// of two equal keys wins), std::pair / std::tuple / std::array as arrays of fixed length,
// and nlohmann::json kept as it is. Records and enumerations get theirs from json/record.hpp.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/messages.hpp"
#include "json/number_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kelvra::json {

template <class T>
struct Codec;

namespace detail {

inline bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// A parsed value's number as the reader's number token; false for other kinds.
inline bool number_of(const nlohmann::json& v, Number& n) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Number::Kind::unsigned_int;
      n.u = v.get<std::uint64_t>();
      return true;
    case nlohmann::json::value_t::number_integer:
      n.kind = Number::Kind::signed_int;
      n.i = v.get<std::int64_t>();
      return true;
    case nlohmann::json::value_t::number_float:
      n.kind = Number::Kind::floating;
      n.f = v.get<double>();
      return true;
    default: return false;
  }
}

inline std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return text::found_unsigned(n.u);
    case Number::Kind::signed_int: return text::found_signed(n.i);
    case Number::Kind::floating: break;
  }
  return text::found_float(n.f);
}

// The 32-bit float nearest to a 64-bit one, or false when the value lies beyond the
// 32-bit range (it would become infinite).
inline bool narrow_to_f32(double d, float& out) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kRoundsToInfinity = 3.4028235677973366e38;  // FLT_MAX plus half its last step
  if (!std::isfinite(d) || std::fabs(d) <= kMax) {
    out = static_cast<float>(d);
    return true;
  }
  if (std::fabs(d) < kRoundsToInfinity) {
    out = d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return true;
  }
  return false;
}

// A failing typed read of a scalar: the reader's error takes the position after it.
inline bool fail_here(Reader& r, std::string message) {
  r.custom(std::move(message));
  r.fix_position();
  return false;
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

}  // namespace detail

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <>
struct Codec<bool> {
  static std::string expecting() { return std::string(text::kExpectBoolean); }
  static bool read_text(Reader& r, bool& out) {
    const int c = r.skip_whitespace();
    if (c == 't') {
      r.eat();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.parse_ident("alse");
    }
    if (c == kEof) return r.peek_error(text::kEofValue);
    return r.invalid_type_here(text::kExpectBoolean);
  }
  static bool read_value(const nlohmann::json& v, bool& out, std::string& err) {
    if (!v.is_boolean()) {
      err = text::invalid_type(text::found_value(v), text::kExpectBoolean);
      return false;
    }
    out = v.get<bool>();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static nlohmann::json to_value(bool v) { return v; }
};

// Integer and float fields read the same way: one number, then the field's own range rule.
template <class Self, class T>
struct NumberCodec {
  static bool read_text(Reader& r, T& out) {
    const int c = r.skip_whitespace();
    if (c == kEof) return r.peek_error(text::kEofValue);
    if (!detail::is_number_start(c)) return r.invalid_type_here(Self::expecting());
    Number n;
    if (!r.parse_number(n)) return false;
    std::string err;
    return Self::accept(n, out, err) || detail::fail_here(r, std::move(err));
  }
  static bool read_value(const nlohmann::json& v, T& out, std::string& err) {
    Number n;
    if (!detail::number_of(v, n)) {
      err = text::invalid_type(text::found_value(v), Self::expecting());
      return false;
    }
    return Self::accept(n, out, err);
  }
};

template <Integer I>
struct Codec<I> : NumberCodec<Codec<I>, I> {
  static std::string expecting() {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on `"u" + std::string` at -O3.
    std::string s(1, std::is_signed_v<I> ? 'i' : 'u');
    s += std::to_string(sizeof(I) * 8);
    return s;
  }
  static bool accept(const Number& n, I& out, std::string& err) {
    switch (n.kind) {
      case Number::Kind::unsigned_int:
        if (std::in_range<I>(n.u)) {
          out = static_cast<I>(n.u);
          return true;
        }
        err = text::invalid_value(text::found_unsigned(n.u), expecting());
        return false;
      case Number::Kind::signed_int:
        if (std::in_range<I>(n.i)) {
          out = static_cast<I>(n.i);
          return true;
        }
        err = text::invalid_value(text::found_signed(n.i), expecting());
        return false;
      case Number::Kind::floating: break;
    }
    // An integer too large for every integer field is out of range like one too large for
    // this field, not a float.
    if (!n.integer_text.empty()) {
      err = text::invalid_value(text::found_integer(n.integer_text), expecting());
    } else {
      err = text::invalid_type(text::found_float(n.f), expecting());
    }
    return false;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.signed_int(v);
    } else {
      w.unsigned_int(v);
    }
  }
  static nlohmann::json to_value(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) return static_cast<std::int64_t>(v);
    }
    return static_cast<std::uint64_t>(v);
  }
};

template <std::floating_point F>
  requires(std::same_as<F, float> || std::same_as<F, double>)
struct Codec<F> : NumberCodec<Codec<F>, F> {
  static constexpr bool kNarrow = std::same_as<F, float>;
  static std::string expecting() { return kNarrow ? "f32" : "f64"; }
  static bool accept(const Number& n, F& out, std::string& err) {
    switch (n.kind) {
      case Number::Kind::unsigned_int: out = static_cast<F>(n.u); return true;
      case Number::Kind::signed_int: out = static_cast<F>(n.i); return true;
      case Number::Kind::floating: break;
    }
    if constexpr (kNarrow) {
      // A number beyond the 32-bit range is refused rather than kept as infinity.
      if (!detail::narrow_to_f32(n.f, out)) {
        err = text::invalid_value(text::found_float(n.f), expecting());
        return false;
      }
    } else {
      out = n.f;
    }
    return true;
  }
  static void write(Writer& w, F v) {
    if constexpr (kNarrow) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
  static nlohmann::json to_value(F v) {
    if (!std::isfinite(v)) return nullptr;
    if constexpr (kNarrow) {
      return f32_as_f64(v);
    } else {
      return v;
    }
  }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return std::string(text::kExpectString); }
  static bool read_text(Reader& r, std::string& out) {
    const int c = r.skip_whitespace();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      out.assign(s);
      return true;
    }
    if (c == kEof) return r.peek_error(text::kEofValue);
    return r.invalid_type_here(text::kExpectString);
  }
  static bool read_value(const nlohmann::json& v, std::string& out, std::string& err) {
    if (!v.is_string()) {
      err = text::invalid_type(text::found_value(v), text::kExpectString);
      return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<nlohmann::json> {
  static std::string expecting() { return "any value"; }
  static bool read_text(Reader& r, nlohmann::json& out) { return r.read_any(out); }
  static bool read_value(const nlohmann::json& v, nlohmann::json& out, std::string&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static bool read_text(Reader& r, std::optional<T>& out) {
    if (r.skip_whitespace() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    return Codec<T>::read_text(r, out.emplace());
  }
  static bool read_value(const nlohmann::json& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read_value(v, out.emplace(), err);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static nlohmann::json to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : nlohmann::json(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static std::string expecting() { return std::string(text::kExpectSequence); }
  static bool read_text(Reader& r, std::vector<T, A>& out) {
    const int c = r.skip_whitespace();
    if (c == kEof) return r.peek_error(text::kEofValue);
    if (c != '[') return r.invalid_type_here(text::kExpectSequence);
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    for (;;) {
      const auto step = r.next_element(first);
      if (step == Reader::Step::fail) return false;
      if (step == Reader::Step::end) break;
      if constexpr (std::is_same_v<T, bool>) {
        bool item = false;
        if (!Codec<bool>::read_text(r, item)) return false;
        out.push_back(item);
      } else {
        // Read in place; after a failure the vector is left with the partial element.
        T& item = out.emplace_back();
        if constexpr (requires { Codec<T>::read_fresh(r, item); }) {
          if (!Codec<T>::read_fresh(r, item)) return false;
        } else {
          if (!Codec<T>::read_text(r, item)) return false;
        }
      }
    }
    r.leave();
    return r.end_array();
  }
  static bool read_value(const nlohmann::json& v, std::vector<T, A>& out, std::string& err) {
    if (!v.is_array()) {
      err = text::invalid_type(text::found_value(v), text::kExpectSequence);
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
      T value{};
      if (!Codec<T>::read_value(item, value, err)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    auto c = w.begin_array();
    for (const auto& item : v) {
      w.element(c);
      Codec<T>::write(w, item);
    }
    w.end_array(c);
  }
  static nlohmann::json to_value(const std::vector<T, A>& v) {
    nlohmann::json out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(Codec<T>::to_value(item));
    return out;
  }
};

// Maps (std::map, std::unordered_map, ...) with text keys or integer keys: a JSON object
// whose integer keys are written as decimal digits in quotes ("99"). Members come in the
// map's own order; of two equal keys read, the later wins.
template <class M>
concept JsonMap = !std::same_as<M, nlohmann::json> && requires(M m, typename M::key_type k, typename M::mapped_type v) {
  requires std::same_as<typename M::key_type, std::string> || Integer<typename M::key_type>;
  m.insert_or_assign(std::move(k), std::move(v));
};

namespace detail {

template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static bool read_text(Reader& r, std::string& out) {
    std::string_view s;
    if (!r.parse_string(s)) return false;
    out.assign(s);  // the view would not outlive the next string read
    return true;
  }
  static bool read_value(const std::string& key, std::string& out, std::string&) {
    out = key;
    return true;
  }
  static void write(Writer& w, Writer::Container& c, const std::string& key) { w.key(c, key); }
  static std::string text(const std::string& key) { return key; }
};

template <Integer K>
struct MapKey<K> {
  // After the opening quotation mark.
  static bool read_text(Reader& r, K& out) {
    if (!is_number_start(r.peek())) return r.error(text::kExpectedNumericKey);
    if (!Codec<K>::read_text(r, out)) return false;
    if (r.peek() != '"') return r.peek_error(text::kExpectedQuote);
    r.eat();
    return true;
  }
  static bool read_value(const std::string& key, K& out, std::string& err) {
    Reader r(key);
    if (!is_number_start(r.peek())) {
      err = text::kExpectedNumericKey;
      return false;
    }
    if (!Codec<K>::read_text(r, out)) {
      err = r.error_message();
      return false;
    }
    if (r.peek() != kEof) {
      err = text::kExpectedNumericKey;
      return false;
    }
    return true;
  }
  static std::string text(K key) {
    std::string out;
    if constexpr (std::is_signed_v<K>) {
      append_signed(out, key);
    } else {
      append_unsigned(out, key);
    }
    return out;
  }
  static void write(Writer& w, Writer::Container& c, K key) { w.key(c, text(key)); }
};

}  // namespace detail

template <JsonMap M>
struct Codec<M> {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static std::string expecting() { return std::string(text::kExpectMap); }
  static bool read_text(Reader& r, M& out) {
    const int c = r.skip_whitespace();
    if (c == kEof) return r.peek_error(text::kEofValue);
    if (c != '{') return r.invalid_type_here(text::kExpectMap);
    if (!r.enter()) return false;
    r.eat();
    out.clear();
    bool first = true;
    const bool ok = [&] {
      for (;;) {
        const auto step = r.next_member(first);
        if (step == Reader::Step::fail) return false;
        if (step == Reader::Step::end) return true;
        K key{};
        if (!detail::MapKey<K>::read_text(r, key) || !r.parse_colon()) return false;
        V value{};
        if (!Codec<V>::read_text(r, value)) return false;
        out.insert_or_assign(std::move(key), std::move(value));
      }
    }();
    r.leave();
    const bool closed = r.end_object();
    if (!ok) r.fix_position();
    return ok && closed;
  }
  static bool read_value(const nlohmann::json& v, M& out, std::string& err) {
    if (!v.is_object()) {
      err = text::invalid_type(text::found_value(v), text::kExpectMap);
      return false;
    }
    out.clear();
    for (const auto& [key_text, item] : v.get_ref<const nlohmann::json::object_t&>()) {
      K key{};
      if (!detail::MapKey<K>::read_value(key_text, key, err)) return false;
      V value{};
      if (!Codec<V>::read_value(item, value, err)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return true;
  }
  static void write(Writer& w, const M& v) {
    auto c = w.begin_object();
    for (const auto& [key, item] : v) {
      detail::MapKey<K>::write(w, c, key);
      Codec<V>::write(w, item);
    }
    w.end_object(c);
  }
  static nlohmann::json to_value(const M& v) {
    nlohmann::json out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    for (const auto& [key, item] : v) members.insert_or_assign(detail::MapKey<K>::text(key), Codec<V>::to_value(item));
    return out;
  }
};

namespace detail {

// Fixed-length arrays: std::pair, std::tuple and std::array, element by element.
template <class T>
struct TupleCodec {
  static constexpr std::size_t N = std::tuple_size_v<T>;
  template <std::size_t I>
  using Elem = std::remove_cvref_t<std::tuple_element_t<I, T>>;

  static std::string expecting() { return text::expect_tuple(N); }

  static bool read_text(Reader& r, T& out) {
    const int c = r.skip_whitespace();
    if (c == kEof) return r.peek_error(text::kEofValue);
    if (c != '[') return r.invalid_type_here(expecting());
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (read_element<I>(r, first, std::get<I>(out)) && ...);
    }(std::make_index_sequence<N>{});
    r.leave();
    // The closing bracket is looked for even after a failure, which moves the position
    // of a length error past it.
    const bool closed = r.end_array();
    if (!ok) r.fix_position();
    return ok && closed;
  }
  template <std::size_t I>
  static bool read_element(Reader& r, bool& first, Elem<I>& out) {
    const auto step = r.next_element(first);
    if (step == Reader::Step::fail) return false;
    if (step == Reader::Step::end) return r.custom(text::invalid_length(I, expecting()));
    return Codec<Elem<I>>::read_text(r, out);
  }

  static bool read_value(const nlohmann::json& v, T& out, std::string& err) {
    if (!v.is_array()) {
      err = text::invalid_type(text::found_value(v), expecting());
      return false;
    }
    const auto& items = v.get_ref<const nlohmann::json::array_t&>();
    // Elements in order: a wrong element before the end is reported before the length.
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((I < items.size() ? Codec<Elem<I>>::read_value(items[I], std::get<I>(out), err)
                                : (err = text::invalid_length(items.size(), expecting()), false)) &&
              ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
    if (items.size() > N) {
      err = text::invalid_length(items.size(), text::kExpectFewerInArray);
      return false;
    }
    return true;
  }

  static void write(Writer& w, const T& v) {
    auto c = w.begin_array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((w.element(c), Codec<Elem<I>>::write(w, std::get<I>(v))), ...);
    }(std::make_index_sequence<N>{});
    w.end_array(c);
  }

  static nlohmann::json to_value(const T& v) {
    nlohmann::json out = nlohmann::json::array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (out.push_back(Codec<Elem<I>>::to_value(std::get<I>(v))), ...);
    }(std::make_index_sequence<N>{});
    return out;
  }
};

}  // namespace detail

template <class A, class B>
struct Codec<std::pair<A, B>> : detail::TupleCodec<std::pair<A, B>> {};
template <class... Ts>
struct Codec<std::tuple<Ts...>> : detail::TupleCodec<std::tuple<Ts...>> {};
template <class T, std::size_t N>
struct Codec<std::array<T, N>> : detail::TupleCodec<std::array<T, N>> {};

}  // namespace kelvra::json
