#pragma once
// Records and enumerations: declared once, read and written by one framework.
//
//   struct SavedPrompt { std::string prompt; std::optional<std::string> model; bool on = true; };
//   template <> struct kelvra::json::Describe<SavedPrompt> {
//     static constexpr std::string_view name = "SavedPrompt";
//     static constexpr auto fields = std::tuple{
//         json::required("prompt", &SavedPrompt::prompt),
//         json::optional("model", &SavedPrompt::model),
//         json::defaulted("on", &SavedPrompt::on),  // absent: the member initialiser
//     };
//   };
//
//   enum class Side { local, remote };
//   template <> struct kelvra::json::Describe<Side> {
//     static constexpr std::string_view name = "Side";
//     static constexpr json::EnumText<Side> texts[] = {{Side::local, "Local"}, {Side::remote, "Remote"}};
//   };
//
// Field kinds (the field order is the order of keys written and of values in the array form):
//   required(key, &T::m)          must be present; null only when the member is optional
//   optional(key, &T::m)          a std::optional member; absent or null reads as absent (the
//                                 array form must still reach it)
//   defaulted(key, &T::m)         absent (or past the end of the array form): the member initialiser
//   defaulted(key, &T::m, v)      ... the value v, or v() when v is callable
// Field options, chained:
//   .alias("other")               a second key for the same field; both present is a duplicate
//   .read_only()                  read, never written
//   .omit_when_absent()           an absent optional is left out instead of written as null
//   .check(pred, "expectation")   refuse a value for which pred(value) is false with
//                                 "invalid value: <value>, expected <expectation>"
//   .via<Form>()                  an odd field: read and written as Form::repr, converted by
//                                 Form::decode(repr) -> core::TextResult<member> and
//                                 Form::encode(member) -> repr
//
// Reading, from a JSON object: keys exact; unknown keys skipped with their value (which must
// still be well-formed); a key given twice in a text fails with "duplicate field `k`"; a
// required key absent fails with "missing field `k`". From a JSON array: the values in field
// order; missing trailing values take their defaults only for defaulted fields, else
// "invalid length N, expected struct Name with M elements" (N the values found); surplus
// values fail ("trailing characters" in a text, "invalid length N, expected fewer elements
// in array" in a value).

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "json/codec.hpp"

namespace kelvra::json {

// Specialised for every record (name, fields) and enumeration (name, texts).
template <class T>
struct Describe {};

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

enum class Presence : std::uint8_t { required, optional, defaulted };

namespace detail {
struct NoDefault {};
struct NoCheck {};
struct NoVia {};
}  // namespace detail

template <class C, class M, class D = detail::NoDefault, class P = detail::NoCheck, class V = detail::NoVia>
struct Field {
  using record_type = C;
  using member_type = M;
  using default_type = D;
  using check_type = P;
  using via_type = V;

  std::string_view name;
  M C::*member;
  Presence presence;
  std::string_view alias_name{};
  bool never_written = false;
  bool omitted_when_absent = false;
  D default_value{};
  P predicate{};
  std::string_view predicate_expects{};

  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    f.alias_name = other;
    return f;
  }
  constexpr Field read_only() const {
    Field f = *this;
    f.never_written = true;
    return f;
  }
  constexpr Field omit_when_absent() const
    requires detail::is_optional_v<M>
  {
    Field f = *this;
    f.omitted_when_absent = true;
    return f;
  }
  template <class Pred>
  constexpr Field<C, M, D, Pred, V> check(Pred pred, std::string_view expects) const {
    return {name, member, presence, alias_name, never_written, omitted_when_absent, default_value, pred, expects};
  }
  template <class Form>
  constexpr Field<C, M, D, P, Form> via() const {
    return {name, member, presence, alias_name, never_written, omitted_when_absent, default_value, predicate,
            predicate_expects};
  }
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view name, M C::*member) {
  return {name, member, Presence::required};
}

template <class C, class M>
  requires detail::is_optional_v<M>
constexpr Field<C, M> optional(std::string_view name, M C::*member) {
  return {name, member, Presence::optional};
}

template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::*member) {
  return {name, member, Presence::defaulted};
}

template <class C, class M, class D>
constexpr Field<C, M, D> defaulted(std::string_view name, M C::*member, D value) {
  return {name, member, Presence::defaulted, {}, false, false, value};
}

