/*
 * Decompresses LZNT1 data chunk by chunk. Lznt1Decompress reads each two-byte chunk header, sends
 * compressed chunks to DecodeChunk and copies stored chunks as they are. Each chunk writes into an
 * output window of at most 4096 bytes. Short chunks are padded with zeros when another chunk
 * follows, so chunk i starts at output offset i * 4096. Bytes decoded before an error stay counted
 * in Written.
 */
#include "ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace velmoran {
namespace {

// This is the output size of one full chunk. The per-chunk output window and the zero padding of
// short chunks both use it.
constexpr std::size_t kChunkSize = 4096;

// Decodes one compressed chunk of `in` into `out` (at most 4096 bytes).
TLznt1Status DecodeChunk(std::span<const std::byte> in, std::span<std::byte> out, std::size_t& written) {
  std::size_t ip = 0;
  std::size_t op = 0;
  while (ip < in.size() && op < out.size()) {
    // Each flag byte governs the next eight items, lowest bit first. A 0 bit marks a literal byte
    // and a 1 bit marks a two-byte little-endian back-reference token.
    const auto flags = std::to_integer<std::uint8_t>(in[ip++]);
    for (int bit = 0; bit < 8 && ip < in.size() && op < out.size(); ++bit) {
      if (((flags >> bit) & 1) == 0) {
        out[op++] = in[ip++];
        continue;
      }
      if (ip + 2 > in.size()) {
        written = op;
        return TLznt1Status::ChunkPastInput;
      }
      const std::uint16_t token = static_cast<std::uint16_t>(std::to_integer<unsigned>(in[ip]) |
                                                             (std::to_integer<unsigned>(in[ip + 1]) << 8));
      ip += 2;
      // The split between displacement and length moves with the position
      // in the chunk: the further in, the more bits the displacement takes.
      unsigned lengthBits = 12;
      // The length field shrinks by one bit each time op - 1 doubles past 16. For example, at op =
      // 0x21 the loop sees p = 0x20 and then 0x10, so lengthBits is 10: the length mask is 0x3FF
      // and the displacement takes the top 6 bits.
      for (std::size_t p = op - 1; op > 0 && p >= 0x10; p >>= 1) --lengthBits;
      // Lengths are stored minus 3, so a length field of 0 copies 3 bytes.
      const std::size_t length = (token & ((1u << lengthBits) - 1)) + 3;
      const std::size_t displacement = (token >> lengthBits) + 1;
      // The displacement counts back from op within this chunk's own output, so it cannot reach
      // before the chunk's first byte.
      if (displacement > op) {
        written = op;
        return TLznt1Status::BadBackReference;
      }
      // A run longer than the space left is cut to fit, with no error. The copy goes byte by byte,
      // so with displacement 1 and length 5 one byte is repeated five times.
      const std::size_t n = std::min(length, out.size() - op);
      for (std::size_t k = 0; k < n; ++k, ++op) out[op] = out[op - displacement]; // overlapping on purpose
    }
  }
  written = op;
  return TLznt1Status::Ok;
}

} // namespace

TLznt1Result Lznt1Decompress(std::span<const std::byte> AIn, std::span<std::byte> AOut) {
  TLznt1Result result;
  std::size_t ip = 0;
  while (ip + 2 <= AIn.size()) {
    const auto header = static_cast<std::uint16_t>(std::to_integer<unsigned>(AIn[ip]) |
                                                   (std::to_integer<unsigned>(AIn[ip + 1]) << 8));
    if (header == 0) break; // end of the compressed data
    // The low 12 bits hold the stored size minus one, so sizes run from 1 to 4096. Bit 15 marks a
    // compressed chunk.
    const std::size_t size = (header & 0x0FFF) + 1;
    const bool compressed = (header & 0x8000) != 0;
    ip += 2;
    if (size > AIn.size() - ip) {
      result.Status = TLznt1Status::ChunkPastInput;
      return result;
    }
    // This is checked before decoding, so no chunk starts without room. A chunk that only partly
    // fits is cut to the space left.
    if (result.Written >= AOut.size()) {
      result.Status = TLznt1Status::OutputFull;
      return result;
    }
    const auto chunkIn = AIn.subspan(ip, size);
    const auto chunkOut = AOut.subspan(result.Written, std::min(kChunkSize, AOut.size() - result.Written));
    std::size_t got = 0;
    if (compressed) {
      const TLznt1Status s = DecodeChunk(chunkIn, chunkOut, got);
      if (s != TLznt1Status::Ok) {
        result.Written += got;
        result.Status = s;
        return result;
      }
    } else {
      got = std::min(chunkIn.size(), chunkOut.size());
      std::memcpy(chunkOut.data(), chunkIn.data(), got);
    }
    ip += size;
    // Every chunk but the last stands for a full 4096 bytes.
    if (got < chunkOut.size() && ip + 2 <= AIn.size() && (AIn[ip] != std::byte{0} || AIn[ip + 1] != std::byte{0})) {
      std::memset(chunkOut.data() + got, 0, chunkOut.size() - got);
      got = chunkOut.size();
    }
    result.Written += got;
  }
  return result;
}

} // namespace velmoran
