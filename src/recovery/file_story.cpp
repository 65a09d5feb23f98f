/*
 * Gathers what is shown about one recovered item. TItemReader holds references on the current
 * volume and, when given, the volume of found records, and opens each item's record on the volume
 * that its IsFound flag selects. Story reports the record, times, streams, run layout and the byte
 * stretches that other owners have taken. Preview reads the leading bytes of the data stream and
 * marks the same stretches as damaged. Both go through TakenBytes, which uses TakenStretches to
 * turn the scan's claim ranges into file byte offsets, and Story names each claiming owner with
 * OwnerPath.
 */
#include "recovery/file_story.h"

#include <algorithm>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "common/text.h"
#include "ntfs/attribute.h"
#include "ntfs/run_list.h"

namespace velmoran {
namespace {

// Four consecutive 64-bit values, 8 bytes apart, starting at AFirst.
TFileTimes TimesAt(std::span<const std::byte> AValue, std::size_t AFirst) {
  return {readOr0<std::int64_t>(AValue, AFirst), readOr0<std::int64_t>(AValue, AFirst + 8),
          readOr0<std::int64_t>(AValue, AFirst + 16), readOr0<std::int64_t>(AValue, AFirst + 24)};
}

// NTFS compresses in units of 16 clusters: a taken cluster spoils its unit.
constexpr std::int64_t kCompressionUnitClusters = 16;

// The $FILE_NAME value a record is named by (Win32 first), wherever its
// attribute list keeps it; empty when there is none.
std::vector<std::byte> NameOf(PNTFSNode ANode) {
  TFileNameChoice choice;
  TAttributeSearch search(ANode);
  for (bool more = search.FindFirst(ATTR_FILE_NAME); more; more = search.FindNext())
    choice.Offer(NTFSAttribute::GetResidentData(search.Rec().AttributeRecord));
  return {choice.Value().begin(), choice.Value().end()};
}

} // namespace

TItemReader::TItemReader(PNTFSVolume AVolume, PNTFSVolume AFound, const TScanResult& AScan)
    : FVolume(AVolume), FFound(AFound), FScan(AScan) {
  NTFSVolumeAddRef(FVolume);
  if (FFound) NTFSVolumeAddRef(FFound);
}

TItemReader::~TItemReader() {
  if (FFound) NTFSVolumeRelease(FFound);
  NTFSVolumeRelease(FVolume);
}

// Works in claim units of TClusterClaims::kUnit bytes. Each on-disk run becomes a unit range,
// which is intersected with every taken range, and each overlap is mapped back to stream bytes
// through the run's VCN. Resident data or an empty ATaken gives nothing.
std::vector<std::pair<std::int64_t, std::int64_t>> TakenStretches(const TAttributeSearchRec& AData,
                                                                  std::span<const TTakenRange> ATaken,
                                                                  std::int64_t ASize, std::vector<TClaimOwner>* AOwners) {
  std::vector<std::pair<std::int64_t, std::int64_t>> result;
  if (ATaken.empty() || NTFSAttribute::IsResident(AData.AttributeRecord)) return result;
  const bool compressed = (NTFSAttribute::Header(AData.AttributeRecord).Flags & ATTR_IS_COMPRESSED) != 0;
  auto runs = MFTRunList::New();
  NTFSAttribute::RunListBuild(AData, *runs);
  const std::int64_t cluster = AData.Node->Volume->ClusterSize;
  // Claim units per cluster, at least 1. With 8 units per cluster, a run at LCN 100 of 2 clusters
  // covers units 800 to 815.
  const std::int64_t units = std::max<std::int64_t>(cluster / TClusterClaims::kUnit, 1);
  struct TStretch {
    std::int64_t Offset, End;
    TClaimOwner Owner;
  };
  std::vector<TStretch> stretches;
  for (std::int32_t i = 0; i < runs->ItemCount(); ++i) {
    const RunListElement run = runs->Item(i);
    const auto first = checkedMul<std::int64_t>(run.LCN, units);
    const auto length = checkedMul<std::int64_t>(run.Length, units);
    const auto at = checkedMul<std::int64_t>(run.VCN, cluster);
    if (!run.OnDisk() || !first || !length || !at) continue;
    const std::int64_t last = *first + *length - 1;
    for (const TTakenRange& t : ATaken) {
      const std::int64_t lo = std::max(t.First, *first), hi = std::min(t.Last, last);
      if (lo > hi) continue;
      std::int64_t from = *at + (lo - *first) * TClusterClaims::kUnit;
      std::int64_t to = *at + (hi - *first + 1) * TClusterClaims::kUnit;
      // A taken cluster spoils its whole compression unit, so the stretch is widened to unit
      // bounds. With 4096-byte clusters the unit is 65536 bytes, and bytes 70000 to 70100 become
      // 65536 to 131072.
      if (compressed) {
        const std::int64_t unit = kCompressionUnitClusters * cluster;
        from = from / unit * unit;
        to = (to + unit - 1) / unit * unit;
      }
      // Clipped to ASize, so nothing past the data's end, or for Preview past the bytes read, is
      // reported.
      from = std::min(from, ASize);
      to = std::min(to, ASize);
      if (from < to) stretches.push_back({from, to, t.Owner});
    }
  }
  std::sort(stretches.begin(), stretches.end(), [](const TStretch& A, const TStretch& B) { return A.Offset < B.Offset; });
  // Sorted stretches that overlap or touch merge into one. With AOwners they merge only when the
  // owner matches the last kept stretch, and each new stretch pushes its owner, so AOwners stays
  // index-aligned with the result.
  for (const TStretch& s : stretches) {
    if (!result.empty() && s.Offset <= result.back().first + result.back().second &&
        (!AOwners || AOwners->back() == s.Owner)) {
      const std::int64_t end = std::max(result.back().first + result.back().second, s.End);
      result.back().second = end - result.back().first;
      continue;
    }
    result.emplace_back(s.Offset, s.End - s.Offset);
    if (AOwners) AOwners->push_back(s.Owner);
  }
  return result;
}

std::vector<std::pair<std::int64_t, std::int64_t>> TItemReader::TakenBytes(const TItemInfo& AItem, std::int64_t ASize,
                                                                           std::vector<TClaimOwner>* AOwners) {
  // Only the first data attribute the search finds is mapped. With no taken ranges, no record is
  // opened.
  const auto taken = FScan.Taken.Of(&AItem);
  if (taken.empty()) return {};
  TNTFSNodeRef node(VolumeOf(AItem.IsFound), AItem.MFTNumber);
  TAttributeSearch search(node.Get());
  if (!search.FindFirst(ATTR_DATA, 0)) return {};
  return TakenStretches(search.Rec(), taken, ASize, AOwners);
}

TFileStory TItemReader::Story(const TItemInfo& AItem) {
  TFileStory story;
  // These fields are copied from the item first, so a story cut short by an unreadable record or
  // an exception still carries them.
  story.Record = MFTRefNumber(AItem.MFTNumber);
  story.Found = AItem.IsFound;
  story.OverwritePercent = AItem.OverwritePercent;
  story.Size = AItem.DataSize;
  story.Attributes = AItem.Attributes;
  try {
    TNTFSNodeRef node(VolumeOf(AItem.IsFound), AItem.MFTNumber);
    if (!node->IsFileRecord()) {
      story.Problem = "Its MFT record can no longer be read.";
      return story;
    }
    story.Sequence = node->MFTRecordHeader.SequenceNumber;
    if (const auto name = NameOf(node.Get()); !name.empty())
      story.FileName = TimesAt(name, offsetof(TMFTFilenameAttribute, CreationTime));
    TAttributeSearch search(node.Get());
    if (search.FindFirst(ATTR_STANDARD_INFORMATION)) {
      const auto value = NTFSAttribute::GetResidentData(search.Rec().AttributeRecord);
      story.Standard = TimesAt(value, SI_CREATION_TIME);
      story.Attributes = readOr0<std::uint32_t>(value, SI_FILE_ATTRIBUTES);
    }
    std::vector<std::u16string> named;
    for (bool more = search.FindFirst(ATTR_DATA); more; more = search.FindNext()) {
      const PMFTAttributeRecord attribute = search.Rec().AttributeRecord;
      const TMFTAttributeRecord h = NTFSAttribute::Header(attribute);
      const std::u16string name = NTFSAttribute::GetAttributeName(attribute);
      // Each named stream is listed once, with the data size of its first extent, and never
      // affects the fields of the unnamed stream.
      if (!name.empty()) {
        // An attribute list may name a stream's every extent: the first tells.
        if (std::find(named.begin(), named.end(), name) == named.end()) {
          named.push_back(name);
          story.Streams.emplace_back(name, NTFSAttribute::GetDataSize(search.Rec()));
        }
        continue;
      }
      if (story.Runs > 0 || story.Resident) continue; // the unnamed stream's later extents
      story.Compressed = (h.Flags & ATTR_IS_COMPRESSED) != 0;
      story.Sparse = (h.Flags & ATTR_IS_SPARSE) != 0;
      story.Encrypted = (h.Flags & ATTR_IS_ENCRYPTED) != 0;
      if (NTFSAttribute::IsResident(attribute)) {
        story.Resident = true;
        story.Size = story.Allocated = story.Initialized = NTFSAttribute::GetAttributeDataSize(attribute);
        continue;
      }
      story.Allocated = h.NonResidentPart.AllocatedSize;
      story.Size = h.NonResidentPart.DataSize;
      story.Initialized = h.NonResidentPart.InitializedSize;
      auto runs = MFTRunList::New();
      NTFSAttribute::RunListBuild(search.Rec(), *runs);
      NTFS_LCN next = -1;
      for (std::int32_t i = 0; i < runs->ItemCount(); ++i) {
        const RunListElement run = runs->Item(i);
        if (!run.OnDisk()) continue;
        ++story.Runs;
        // A fragment starts wherever a run does not continue where the previous on-disk run ended.
        // Runs at LCN 100 (10 clusters), 110 and 200 make 3 runs in 2 fragments.
        if (run.LCN != next) ++story.Fragments;
        next = run.LCN + run.Length;
      }
      if (story.Runs == 0) story.Runs = -1; // looked at: no clusters
    }
    if (story.Runs < 0) story.Runs = 0;

    std::vector<TClaimOwner> owners;
    const auto stretches = TakenBytes(AItem, story.Size, &owners);
    // Each owner's path is built once and reused for all its stretches. owners[i] belongs to
    // stretches[i], since TakenStretches keeps them aligned.
    std::unordered_map<TClaimOwner, std::pair<std::string, bool>> paths;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
      auto [at, fresh] = paths.try_emplace(owners[i]);
      if (fresh) at->second.first = OwnerPath(owners[i], at->second.second);
      story.Taken.push_back({stretches[i].first, stretches[i].second, at->second.first, at->second.second});
    }
  } catch (const std::exception& e) {
    story.Problem = e.what();
  }
  return story;
}

