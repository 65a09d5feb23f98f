#include "ntfs/record_search.h"

#include <algorithm>
#include <cstring>

#include "common/byte_reader.h"
#include "ntfs/on_disk.h"
#include "progress/progress_ex.h"

namespace velmoran {

bool IsWholeFileRecord(std::span<const std::byte> ARecord, std::int64_t& ANumber) {
  ANumber = -1;
  const auto header = readAs<TMFTRecord>(ARecord, 0);
  if (!header || std::memcmp(header->Identifier, "FILE", 4) != 0) return false;
  const std::size_t blocks = ARecord.size() / NTFS_FIXUP_STRIDE;
  if (blocks == 0 || header->UsaCount != blocks + 1 || header->UsaOffset < 0x28 ||
      !fitsIn(ARecord.size(), header->UsaOffset, 2 * (blocks + 1)))
    return false;
  if (header->BytesInUse > ARecord.size() || header->BytesAllocated != ARecord.size() ||
      header->AttributesOffset < header->UsaOffset + 2 * (blocks + 1) || header->AttributesOffset >= header->BytesInUse)
    return false;
  const auto sequence = readOr0<std::uint16_t>(ARecord, header->UsaOffset);
  for (std::size_t i = 1; i <= blocks; ++i)
    if (readOr0<std::uint16_t>(ARecord, i * NTFS_FIXUP_STRIDE - 2) != sequence) return false;
  if (header->UsaOffset >= 0x30) ANumber = readOr0<std::uint32_t>(ARecord, 0x2C);
  return true;
}

std::vector<TRecordFragment> FindFileRecords(IStreamEx& ADevice, std::int64_t AFrom, std::int64_t ATo,
                                             std::uint32_t ARecordSize, std::uint32_t AAlign) {
  std::vector<TRecordFragment> fragments;
  if (AAlign == 0 || AAlign > ARecordSize) AAlign = ARecordSize;
  if (ARecordSize < NTFS_FIXUP_STRIDE || AAlign < NTFS_FIXUP_STRIDE || ARecordSize % AAlign != 0 || AFrom >= ATo)
    return fragments;
  // Blocks of 4 MiB, a whole number of records, each read with the record
  // after it: a record may begin at any AAlign boundary.
  const std::int64_t block = std::max<std::int64_t>(ARecordSize, (std::int64_t{4} << 20) / ARecordSize * ARecordSize);
  std::vector<std::byte> buffer(static_cast<std::size_t>(block + ARecordSize));
  AFrom = (AFrom + AAlign - 1) / AAlign * AAlign;
  TProgressLevel level("Searching the volume for MFT records...", ATo - AFrom, "bytes", 100);
  std::int64_t next = AFrom; // the first place that is not inside a record found
  for (std::int64_t at = AFrom; at < ATo; at += block) {
    const std::int64_t want = std::min(block, ATo - at);
    const std::int64_t got = ADevice.Read(at, std::min<std::int64_t>(block + ARecordSize, ATo - at), buffer.data());
    for (std::int64_t i = std::max<std::int64_t>(next - at, 0); i < want && i + ARecordSize <= got; i += AAlign) {
      const auto record = std::span<const std::byte>(buffer).subspan(static_cast<std::size_t>(i), ARecordSize);
      if (std::memcmp(record.data(), "FILE", 4) != 0) continue;
      std::int64_t number = -1;
      if (!IsWholeFileRecord(record, number)) continue;
      const std::int64_t offset = at + i;
      TRecordFragment* last = fragments.empty() ? nullptr : &fragments.back();
      const bool follows = last && last->Offset + last->Count * ARecordSize == offset;
      // Records formatted but never used may carry 0 as their number; the
      // $MFT's own record never follows another of its MFT.
      if (number < 0 || (number == 0 && follows)) {
        if (!follows) continue;
        number = last->End();
      }
      if (follows && last->End() == number)
        ++last->Count;
      else
        fragments.push_back({number, 1, offset});
      next = offset + ARecordSize;
      i = next - at - AAlign;
    }
    if (!ProgressEx::DoProgress(at + want - AFrom) || got < want) break;
  }
  return fragments;
}

TFoundRecordsStream::TFoundRecordsStream(PStreamEx ADevice, std::vector<TRecordFragment> AFragments,
                                         std::uint32_t ARecordSize)
    : FDevice(std::move(ADevice)), FFragments(std::move(AFragments)), FRecordSize(ARecordSize) {
  std::sort(FFragments.begin(), FFragments.end(),
            [](const TRecordFragment& a, const TRecordFragment& b) { return a.FirstNumber < b.FirstNumber; });
  // Of two fragments that claim one number, the earlier keeps it.
  std::vector<TRecordFragment> kept;
  for (TRecordFragment f : FFragments) {
    if (!kept.empty() && f.FirstNumber < kept.back().End()) {
      const std::int64_t skip = kept.back().End() - f.FirstNumber;
      if (skip >= f.Count) continue;
      f.FirstNumber += skip;
      f.Count -= skip;
      f.Offset += skip * ARecordSize;
    }
    kept.push_back(f);
  }
  FFragments = std::move(kept);
  FSize = FFragments.empty() ? 0 : FFragments.back().End() * ARecordSize;
}

std::int64_t TFoundRecordsStream::Read(std::int64_t APos, std::int64_t ASize, void* ADest) {
  if (APos < 0 || ASize <= 0 || APos >= FSize) return 0;
  ASize = std::min(ASize, FSize - APos);
  auto* dest = static_cast<std::byte*>(ADest);
  std::int64_t done = 0;
  while (done < ASize) {
    const std::int64_t pos = APos + done;
    const std::int64_t number = pos / FRecordSize;
    const std::int64_t within = pos % FRecordSize;
    const auto after = std::upper_bound(FFragments.begin(), FFragments.end(), number,
                                        [](std::int64_t n, const TRecordFragment& f) { return n < f.FirstNumber; });
    std::int64_t chunk;
    if (after != FFragments.begin() && number < (after - 1)->End()) {
      const TRecordFragment& f = *(after - 1);
      chunk = std::min(ASize - done, (f.End() - number) * FRecordSize - within);
      const std::int64_t from = f.Offset + (number - f.FirstNumber) * FRecordSize + within;
      const std::int64_t got = FDevice->Read(from, chunk, dest + done);
      if (got < chunk) std::memset(dest + done + std::max<std::int64_t>(got, 0), 0,
                                   static_cast<std::size_t>(chunk - std::max<std::int64_t>(got, 0)));
    } else {
      const std::int64_t next = after == FFragments.end() ? FSize / FRecordSize : after->FirstNumber;
      chunk = std::min(ASize - done, (next - number) * FRecordSize - within);
      std::memset(dest + done, 0, static_cast<std::size_t>(chunk));
    }
    done += chunk;
  }
  return done;
}

} // namespace velmoran
