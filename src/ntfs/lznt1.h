// LZNT1, the compression of NTFS compressed files: a sequence of chunks that
// each decode to (at most) 4096 bytes. The decoder is bounded in every token:
// no input is read past its buffer and no output written past its buffer,
// whatever the bytes say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmoran {

enum class TLznt1Status {
  Ok,
  ChunkPastInput,     // a chunk header names more bytes than the input holds
  BadBackReference,   // a back-reference points before the start of its chunk
  OutputFull,         // the chunks decode to more than the output holds
};

struct TLznt1Result {
  TLznt1Status Status = TLznt1Status::Ok;
  std::size_t Written = 0; // bytes written to the output
};

// Decodes AIn into AOut. A chunk that decodes to less than 4096 bytes and is
// followed by another is padded with zeros, as NTFS defines. On a damaged
// chunk the bytes decoded before it stay; the caller decides what to show.
TLznt1Result Lznt1Decompress(std::span<const std::byte> AIn, std::span<std::byte> AOut);

} // namespace velmoran
