// A deleted file seen before it is restored: its first bytes as the
// recovery would write them, with the stretches later files took, and its
// story (what its record says, and who took which of its clusters). Read
// through a volume of its own, so that a viewer can ask from another thread
// while the window goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ntfs/volume.h"
#include "recovery/items.h"
#include "ntfs/attribute.h"
#include "recovery/mft_scan.h"

namespace velmoran {

// A stretch of the file's bytes that a later file took, and that file.
struct TTakenStretch {
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  std::string Owner;        // its path ("C:\dir\name"), or what took it
  bool OwnerDeleted = false; // the owner is gone too
};

struct TFileStory {
  std::int64_t Record = 0;
  std::uint16_t Sequence = 0;
  bool Found = false; // a record of the deep scan's, numbered among those
  TFileTimes Standard, FileName;
  std::int64_t Size = 0, Allocated = 0, Initialized = 0;
  std::uint32_t Attributes = 0;
  bool Resident = false, Compressed = false, Sparse = false, Encrypted = false;
  std::vector<std::pair<std::u16string, std::int64_t>> Streams; // named data streams and their sizes
  std::int64_t Runs = 0;      // runs holding clusters on the disk
  std::int64_t Fragments = 0; // pieces of the disk the data lie in
  double OverwritePercent = 0;
  std::vector<TTakenStretch> Taken;
  std::string Problem; // why the record could not be read; the rest then stays empty
};

// The first bytes of a file, decoded as the recovery reads them.
struct TFilePreview {
  std::vector<std::byte> Bytes;
  std::int64_t Size = 0; // the whole file's
  // Stretches of Bytes (offset, length) that later files took: what is
  // shown there is theirs.
  std::vector<std::pair<std::int64_t, std::int64_t>> Damaged;
  std::int64_t DamagedAt = -1; // compressed data found damaged from there
  std::int64_t UnreadAt = -1;  // the device did not deliver from there
  bool Cancelled = false;
  std::string Problem; // why nothing can be shown (encrypted, no data)
};

// The stretches of a file's bytes (offset, length; at most ASize bytes) that
// later claims took, from what the shares kept of it (ATaken) and its first
// $DATA (AData); with AOwners, who took each, in the same order. A taken
// cluster of a compressed file spoils its whole compression unit.
std::vector<std::pair<std::int64_t, std::int64_t>> TakenStretches(const TAttributeSearchRec& AData,
                                                                  std::span<const TTakenRange> ATaken,
                                                                  std::int64_t ASize,
                                                                  std::vector<TClaimOwner>* AOwners = nullptr);

class TItemReader {
public:
  // AVolume is the source volume, AFound the deep scan's records over it
  // (or null); each is held for the reader's life. AScan is read only, and
  // must outlive the reader.
  TItemReader(PNTFSVolume AVolume, PNTFSVolume AFound, const TScanResult& AScan);
  ~TItemReader();
  TItemReader(const TItemReader&) = delete;
  TItemReader& operator=(const TItemReader&) = delete;

  TFileStory Story(const TItemInfo& AItem);
  // At most ALimit bytes from the start; a cancel (checked between reads
  // of kPreviewStep bytes) returns what was read until then.
  TFilePreview Preview(const TItemInfo& AItem, std::int64_t ALimit, const std::atomic<bool>* ACancel = nullptr);
  static constexpr std::int64_t kPreviewStep = 256 << 10;

  // The path of a claim's owner as the volume names it, and whether its
  // record is deleted.
  std::string OwnerPath(TClaimOwner AOwner, bool& ADeleted);

private:
  PNTFSVolume VolumeOf(bool AFound) const { return AFound && FFound ? FFound : FVolume; }
  // The file's stretches later files took, in bytes of the file.
  std::vector<std::pair<std::int64_t, std::int64_t>> TakenBytes(const TItemInfo& AItem, std::int64_t ASize,
                                                                std::vector<TClaimOwner>* AOwners);
  PNTFSVolume FVolume;
  PNTFSVolume FFound;
  const TScanResult& FScan;
};

} // namespace velmoran