TFilePreview TItemReader::Preview(const TItemInfo& AItem, std::int64_t ALimit, const std::atomic<bool>* ACancel) {
  TFilePreview preview;
  preview.Size = AItem.DataSize;
  try {
    PNTFSVolume volume = VolumeOf(AItem.IsFound);
    TNTFSNodeRef node(volume, AItem.MFTNumber);
    TAttributeSearch search(node.Get());
    if (!search.FindFirst(ATTR_DATA, 0)) {
      preview.Problem = "Its record no longer holds a data attribute: there is nothing to show.";
      return preview;
    }
    if (NTFSAttribute::IsEncrypted(search.Rec().AttributeRecord) || (AItem.Attributes & kEncryptedAttribute) != 0) {
      preview.Problem = "The file is encrypted (EFS): its clusters hold only ciphertext.";
      return preview;
    }
    const PStreamEx stream = NTFSAttribute::GetDataStream(search.Rec());
    // The bytes wanted are the smaller of the item's size and the stream's, held to the range 0 to
    // ALimit.
    const std::int64_t want = std::clamp<std::int64_t>(std::min(AItem.DataSize, stream->Size()), 0, ALimit);
    preview.Bytes.resize(static_cast<std::size_t>(want));
    std::int64_t have = 0;
    // Reads in kPreviewStep pieces so that ACancel is checked between them. A read that returns
    // nothing stops the loop, and the buffer is shrunk to what arrived.
    while (have < want) {
      if (ACancel && ACancel->load(std::memory_order_relaxed)) {
        preview.Cancelled = true;
        break;
      }
      const std::int64_t step = std::min(kPreviewStep, want - have);
      const std::int64_t got = stream->Read(have, step, preview.Bytes.data() + have);
      if (got <= 0) break;
      have += got;
    }
    preview.Bytes.resize(static_cast<std::size_t>(have));
    preview.DamagedAt = stream->DamagedAt();
    preview.UnreadAt = stream->UnreadAt();
    // A short read that the stream did not report itself is recorded as unread from the first
    // missing byte, unless cancellation caused it.
    if (have < want && preview.UnreadAt < 0 && !preview.Cancelled) preview.UnreadAt = have;
    for (const auto& [at, length] : TakenBytes(AItem, have, nullptr)) preview.Damaged.emplace_back(at, length);
  } catch (const std::exception& e) {
    preview.Problem = e.what();
  }
  return preview;
}

