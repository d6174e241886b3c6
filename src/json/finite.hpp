#pragma once
// Checked writers for files that are read back. The plain writers put null for a float that
// is not finite, and the readers refuse null in a float field that is not optional, so one
// such value would make a whole file unreadable. These forms refuse the value instead, with
// an error that says where it is:
//
//   "number that is not finite at `turns[3].start_time`"
//
// Read-only fields are not written and so not looked at; a `via` field is checked in the
// form it is written in.

#include <cmath>
#include <cstddef>
#include <expected>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace kelvra::json {

namespace detail {

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_fixed_tuple_v = false;
template <class A, class B>
inline constexpr bool is_fixed_tuple_v<std::pair<A, B>> = true;
template <class... Ts>
inline constexpr bool is_fixed_tuple_v<std::tuple<Ts...>> = true;
template <class T, std::size_t N>
inline constexpr bool is_fixed_tuple_v<std::array<T, N>> = true;

template <class T>
bool non_finite_at(const T& value, std::string& path);

inline void push_index(std::string& path, std::size_t i) {
  path += '[';
  path += std::to_string(i);
  path += ']';
}

template <class R, class F>
bool field_non_finite(const F& f, const R& record, std::string& path) {
  if (f.never_written) return false;
  const std::size_t mark = path.size();
  if (!path.empty()) path += '.';
  path += f.name;
  bool found = false;
  if constexpr (std::is_same_v<typename F::via_type, NoVia>) {
    found = non_finite_at(record.*(f.member), path);
  } else {
    found = non_finite_at(F::via_type::encode(record.*(f.member)), path);
  }
  if (!found) path.resize(mark);
  return found;
}

// True when a written float in `value` is not finite; `path` then names it.
template <class T>
bool non_finite_at(const T& value, std::string& path) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(value);
  } else if constexpr (is_optional_v<T>) {
    return value.has_value() && non_finite_at(*value, path);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (value.is_number_float()) return !std::isfinite(value.template get<double>());
    if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        const std::size_t mark = path.size();
        push_index(path, i);
        if (non_finite_at(value[i], path)) return true;
        path.resize(mark);
      }
    } else if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        const std::size_t mark = path.size();
        if (!path.empty()) path += '.';
        path += key;
        if (non_finite_at(item, path)) return true;
        path.resize(mark);
      }
    }
    return false;
  } else if constexpr (Record<T>) {
    return std::apply([&](const auto&... f) { return (field_non_finite(f, value, path) || ...); },
                      Describe<T>::fields);
  } else if constexpr (is_vector_v<T>) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::size_t mark = path.size();
      push_index(path, i);
      if (non_finite_at(value[i], path)) return true;
      path.resize(mark);
    }
    return false;
  } else if constexpr (JsonMap<T>) {
    for (const auto& [key, item] : value) {
      const std::size_t mark = path.size();
      path += '[';
      path += MapKey<typename T::key_type>::text(key);
      path += ']';
      if (non_finite_at(item, path)) return true;
      path.resize(mark);
    }
    return false;
  } else if constexpr (is_fixed_tuple_v<T>) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      const auto one = [&](std::size_t i, const auto& item) {
        const std::size_t mark = path.size();
        push_index(path, i);
        if (non_finite_at(item, path)) return true;
        path.resize(mark);
        return false;
      };
      return (one(I, std::get<I>(value)) || ...);
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    return false;
  }
}

}  // namespace detail

inline constexpr std::string_view kNotFinite = "number that is not finite";

// Nothing, or the error naming the first float that is not finite.
template <class T>
core::TextResult<> check_finite(const T& value) {
  std::string path;
  if (!detail::non_finite_at(value, path)) return {};
  std::string out(kNotFinite);
  if (!path.empty()) out.append(" at `").append(path).append("`");
  return std::unexpected(std::move(out));
}

template <class T>
core::TextResult<std::string> to_pretty_finite(const T& value) {
  if (auto ok = check_finite(value); !ok) return std::unexpected(std::move(ok.error()));
  return to_pretty(value);
}

template <class T>
core::TextResult<std::string> to_compact_finite(const T& value) {
  if (auto ok = check_finite(value); !ok) return std::unexpected(std::move(ok.error()));
  return to_compact(value);
}

template <class T>
core::TextResult<nlohmann::json> to_value_finite(const T& value) {
  if (auto ok = check_finite(value); !ok) return std::unexpected(std::move(ok.error()));
  return to_value(value);
}

}  // namespace kelvra::json
