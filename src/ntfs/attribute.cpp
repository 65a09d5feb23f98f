/*
 * Finds the attributes of an NTFS file record node, first among the record's own attributes and
 * then through its attribute list, whose entries point into extension records. It also turns a
 * found nonresident attribute into a stream over the runs of all its extents. A search runs on a
 * TAttributeSearchRec: InitSearch must come first, FindFirst and FindNext move it on, and
 * CloseSearch releases the extension node it may still hold. The file name rules pick one
 * $FILE_NAME value by its name type.
 */
#include "ntfs/attribute.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "platform/exception.h"
#include "platform/scope_exit.h"

namespace velmoran {
namespace {

// Every search step calls this, so a search record that InitSearch has not set up raises instead
// of being searched.
void RequirePrepared(const TAttributeSearchRec& ASearchRec) {
  if (!ASearchRec.Prepared) throw Exception("Attribute search must be initialized first.");
}

// The attribute's name as stored (bytes of UTF-16), empty when unnamed or
// when the name would lie outside the attribute.
std::span<const std::byte> AttributeName(PMFTAttributeRecord AAttr) {
  const auto h = NTFSAttribute::Header(AAttr);
  // NameLength counts UTF-16 units of two bytes each, so a length of 4 at offset 0x40 needs bytes
  // 0x40 to 0x47 inside the attribute.
  const std::size_t bytes = std::size_t{h.NameLength} * 2;
  if (bytes == 0 || !fitsIn(AAttr.size(), h.NameOffset, bytes)) return {};
  return AAttr.subspan(h.NameOffset, bytes);
}

std::span<const std::byte> EntryName(std::span<const std::byte> AList, std::size_t AEntry,
                                     const TMFTAttributeListEntry& e) {
  const std::size_t bytes = std::size_t{e.NameLength} * 2;
  // The name offset is relative to the entry and is checked against the entry's own length. The
  // walk only passes entries that lie wholly in the list, so the span stays inside the list.
  if (bytes == 0 || !fitsIn(e.Length, e.NameOffset, bytes)) return {};
  return AList.subspan(AEntry + e.NameOffset, bytes);
}

bool SameBytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  // Names match byte for byte, so case counts. An empty name equals only another empty one, so an
  // unnamed attribute matches only unnamed entries.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The attribute-list entry at an offset, when it is whole: a zero length, a
// length below the entry's header or one that runs past the list ends a walk.
std::optional<TMFTAttributeListEntry> ListEntryAt(std::span<const std::byte> AList, std::size_t AOffset) {
  const auto e = readAs<TMFTAttributeListEntry>(AList, AOffset);
  // Requiring at least a header's length also makes every step of the walk move forward, so the
  // walk always ends.
  if (!e || e->Length < sizeof(TMFTAttributeListEntry) || !fitsIn(AList.size(), AOffset, e->Length))
    return std::nullopt;
  return e;
}

// The one walk over an attribute list: AVisit(offset, entry) for each whole
// entry from AFrom on, until it answers false or an entry is not whole.
template <class F>
void WalkList(std::span<const std::byte> AList, std::size_t AFrom, F&& AVisit) {
  for (std::size_t entry = AFrom; entry < AList.size();) {
    const auto e = ListEntryAt(AList, entry);
    if (!e || !AVisit(entry, *e)) return;
    entry += e->Length;
  }
}

// Loads the node's $ATTRIBUTE_LIST value into its list block, once. Returns
// the list attribute found in the node's own record (empty when none).
PMFTAttributeRecord LoadAttributeList(PNTFSNode ANode) {
  PMFTAttributeRecord listAttr;
  // HasNoAttributeList remembers that a record has no list, so later searches skip the scan of its
  // attributes.
  if (ANode->HasNoAttributeList) return {};
  if (!NTFSAttribute::FindInternal(true, ANode->Record(), ATTR_ATTRIBUTE_LIST, 0, listAttr)) {
    ANode->HasNoAttributeList = true;
    return {};
  }
  if (NTFSAttribute::IsResident(listAttr)) {
    const auto value = NTFSAttribute::GetResidentData(listAttr);
    if (!value.empty()) {
      TMemPtr block = NTFSNodeAllocAttributeList(ANode, static_cast<std::int32_t>(value.size()));
      std::memcpy(block, value.data(), value.size());
    }
    return listAttr;
  }
  const std::int64_t size = NTFSAttribute::Header(listAttr).NonResidentPart.DataSize;
  // The size comes from the record and is bounded before it sizes an allocation and a read. A
  // larger or non-positive size leaves the node without a list.
  if (size <= 0 || size > MaxAttributeListSize) return listAttr; // damaged: no list
  PNTFSVolume volume = ANode->Volume;
  auto runs = MFTRunList::New();
  NTFSAttribute::RunListAddNonResidentPart(listAttr, *runs);
  TMFTRunListStream stream(volume->Device, volume->ClusterSize, runs, size);
  TMemPtr block = NTFSNodeAllocAttributeList(ANode, static_cast<std::int32_t>(size));
  stream.Read(0, size, block);
  return listAttr;
}

// Holds at most one extension node while a list is walked, switching (and
// releasing) as entries point to other records.
class TExtensionHolder {
public:
  TExtensionHolder(PNTFSVolume AVolume, PNTFSNode& ASlot) : FVolume(AVolume), FSlot(ASlot) {}
  // A node with the same record number is returned as held, with no new reference taken. Any other
  // first releases the held node, so at most one is held at a time. The slot is the caller's
  // pointer, so the last node taken stays there for the caller to release.
  PNTFSNode Switch(MFT_REF ARef) {
    if (FSlot && MFTRefNumber(FSlot->MFTNumber) == MFTRefNumber(ARef)) return FSlot;
    if (FSlot) {
      PNTFSNode old = FSlot;
      FSlot = nullptr;
      NTFSNodeRelease(old);
    }
    FSlot = NTFSNodeGet(FVolume, ARef);
    return FSlot;
  }

private:
  PNTFSVolume FVolume;
  PNTFSNode& FSlot;
};

// Whether an extension record belongs to the base record of ANode.
bool BelongsTo(PNTFSNode AExtension, PNTFSNode ANode) {
  return MFTRefNumber(AExtension->MFTRecordHeader.BaseMFTRecord) == MFTRefNumber(ANode->MFTNumber);
}

} // namespace

void NTFSAttribute::InitSearch(PNTFSNode ANode, TAttributeSearchRec& ASearchRec) {
  ASearchRec.Node = ANode;
  // With the list's own type code set, a FindNext before any FindFirst finds nothing: the record
  // walk has no previous attribute to go on from, and the list search refuses that type.
  ASearchRec.TypeCode = ATTR_ATTRIBUTE_LIST;
  ASearchRec.AttributeId = 0;
  ASearchRec.AttributeRecord = {};
  ASearchRec.AttributeListEntry = -1;
  ASearchRec.ExternalNode = nullptr;
  ASearchRec.SearchMode = asmInternal;
  ASearchRec.Prepared = true;
}

bool NTFSAttribute::FindFirst(ATTRIBUTE_TYPE_CODE ATypeCode, std::uint16_t AAttributeId,
                              TAttributeSearchRec& ASearchRec) {
  RequirePrepared(ASearchRec);
  ASearchRec.SearchMode = asmInternal;
  ASearchRec.TypeCode = ATypeCode;
  ASearchRec.AttributeId = AAttributeId;
  // The node's own record is searched before the list. A type code or id of 0 matches any.
  if (FindInternal(true, ASearchRec.Node->Record(), ATypeCode, AAttributeId, ASearchRec.AttributeRecord)) return true;
  ASearchRec.SearchMode = asmAttributeList;
  return FindInAttributeList(true, ASearchRec);
}

bool NTFSAttribute::FindNext(TAttributeSearchRec& ASearchRec) {
  RequirePrepared(ASearchRec);
  // Once in list mode, the search stays there and goes on after the entry it visited last.
  if (ASearchRec.SearchMode == asmAttributeList) return FindInAttributeList(false, ASearchRec);
  if (FindInternal(false, ASearchRec.Node->Record(), ASearchRec.TypeCode, ASearchRec.AttributeId,
                   ASearchRec.AttributeRecord))
    return true;
  ASearchRec.SearchMode = asmAttributeList;
  return FindInAttributeList(true, ASearchRec);
}

void NTFSAttribute::CloseSearch(TAttributeSearchRec& ASearchRec) {
  // ExternalNode is cleared before the release, so a second CloseSearch does nothing.
  if (ASearchRec.ExternalNode) {
    PNTFSNode node = ASearchRec.ExternalNode;
    ASearchRec.ExternalNode = nullptr;
    NTFSNodeRelease(node);
  }
}

bool NTFSAttribute::FindInternal(bool AFindFirst, std::span<const std::byte> AData, ATTRIBUTE_TYPE_CODE ATypeCode,
                                 std::uint16_t AAttributeId, PMFTAttributeRecord& AAttrRecord) {
  std::size_t off;
  if (AFindFirst) {
    if (AData.size() < sizeof(TMFTRecord)) return false;
    off = readOr0<std::uint16_t>(AData, offsetof(TMFTRecord, AttributesOffset));
  } else {
    // Walk on after the attribute found last, which must lie in this buffer.
    if (AAttrRecord.empty() || AAttrRecord.data() < AData.data() ||
        AAttrRecord.data() + AAttrRecord.size() > AData.data() + AData.size())
      return false;
    // The walk goes on from just past the previous attribute: one at offset 0x38 with length 0x60
    // continues at 0x98.
    off = static_cast<std::size_t>(AAttrRecord.data() - AData.data()) + AAttrRecord.size();
  }
  THeaderAt h;
  for (; AttributeAt(AData, off, h); off += h.Length)
    if ((ATypeCode == 0 || ATypeCode == h.Type) && (AAttributeId == 0 || AAttributeId == h.Id)) {
      AAttrRecord = AData.subspan(off, h.Length);
      return true;
    }
  return false;
}

bool NTFSAttribute::FindInAttributeList(bool AFindFirst, TAttributeSearchRec& ASearchRec) {
  RequirePrepared(ASearchRec);
  if (ASearchRec.TypeCode == ATTR_ATTRIBUTE_LIST) return false;
  PNTFSNode node = ASearchRec.Node;
  // A list not yet loaded is loaded now and searched from its first entry. Its attribute becomes
  // the current record, and stays the current record when no entry matches.
  if (node->AttributeList.Size <= 0) {
    AFindFirst = true;
    const PMFTAttributeRecord listAttr = LoadAttributeList(node);
    if (!listAttr.empty()) ASearchRec.AttributeRecord = listAttr;
  }
  const auto list = node->AttributeListBytes();
  if (list.empty()) return false;

  std::size_t entry = 0;
  if (!AFindFirst) {
    if (ASearchRec.AttributeListEntry < 0) return false;
    const auto current = static_cast<std::size_t>(ASearchRec.AttributeListEntry);
    // The current entry's length is read at offset 4 of the entry. An entry at 0x20 with length
    // 0x20 resumes the search at 0x40; an unreadable or zero length ends it.
    const auto length = readAs<std::uint16_t>(list, current + 4);
    if (!length || *length == 0) return false;
    entry = current + *length;
  }
  TExtensionHolder holder(node->Volume, ASearchRec.ExternalNode);
  bool result = false;
  WalkList(list, entry, [&](std::size_t at, const TMFTAttributeListEntry& e) {
    // Each visited entry becomes the position, so the next FindNext resumes after the entry just
    // matched.
    ASearchRec.AttributeListEntry = static_cast<std::int64_t>(at);
    // Only an entry starting at VCN 0, the first extent, is taken, matched by type alone. Later
    // extents are joined when the run list is built.
    if (e.TypeCode == ASearchRec.TypeCode && e.StartVCN == 0) {
      PNTFSNode ext = holder.Switch(e.BaseMFTRecord);
      PMFTAttributeRecord found;
      if (BelongsTo(ext, node) && FindInternal(true, ext->Record(), ASearchRec.TypeCode, e.AttributeId, found)) {
        ASearchRec.AttributeRecord = found;
        result = true;
      }
    }
    return !result;
  });
  return result;
}

TMFTAttributeRecord NTFSAttribute::Header(PMFTAttributeRecord AAttributeRecord) {
  TMFTAttributeRecord h{};
  // At most a header's worth of bytes is copied, so in a shorter span the missing fields read as
  // zero.
  std::memcpy(&h, AAttributeRecord.data(), std::min(AAttributeRecord.size(), sizeof h));
  return h;
}

bool NTFSAttribute::IsEncrypted(PMFTAttributeRecord AAttributeRecord) {
  return (Header(AAttributeRecord).Flags & ATTR_IS_ENCRYPTED) != 0;
}

std::span<const std::byte> NTFSAttribute::GetResidentData(PMFTAttributeRecord AAttributeRecord) {
  constexpr std::size_t kResident = offsetof(TMFTAttributeRecord, Resident);
  const auto length = readOr0<std::uint32_t>(AAttributeRecord, kResident + offsetof(TMFTResidentPart, ContentLength));
  const auto offset = readOr0<std::uint16_t>(AAttributeRecord, kResident + offsetof(TMFTResidentPart, ContentOffset));
  // A value that would lie outside the attribute yields an empty span.
  if (!fitsIn(AAttributeRecord.size(), offset, length)) return {};
  return AAttributeRecord.subspan(offset, length);
}

std::int64_t NTFSAttribute::GetAttributeDataSize(PMFTAttributeRecord AAttributeRecord) {
  const auto h = Header(AAttributeRecord);
  return h.NonResident == 0 ? std::int64_t{h.Resident.ContentLength} : h.NonResidentPart.DataSize;
}

std::int64_t NTFSAttribute::GetDataSize(const TAttributeSearchRec& ASearchRec) {
  return GetAttributeDataSize(ASearchRec.AttributeRecord);
}

PStreamEx NTFSAttribute::GetDataStream(const TAttributeSearchRec& ASearchRec) {
  if (IsResident(ASearchRec.AttributeRecord)) {
    const auto value = GetResidentData(ASearchRec.AttributeRecord);
    return StreamEx::GetMemoryStream(value.data(), static_cast<std::int32_t>(value.size()));
  }
  PNTFSVolume volume = ASearchRec.Node->Volume;
  auto runs = MFTRunList::New();
  // The runs come from every extent that the attribute list names, not only from the record found.
  RunListBuild(ASearchRec, *runs);
  const auto h = Header(ASearchRec.AttributeRecord);
  const std::int64_t size = std::max<std::int64_t>(h.NonResidentPart.DataSize, 0);
  // Sizes and the compression unit are valid in an attribute's first extent.
  const bool first = h.NonResidentPart.LowVCN == 0;
  // A record that is not the first extent passes -1 as the initialized size and no compression
  // unit.
  const std::int64_t initialized = first ? h.NonResidentPart.InitializedSize : -1;
  std::uint32_t unitClusters = 0;
  const std::uint16_t unitBits = h.NonResidentPart.CompressionUnitSize;
  if (first && (h.Flags & ATTR_IS_COMPRESSED) != 0 && unitBits != 0)
    unitClusters = unitBits < 16 ? (1u << unitBits) : 0xFFFFFFFFu;
  return std::make_shared<TMFTRunListStream>(volume->Device, volume->ClusterSize, runs, size, initialized,
                                             unitClusters);
}

void NTFSAttribute::RunListAddNonResidentPart(PMFTAttributeRecord AAttributeRecord, IMFTRunList& ARunList) {
  const auto h = Header(AAttributeRecord);
  if (h.NonResidentPart.RunListOffset >= AAttributeRecord.size()) return;
  ARunList.Decompress(AAttributeRecord.subspan(h.NonResidentPart.RunListOffset));
}

// Adds the runs of the attribute found, then of each further extent that the
// attribute list names, in VCN order. An extent is the list entry of the same
// type and name whose start VCN continues where the runs so far end; it is
// looked up by that entry's own instance number in the record that holds it,
// which must be the base record or one of its extension records.
void NTFSAttribute::RunListAddPartsFromAttributeList(const TAttributeSearchRec& ASearchRec, IMFTRunList& ARunList) {
  const PMFTAttributeRecord found = ASearchRec.AttributeRecord;
  if (found.empty() || IsResident(found)) return;
  const auto first = Header(found);
  RunListAddNonResidentPart(found, ARunList);
  // The next extent must start right after the found extent's HighVCN. An overflowing sum ends the
  // search with just the first runs.
  auto next = checkedAdd<std::int64_t>(first.NonResidentPart.HighVCN, 1);
  if (!next) return;

  PNTFSNode node = ASearchRec.Node;
  if (node->AttributeList.Size <= 0) LoadAttributeList(node);
  const auto list = node->AttributeListBytes();
  if (list.empty()) return;
  const auto name = AttributeName(found);

  PNTFSNode held = nullptr;
  TExtensionHolder holder(node->Volume, held);
  TScopeExit release([&] {
    if (held) NTFSNodeRelease(held);
  });

  // Worked case: a first extent of VCN 0 to 99 sets next to 100. An entry with start VCN 100 whose
  // extent spans 100 to 249 then adds its runs and moves next to 250.
  WalkList(list, 0, [&](std::size_t at, const TMFTAttributeListEntry& e) {
    if (e.TypeCode != ASearchRec.TypeCode || e.StartVCN != *next || !SameBytes(EntryName(list, at, e), name))
      return true;
    std::span<const std::byte> record;
    // An entry naming the base record itself is read from the node's own record, without getting a
    // node.
    if (MFTRefNumber(e.BaseMFTRecord) == MFTRefNumber(node->MFTNumber)) {
      record = node->Record();
    } else {
      PNTFSNode ext = holder.Switch(e.BaseMFTRecord);
      if (BelongsTo(ext, node)) record = ext->Record();
    }
    PMFTAttributeRecord extent;
    if (!record.empty() && FindInternal(true, record, ASearchRec.TypeCode, e.AttributeId, extent) &&
        !IsResident(extent)) {
      const auto h = Header(extent);
      // The extent found must begin exactly at next and not end before it. Any other extent is
      // skipped, and the walk goes on.
      if (h.NonResidentPart.LowVCN == *next && h.NonResidentPart.HighVCN >= *next) {
        RunListAddNonResidentPart(extent, ARunList);
        next = checkedAdd<std::int64_t>(h.NonResidentPart.HighVCN, 1);
        if (!next) return false;
      }
    }
    return true;
  });
}

void NTFSAttribute::RunListBuild(const TAttributeSearchRec& ASearchRec, IMFTRunList& ARunList) {
  if (ASearchRec.AttributeRecord.empty() || IsResident(ASearchRec.AttributeRecord)) return;
  RunListAddPartsFromAttributeList(ASearchRec, ARunList);
}

void NTFSAttribute::ForEachExtensionRecord(PNTFSNode ANode, const std::function<void(PNTFSNode)>& AVisit) {
  if (ANode->AttributeList.Size <= 0) LoadAttributeList(ANode);
  const auto list = ANode->AttributeListBytes();
  // Each extension record number is visited once and the base record is skipped. A number is
  // marked seen before its checks, so a rejected record is not fetched again.
  const std::int64_t self = MFTRefNumber(ANode->MFTNumber);
  std::unordered_set<std::int64_t> seen;
  PNTFSNode held = nullptr;
  TExtensionHolder holder(ANode->Volume, held);
  TScopeExit release([&] {
    if (held) NTFSNodeRelease(held);
  });
  WalkList(list, 0, [&](std::size_t, const TMFTAttributeListEntry& e) {
    const std::int64_t number = MFTRefNumber(e.BaseMFTRecord);
    if (number == self || !seen.insert(number).second) return true;
    PNTFSNode ext = holder.Switch(e.BaseMFTRecord);
    // Only a file record that names this node as its base is passed on.
    if (ext->IsFileRecord() && BelongsTo(ext, ANode)) AVisit(ext);
    return true;
  });
}

std::u16string NTFSAttribute::GetAttributeName(PMFTAttributeRecord AAttributeRecord) {
  const auto bytes = AttributeName(AAttributeRecord);
  // The bytes are copied as they are, two per UTF-16 unit, with no byte-order conversion.
  std::u16string name(bytes.size() / 2, u'\0');
  if (!name.empty()) std::memcpy(name.data(), bytes.data(), name.size() * 2);
  return name;
}

namespace {

// The rule's two tests: whether a value holds a name at all, and whether its
// name type is the one wanted.
bool HoldsName(std::span<const std::byte> AValue) { return AValue.size() >= sizeof(TMFTFilenameAttribute); }
bool IsWantedName(std::span<const std::byte> AValue, std::uint8_t ANameType) {
  // NameType is tested as bit flags: a wanted type 1 matches a stored 3, since 3 & 1 = 1, but not
  // a stored 2.
  return (std::to_integer<std::uint8_t>(AValue[offsetof(TMFTFilenameAttribute, NameType)]) & ANameType) != 0;
}

} // namespace

void TFileNameChoice::Offer(std::span<const std::byte> AValue, bool AStays) {
  // After a wanted name, later offers are ignored. Until then each value that holds a name
  // replaces the last one, so the last such value stays when none is wanted. HoldsName goes first
  // because it proves that the name type byte lies inside the value.
  if (FDone || !HoldsName(AValue)) return;
  // A value whose bytes outlive the choice is kept as a view. Any other is copied into FValue, and
  // the view is set to that copy.
  if (AStays) {
    FView = AValue;
  } else {
    FValue.assign(AValue.begin(), AValue.end());
    FView = FValue;
  }
  FDone = IsWantedName(AValue, FNameType);
}

std::span<const std::byte> NTFSAttribute::GetFileNameAttribute(std::span<const std::byte> AMFTRecord,
                                                               std::uint8_t ANameType) {
  // The rule of TFileNameChoice, on the record's own bytes without a copy.
  std::span<const std::byte> last;
  PMFTAttributeRecord attr;
  // Returns the first value with the wanted name type, else the last value that holds a name, else
  // an empty span.
  for (bool first = true; FindInternal(first, AMFTRecord, ATTR_FILE_NAME, 0, attr); first = false) {
    const auto value = GetResidentData(attr);
    if (!HoldsName(value)) continue;
    last = value;
    if (IsWantedName(value, ANameType)) return value;
  }
  return last;
}

} // namespace velmoran