template <class T>
concept Record = std::is_class_v<T> && requires {
  Describe<T>::name;
  Describe<T>::fields;
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires {
  Describe<T>::name;
  Describe<T>::texts;
};

template <Record T>
struct Codec<T> {
  using Desc = Describe<T>;
  using Fields = std::remove_cvref_t<decltype(Desc::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  template <std::size_t I>
  using FieldAt = std::remove_cvref_t<std::tuple_element_t<I, Fields>>;

  static constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(Desc::fields).name...};
  }(std::make_index_sequence<N>{});
  static constexpr auto aliases = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(Desc::fields).alias_name...};
  }(std::make_index_sequence<N>{});
  static constexpr bool kHasAliases = [] {
    for (const auto a : aliases) {
      if (!a.empty()) return true;
    }
    return false;
  }();

  static std::string expecting() { return text::expect_struct(Desc::name); }

  // ---- reading from text ----

  static bool read_text(Reader& r, T& out) {
    out = T{};
    return read_fresh(r, out);
  }

  // The same into a record just value-initialised (an element of an array read).
  static bool read_fresh(Reader& r, T& out) {
    const int c = r.skip_whitespace();
    bool ok = false;
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      ok = read_object_members(r, out);
      r.leave();
      // The closing brace is looked for even after a failure, which moves the position of
      // an error about the whole record (a missing field) past it.
      const bool closed = r.end_object();
      ok = ok && closed;
    } else if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      ok = read_array_values(r, out);
      r.leave();
      const bool closed = r.end_array();
      ok = ok && closed;
    } else if (c == kEof) {
      return r.peek_error(text::kEofValue);
    } else {
      return r.invalid_type_here(expecting());
    }
    if (!ok) r.fix_position();
    return ok;
  }

  // ---- reading from a parsed value ----

  static bool read_value(const nlohmann::json& v, T& out, std::string& err) {
    out = T{};
    if (v.is_object()) {
      static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool (*)(const nlohmann::json&, T&, std::string&), N>{&read_field_value<I>...};
      }(std::make_index_sequence<N>{});
      std::bitset<N> seen;
      std::size_t hint = 0;
      for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
        const int i = find(key, hint);
        if (i < 0) continue;
        const auto index = static_cast<std::size_t>(i);
        // An alias and its field's own key both present.
        if (seen.test(index)) {
          err = text::duplicate_field(names[index]);
          return false;
        }
        seen.set(index);
        if (!readers[index](item, out, err)) return false;
      }
      return fill_absent(seen, out, err);
    }
    if (v.is_array()) {
      const auto& items = v.get_ref<const nlohmann::json::array_t&>();
      const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (array_value<I>(items, out, err) && ...);
      }(std::make_index_sequence<N>{});
      if (!ok) return false;
      if (items.size() > N) {
        err = text::invalid_length(items.size(), text::kExpectFewerInArray);
        return false;
      }
      return true;
    }
    err = text::invalid_type(text::found_value(v), expecting());
    return false;
  }

  // ---- writing ----

  static void write(Writer& w, const T& x) {
    auto c = w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) { (write_field<I>(w, c, x), ...); }(std::make_index_sequence<N>{});
    w.end_object(c);
  }

  static nlohmann::json to_value(const T& x) {
    nlohmann::json out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (value_field<I>(members, x), ...);
    }(std::make_index_sequence<N>{});
    return out;
  }

 private:
  // The field of a key: the next field in order is tried first, since files written by
  // this system list the keys in field order; any other key is looked up in the key table.
  static int find(std::string_view key, std::size_t& hint) {
    if (hint < N && names[hint] == key) return static_cast<int>(hint++);
    bool by_name = false;
    const int i = look_up(key, by_name);
    if (by_name) hint = static_cast<std::size_t>(i) + 1;
    return i;
  }

  // ---- the key table ----
  // Every field's name, then every alias that is no name already, in a table of open
  // addressing at most half full, so that a key out of order costs one hash and about one
  // comparison, whatever the number of fields. Where two fields claim one key, the first
  // name (then the first alias) keeps it.
  static constexpr std::uint16_t kNoKey = 0xffff;
  static_assert(2 * N < kNoKey, "too many fields for the key table");
  static constexpr std::size_t kKeySlots = std::bit_ceil(std::max<std::size_t>(4, 4 * N));

  // Hashes the length and the first, middle and last bytes: names of one record differ in
  // those far more often than in a common prefix.
  static constexpr std::size_t key_slot(std::string_view key) {
    const std::size_t n = key.size();
    const auto byte = [&](std::size_t i) { return n == 0 ? 0U : static_cast<std::uint32_t>(static_cast<unsigned char>(key[i])); };
    std::uint32_t h = static_cast<std::uint32_t>(n) * 0x9E3779B1U;
    h ^= byte(0) * 0x85EBCA77U;
    h ^= byte(n == 0 ? 0 : n - 1) * 0xC2B2AE3DU;
    h ^= byte(n / 2) * 0x27D4EB2FU;
    h ^= h >> 15;
    return static_cast<std::size_t>(h) & (kKeySlots - 1);
  }

  // Entry e < N is names[e]; entry N + e is aliases[e].
  static constexpr std::string_view key_of(std::uint16_t e) { return e < N ? names[e] : aliases[e - N]; }

  static constexpr auto key_table = [] {
    std::array<std::uint16_t, kKeySlots> table{};
    for (auto& slot : table) slot = kNoKey;
    const auto insert = [&](std::uint16_t e) {
      const std::string_view key = key_of(e);
      std::size_t slot = key_slot(key);
      while (table[slot] != kNoKey) {
        if (key_of(table[slot]) == key) return;
        slot = (slot + 1) & (kKeySlots - 1);
      }
      table[slot] = e;
    };
    for (std::size_t i = 0; i < N; ++i) insert(static_cast<std::uint16_t>(i));
    for (std::size_t i = 0; i < N; ++i) {
      if (!aliases[i].empty()) insert(static_cast<std::uint16_t>(N + i));
    }
    return table;
  }();

  // Whether n bytes at a and at b are the same: keys are short, so two words that overlap
  // compare them without a call.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
      if (n > 16) return std::memcmp(a, b, n) == 0;
      std::uint64_t x[4];
      std::memcpy(&x[0], a, 8);
      std::memcpy(&x[1], b, 8);
      std::memcpy(&x[2], a + n - 8, 8);
      std::memcpy(&x[3], b + n - 8, 8);
      return ((x[0] ^ x[1]) | (x[2] ^ x[3])) == 0;
    }
    if (n >= 4) {
      std::uint32_t x[4];
      std::memcpy(&x[0], a, 4);
      std::memcpy(&x[1], b, 4);
      std::memcpy(&x[2], a + n - 4, 4);
      std::memcpy(&x[3], b + n - 4, 4);
      return ((x[0] ^ x[1]) | (x[2] ^ x[3])) == 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // The field of a key by the table, -1 for an unknown key; `by_name` tells a field's own
  // name from an alias.
  static int look_up(std::string_view key, bool& by_name) {
    for (std::size_t slot = key_slot(key);; slot = (slot + 1) & (kKeySlots - 1)) {
      const std::uint16_t e = key_table[slot];
      if (e == kNoKey) return -1;
      const std::string_view candidate = key_of(e);
      if (candidate.size() == key.size() && same_bytes(candidate.data(), key.data(), key.size())) {
        by_name = e < N;
        return static_cast<int>(by_name ? e : e - N);
      }
    }
  }

  // The field expected next in order when the key at the cursor (after its opening
  // quotation mark) is its name, then consumed up to its closing one; -1 otherwise.
  static int key_at_hint(Reader& r, std::size_t hint) {
    if (hint >= N) return -1;
    const auto& tail = key_tails[hint];
    if (tail.length != 0) return r.eat_if_padded(tail.bytes.data(), tail.length) ? static_cast<int>(hint) : -1;
    return plain_names[hint] && r.eat_if_key(names[hint]) ? static_cast<int>(hint) : -1;
  }

  template <class F>
  static bool read_member_text(const F& f, Reader& r, typename F::member_type& m) {
    using M = typename F::member_type;
    using Form = typename F::via_type;
    if constexpr (std::is_same_v<Form, detail::NoVia>) {
      if (!Codec<M>::read_text(r, m)) return false;
    } else {
      typename Form::repr raw{};
      if (!Codec<typename Form::repr>::read_text(r, raw)) return false;
      auto decoded = Form::decode(std::move(raw));
      if (!decoded) return r.custom(std::move(decoded.error()));
      m = std::move(*decoded);
    }
    if constexpr (!std::is_same_v<typename F::check_type, detail::NoCheck>) {
      if (!f.predicate(std::as_const(m))) return r.custom(check_failure(f, m));
    }
    return true;
  }

  template <class F>
  static bool read_member_value(const F& f, const nlohmann::json& v, typename F::member_type& m, std::string& err) {
    using M = typename F::member_type;
    using Form = typename F::via_type;
    if constexpr (std::is_same_v<Form, detail::NoVia>) {
      if (!Codec<M>::read_value(v, m, err)) return false;
    } else {
      typename Form::repr raw{};
      if (!Codec<typename Form::repr>::read_value(v, raw, err)) return false;
      auto decoded = Form::decode(std::move(raw));
      if (!decoded) {
        err = std::move(decoded.error());
        return false;
      }
      m = std::move(*decoded);
    }
    if constexpr (!std::is_same_v<typename F::check_type, detail::NoCheck>) {
      if (!f.predicate(std::as_const(m))) {
        err = check_failure(f, m);
        return false;
      }
    }
    return true;
  }

  template <class F, class M>
  static std::string check_failure(const F& f, const M& m) {
    return text::invalid_value(text::found_value(Codec<M>::to_value(m)), f.predicate_expects);
  }

  template <std::size_t I>
  static bool read_field_text(Reader& r, T& out) {
    constexpr const auto& f = std::get<I>(Desc::fields);
    return read_member_text(f, r, out.*(f.member));
  }

  template <std::size_t I>
  static bool read_field_value(const nlohmann::json& v, T& out, std::string& err) {
    constexpr const auto& f = std::get<I>(Desc::fields);
    return read_member_value(f, v, out.*(f.member), err);
  }

  template <std::size_t I>
  static void apply_default(T& out) {
    constexpr const auto& f = std::get<I>(Desc::fields);
    using D = typename FieldAt<I>::default_type;
    if constexpr (std::is_same_v<D, detail::NoDefault>) {
      // The member initialiser stays, since reading starts from a fresh record.
    } else if constexpr (std::is_invocable_v<const D&>) {
      out.*(f.member) = f.default_value();
    } else {
      out.*(f.member) = f.default_value;
    }
  }

  // After the members of an object: what the absent fields become.
  static bool fill_absent(const std::bitset<N>& seen, T& out, std::string& err) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (fill_absent_field<I>(seen, out, err) && ...);
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  static bool fill_absent_field(const std::bitset<N>& seen, T& out, std::string& err) {
    if (seen.test(I)) return true;
    constexpr const auto& f = std::get<I>(Desc::fields);
    if constexpr (f.presence == Presence::required) {
      err = text::missing_field(f.name);
      return false;
    } else if constexpr (f.presence == Presence::optional) {
      (out.*(f.member)).reset();
      return true;
    } else {
      apply_default<I>(out);
      return true;
    }
  }

  // How the walk of the members in field order stopped.
  enum class Walk : std::uint8_t {
    failed,
    ended,       // at the closing brace
    key_pending  // at a key that is not the next field's, after its opening quotation mark
  };

  // The members in field order, as this system writes them: each key compared in place with
  // the name of the field expected next, and its value read straight into that field. The
  // walk stops at the first member that is not the next field; `hint` counts the fields read.
  template <std::size_t I>
  static Walk walk_in_order(Reader& r, T& out, bool& first, std::bitset<N>& seen, std::size_t& hint) {
    const auto step = r.next_member(first);
    if (step == Reader::Step::fail) return Walk::failed;
    if (step == Reader::Step::end) return Walk::ended;
    return walk_key<I>(r, out, first, seen, hint);
  }

  // The key at the cursor against field I. A field that is never written (read from older
  // files only) is passed over when the key is not its own, as this system's files go on
  // with the field after it.
  template <std::size_t I>
  static Walk walk_key(Reader& r, T& out, bool& first, std::bitset<N>& seen, std::size_t& hint) {
    if constexpr (I >= N) {
      return Walk::key_pending;
    } else if constexpr (!plain_names[I]) {
      return Walk::key_pending;
    } else {
      constexpr const KeyTail& tail = key_tails[I];
      bool match = false;
      if constexpr (tail.length != 0) {
        match = r.eat_if_padded(tail.bytes.data(), tail.length);
      } else {
        match = r.eat_if_key(names[I]);
      }
      if (!match) {
        if constexpr (std::get<I>(Desc::fields).never_written) {
          return walk_key<I + 1>(r, out, first, seen, hint);
        } else {
          return Walk::key_pending;
        }
      }
      seen.set(I);
      hint = I + 1;
      if (!r.parse_colon() || !read_field_text<I>(r, out)) return Walk::failed;
      return walk_in_order<I + 1>(r, out, first, seen, hint);
    }
  }

  static bool read_object_members(Reader& r, T& out) {
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<bool (*)(Reader&, T&), N>{&read_field_text<I>...};
    }(std::make_index_sequence<N>{});
    std::bitset<N> seen;
    std::size_t hint = 0;
    bool first = true;
    const Walk walk = walk_in_order<0>(r, out, first, seen, hint);
    if (walk == Walk::failed) return false;
    // The members the walk did not read, any order: the first one's key is at the cursor.
    // Each key is first compared in place with the field that followed the last field read
    // the last time this thread read one of these records, so that records that all list
    // their keys in one order other than the fields' (a list in an older version's file, or
    // edited by hand) read almost as fast as in field order; any other key is looked up.
    static thread_local std::array<std::uint16_t, N + 1> next_field = [] {
      std::array<std::uint16_t, N + 1> order{};
      for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint16_t>(i + 1);
      order[N] = 0;  // what comes first
      return order;
    }();
    std::size_t last = hint == 0 ? N : hint - 1;
    for (bool pending = walk == Walk::key_pending; pending;) {
      int i = key_at_hint(r, next_field[last]);
      if (i < 0) {
        std::string_view key;
        if (!r.parse_key(key)) return false;
        bool by_name = false;
        i = look_up(key, by_name);
        if (i >= 0) next_field[last] = static_cast<std::uint16_t>(i);
      }
      if (i < 0) {
        if (!r.parse_colon() || !r.skip_value()) return false;
      } else {
        const auto index = static_cast<std::size_t>(i);
        if (seen.test(index)) return r.custom(text::duplicate_field(names[index]));
        seen.set(index);
        last = index;
        if (!r.parse_colon() || !readers[index](r, out)) return false;
      }
      const auto step = r.next_member(first);
      if (step == Reader::Step::fail) return false;
      pending = step == Reader::Step::item;
    }
    if (seen.all()) return true;
    std::string err;
    return fill_absent(seen, out, err) || r.custom(std::move(err));
  }

  static bool read_array_values(Reader& r, T& out) {
    bool first = true;
    bool ended = false;
    std::size_t found = 0;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (array_element<I>(r, out, first, ended, found) && ...);
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I>
  static bool array_element(Reader& r, T& out, bool& first, bool& ended, std::size_t& found) {
    constexpr const auto& f = std::get<I>(Desc::fields);
    if (!ended) {
      const auto step = r.next_element(first);
      if (step == Reader::Step::fail) return false;
      if (step == Reader::Step::item) {
        ++found;
        return read_member_text(f, r, out.*(f.member));
      }
      ended = true;
    }
    if constexpr (f.presence == Presence::defaulted) {
      apply_default<I>(out);
      return true;
    } else {
      return r.custom(text::invalid_length(found, text::expect_struct_elements(Desc::name, N)));
    }
  }

  template <std::size_t I>
  static bool array_value(const nlohmann::json::array_t& items, T& out, std::string& err) {
    constexpr const auto& f = std::get<I>(Desc::fields);
    if (I < items.size()) return read_member_value(f, items[I], out.*(f.member), err);
    if constexpr (f.presence == Presence::defaulted) {
      apply_default<I>(out);
      return true;
    } else {
      err = text::invalid_length(items.size(), text::expect_struct_elements(Desc::name, N));
      return false;
    }
  }

  template <class F>
  static void write_member(const F&, Writer& w, const typename F::member_type& m) {
    using Form = typename F::via_type;
    if constexpr (std::is_same_v<Form, detail::NoVia>) {
      Codec<typename F::member_type>::write(w, m);
    } else {
      Codec<typename Form::repr>::write(w, Form::encode(m));
    }
  }

  template <class F>
  static nlohmann::json member_value(const F&, const typename F::member_type& m) {
    using Form = typename F::via_type;
    if constexpr (std::is_same_v<Form, detail::NoVia>) {
      return Codec<typename F::member_type>::to_value(m);
    } else {
      return Codec<typename Form::repr>::to_value(Form::encode(m));
    }
  }

  // Whether a key is written as it stands between its quotation marks (printable ASCII, no
  // quotation mark or backslash).
  static constexpr bool plain_name(std::string_view name) {
    for (const char ch : name) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u >= 0x7f || ch == '"' || ch == '\\') return false;
    }
    return true;
  }

  static constexpr auto plain_names = [] {
    std::array<bool, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = plain_name(names[i]);
    return out;
  }();

  // Each plain key of up to 31 bytes as it follows its opening quotation mark (the name and
  // the closing one), padded to 32 bytes; length 0 for the others, which are read as texts.
  struct KeyTail {
    std::array<char, 32> bytes{};
    std::size_t length = 0;
  };
  static constexpr auto key_tails = [] {
    std::array<KeyTail, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      if (!plain_name(name) || name.size() >= 32) continue;
      for (std::size_t k = 0; k < name.size(); ++k) out[i].bytes[k] = name[k];
      out[i].bytes[name.size()] = '"';
      out[i].length = name.size() + 1;
    }
    return out;
  }();

  // Each plain key as the writers write it, quoted and with its colon: one copy per key.
  template <std::size_t I>
  static constexpr auto quoted_names = [] {
    constexpr std::string_view name = std::get<I>(Desc::fields).name;
    std::array<char, name.size() + 3> out{};
    out[0] = '"';
    for (std::size_t i = 0; i < name.size(); ++i) out[i + 1] = name[i];
    out[name.size() + 1] = '"';
    out[name.size() + 2] = ':';
    return out;
  }();

  template <std::size_t I>
  static void write_field(Writer& w, Writer::Container& c, const T& x) {
    constexpr const auto& f = std::get<I>(Desc::fields);
    if constexpr (!f.never_written) {
      const auto& m = x.*(f.member);
      if constexpr (detail::is_optional_v<typename FieldAt<I>::member_type>) {
        if (f.omitted_when_absent && !m) return;
      }
      if constexpr (plain_name(f.name)) {
        w.quoted_key(c, std::string_view(quoted_names<I>.data(), quoted_names<I>.size()));
      } else {
        w.key(c, f.name);
      }
      write_member(f, w, m);
    }
  }

  template <std::size_t I>
  static void value_field(nlohmann::json::object_t& members, const T& x) {
    constexpr const auto& f = std::get<I>(Desc::fields);
    if constexpr (!f.never_written) {
      const auto& m = x.*(f.member);
      if constexpr (detail::is_optional_v<typename FieldAt<I>::member_type>) {
        if (f.omitted_when_absent && !m) return;
      }
      members.insert_or_assign(std::string(f.name), member_value(f, m));
    }
  }
};

