// Overflow-checked integer arithmetic for values read from disk. Every sum or
// product of on-disk numbers that feeds an offset or a size goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace velmoran {

template <class T>
  requires std::is_integral_v<T>
constexpr std::optional<T> checkedAdd(T a, T b) {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
  requires std::is_integral_v<T>
constexpr std::optional<T> checkedMul(T a, T b) {
  T r{};
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// True when [offset, offset + size) lies inside a buffer of `length` bytes,
// tested without forming a sum that could wrap.
constexpr bool fitsIn(std::size_t length, std::size_t offset, std::size_t size) {
  return offset <= length && size <= length - offset;
}

} // namespace velmoran
