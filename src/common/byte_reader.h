// Reading little-endian values and packed structures out of byte buffers that
// came from a disk. Every read checks the buffer first; nothing is cast in
// place, so a short or misaligned buffer can never be read past its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "common/checked_math.h"

namespace velmoran {

static_assert(std::endian::native == std::endian::little,
              "on-disk structures are read by copying little-endian bytes");

template <class T>
  requires std::is_trivially_copyable_v<T>
std::optional<T> readAs(std::span<const std::byte> buf, std::size_t offset) {
  if (!fitsIn(buf.size(), offset, sizeof(T))) return std::nullopt;
  T v;
  std::memcpy(&v, buf.data() + offset, sizeof(T));
  return v;
}

// Reads a value that the caller has already bounded; a short buffer yields 0.
template <class T>
  requires std::is_trivially_copyable_v<T>
T readOr0(std::span<const std::byte> buf, std::size_t offset) {
  return readAs<T>(buf, offset).value_or(T{});
}

} // namespace velmoran