template <Enumeration E>
struct Codec<E> {
  using Desc = Describe<E>;
  static constexpr std::size_t N = std::size(Desc::texts);
  static constexpr auto texts = [] {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = Desc::texts[i].text;
    return out;
  }();

  static std::string expecting() { return text::expect_enum(Desc::name); }

  static const EnumText<E>* lookup(std::string_view s) {
    for (const auto& t : Desc::texts) {
      if (t.text == s) return &t;
    }
    return nullptr;
  }

  // From the text ("failed") or from an object whose only key is the text and whose value
  // is null ({"failed": null}).
  static bool read_text(Reader& r, E& out) {
    const int c = r.skip_whitespace();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      const auto* found = lookup(s);
      if (found == nullptr) return detail::fail_here(r, text::unknown_variant(s, texts));
      out = found->value;
      return true;
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      const int k = r.skip_whitespace();
      if (k == kEof) return r.peek_error(text::kEofValue);
      if (k != '"') return r.invalid_type_here(text::kExpectVariantIdentifier);
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      const auto* found = lookup(s);
      if (found == nullptr) return detail::fail_here(r, text::unknown_variant(s, texts));
      if (!r.parse_colon()) return false;
      const int u = r.skip_whitespace();
      if (u == 'n') {
        r.eat();
        if (!r.parse_ident("ull")) return false;
      } else if (u == kEof) {
        return r.peek_error(text::kEofValue);
      } else {
        return r.invalid_type_here(text::kExpectUnit);
      }
      r.leave();
      const int end = r.skip_whitespace();
      if (end != '}') return r.error(end == kEof ? text::kEofObject : text::kExpectedValue);
      r.eat();
      out = found->value;
      return true;
    }
    if (c == kEof) return r.peek_error(text::kEofValue);
    return r.invalid_type_here(expecting());
  }

  static bool read_value(const nlohmann::json& v, E& out, std::string& err) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      const auto* found = lookup(s);
      if (found == nullptr) {
        err = text::unknown_variant(s, texts);
        return false;
      }
      out = found->value;
      return true;
    }
    if (v.is_object()) {
      const auto& members = v.get_ref<const nlohmann::json::object_t&>();
      if (members.size() != 1) {
        err = text::invalid_value(text::kFoundMap, text::kExpectSingleKeyMap);
        return false;
      }
      const auto& [key, unit] = *members.begin();
      const auto* found = lookup(key);
      if (found == nullptr) {
        err = text::unknown_variant(key, texts);
        return false;
      }
      if (!unit.is_null()) {
        err = text::invalid_type(text::found_value(unit), text::kExpectUnit);
        return false;
      }
      out = found->value;
      return true;
    }
    err = text::invalid_type(text::found_value(v), expecting());
    return false;
  }

  static const std::string_view* text_of(E value) {
    for (const auto& t : Desc::texts) {
      if (t.value == value) return &t.text;
    }
    return nullptr;
  }

  // A value outside the declared ones (a cast) has no text and is written as null.
  static void write(Writer& w, E value) {
    if (const auto* t = text_of(value)) {
      w.string(*t);
    } else {
      w.null();
    }
  }
  static nlohmann::json to_value(E value) {
    if (const auto* t = text_of(value)) return std::string(*t);
    return nullptr;
  }
};

