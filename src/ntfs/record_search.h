// The search of a volume's bytes for MFT records, wherever they lie: after
// a quick format the records of the former $MFT are still on the disk
// beyond the new one's first few, and a damaged $MFT leaves its records
// where they were. It only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntfs/stream_ex.h"

namespace velmoran {

// Records of consecutive numbers at consecutive places.
struct TRecordFragment {
  std::int64_t FirstNumber = 0;
  std::int64_t Count = 0;
  std::int64_t Offset = 0; // of its first record, in the searched stream
  std::int64_t End() const { return FirstNumber + Count; }
  bool operator==(const TRecordFragment&) const = default;
};

// Whether ARecord (one record as read, not fixed up) is a whole FILE
// record: its update sequence at every sector end, its header's sizes
// within the record. Its number, when the record carries it (NTFS 3.1
// records do), in ANumber; else -1.
bool IsWholeFileRecord(std::span<const std::byte> ARecord, std::int64_t& ANumber);

// Reads ADevice from AFrom to ATo sequentially, in large blocks, and finds
// the whole FILE records that begin at an AAlign boundary (the cluster
// size when clusters are smaller than records, as an MFT's extent may
// begin at any cluster; 0: ARecordSize). A record without its own number
// takes the number after the record before it, when that one lies just
// before; else it is left out. Under a progress level of bytes; cancelled,
// it gives what it found so far.
std::vector<TRecordFragment> FindFileRecords(IStreamEx& ADevice, std::int64_t AFrom, std::int64_t ATo,
                                             std::uint32_t ARecordSize, std::uint32_t AAlign = 0);

// A search that can stop and go on later: the place it has read up to and
// what it found before it. Going on gives what one search from the start
// would have given.
struct TRecordSearch {
  std::uint32_t RecordSize = 0, Align = 0;
  std::int64_t Reached = 0;
  std::vector<TRecordFragment> Fragments;
  bool operator==(const TRecordSearch&) const = default;
};
// Searches on from AState.Reached to ATo (under a progress level of the
// bytes of the whole search); cancelled, AState holds how far it came.
void ContinueRecordSearch(IStreamEx& ADevice, std::int64_t ATo, TRecordSearch& AState);
// The search as text, to be kept in a file, and back; nullopt for a text
// that is not one whole such search.
std::string RecordSearchText(const TRecordSearch& AState);
std::optional<TRecordSearch> ParseRecordSearch(std::string_view AText);

// The records of a set of fragments as one stream, in record-number order:
// record N at N x ARecordSize, zeros where no fragment holds it. What a
// volume's $MFT stream is to its records, for records found elsewhere.
class TFoundRecordsStream final : public IStreamEx {
public:
  TFoundRecordsStream(PStreamEx ADevice, std::vector<TRecordFragment> AFragments, std::uint32_t ARecordSize);
  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override;
  std::int64_t Size() override { return FSize; }
  const std::vector<TRecordFragment>& Fragments() const { return FFragments; }

private:
  PStreamEx FDevice;
  std::vector<TRecordFragment> FFragments; // by FirstNumber, none overlapping
  std::uint32_t FRecordSize;
  std::int64_t FSize = 0;
};

} // namespace velmoran