// The TClusterClaims::kFound bit picks the found volume, and the other bits give the record
// number. The root's shown name is that of the first non-deleted root item of the same kind.
std::string TItemReader::OwnerPath(TClaimOwner AOwner, bool& ADeleted) {
  ADeleted = false;
  if (AOwner == TClusterClaims::kUnrescued) return "a part of the disk that the rescue did not save";
  const bool found = (AOwner & TClusterClaims::kFound) != 0;
  std::int64_t number = static_cast<std::int64_t>(AOwner & ~TClusterClaims::kFound);
  PNTFSVolume volume = VolumeOf(found);
  std::u16string root;
  ForEachPointer<PItemInfo>(FScan.Roots.List(), [&](PItemInfo ARoot, TExListBookmark) {
    if (root.empty() && ARoot->IsFound == found && !ARoot->IsDeleted) root = ARoot->Name();
  });
  std::vector<std::u16string> parts;
  const std::int64_t rootNumber = MFTRefNumber(volume->RootDirRef);
  bool reached = false;
  // Climbs at most 256 levels, and each step takes the parent reference from the start of the
  // record's $FILE_NAME value. For record 40 named 'b.txt' in folder 35 named 'a' under the root,
  // parts hold 'b.txt' then 'a', and the path is root\a\b.txt.
  for (int depth = 0; depth < 256; ++depth) {
    if (number == rootNumber) {
      reached = true;
      break;
    }
    TNTFSNodeRef node(volume, MakeMFTRef(number));
    if (!node->IsFileRecord()) break;
    const auto name = NameOf(node.Get());
    if (name.empty()) break;
    if (depth == 0) ADeleted = node->IsDeleted;
    parts.push_back(NTFSUtils::GetFileName(name));
    number = MFTRefNumber(readOr0<MFT_REF>(std::span<const std::byte>(name), 0));
  }
  if (parts.empty() && !reached) return "MFT record " + std::to_string(number);
  std::u16string path = reached ? root : u"???";
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) path += u"\\" + *p;
  return ToUtf8(path);
}

} // namespace velmoran