// ---- entry points ----

// Reads a whole text as T; errors carry " at line L column C".
template <class T>
core::TextResult<T> from_text(std::string_view text) {
  Reader reader(text);
  T out{};
  bool ok = false;
  if constexpr (requires { Codec<T>::read_fresh(reader, out); }) {
    ok = Codec<T>::read_fresh(reader, out);  // `out` is fresh already
  } else {
    ok = Codec<T>::read_text(reader, out);
  }
  if (!ok || !reader.finish()) return std::unexpected(reader.error_text());
  return out;
}

// Reads an already parsed value as T; errors carry no position.
template <class T>
core::TextResult<T> from_value(const nlohmann::json& value) {
  T out{};
  std::string err;
  if (!Codec<T>::read_value(value, out, err)) return std::unexpected(std::move(err));
  return out;
}

// Writes keys in field order.
template <class T>
std::string to_compact(const T& value) {
  Writer w(Style::compact);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::string to_pretty(const T& value) {
  Writer w(Style::pretty);
  Codec<T>::write(w, value);
  return w.take();
}

// The JSON value form: objects keep their keys sorted by bytes.
template <class T>
nlohmann::json to_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace kelvra::json

// A record's entry points, compiled once: the record's header says KELVRA_JSON_CODEC_EXTERN(T)
// after its Describe, and its .cpp says KELVRA_JSON_CODEC_INSTANTIATE(T). Every other file that
// reads or writes the record (or a std::vector of it) then calls those instead of compiling the
// whole codec again. T is a qualified name without commas.
#define KELVRA_JSON_CODEC_FOR(prefix, T)                                                        \
  prefix kelvra::core::TextResult<T> kelvra::json::from_text<T>(std::string_view);            \
  prefix kelvra::core::TextResult<T> kelvra::json::from_value<T>(const nlohmann::json&);      \
  prefix std::string kelvra::json::to_compact<T>(const T&);                                     \
  prefix std::string kelvra::json::to_pretty<T>(const T&);                                      \
  prefix nlohmann::json kelvra::json::to_value<T>(const T&);                                    \
  prefix kelvra::core::TextResult<std::vector<T>> kelvra::json::from_text<std::vector<T>>(    \
      std::string_view);                                                                        \
  prefix kelvra::core::TextResult<std::vector<T>> kelvra::json::from_value<std::vector<T>>(   \
      const nlohmann::json&);                                                                   \
  prefix std::string kelvra::json::to_compact<std::vector<T>>(const std::vector<T>&);           \
  prefix std::string kelvra::json::to_pretty<std::vector<T>>(const std::vector<T>&);            \
  prefix nlohmann::json kelvra::json::to_value<std::vector<T>>(const std::vector<T>&);
#define KELVRA_JSON_CODEC_EXTERN(T) KELVRA_JSON_CODEC_FOR(extern template, T)
#define KELVRA_JSON_CODEC_INSTANTIATE(T) KELVRA_JSON_CODEC_FOR(template, T)
