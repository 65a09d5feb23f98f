// Finding a file's attributes: in its base record, then through its
// $ATTRIBUTE_LIST in extension records; and turning what is found into data
// (the resident value, the size, a stream over the value, its runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "ntfs/on_disk.h"
#include "ntfs/run_list.h"
#include "ntfs/stream_ex.h"
#include "ntfs/volume.h"

namespace velmoran {

// An attribute record inside a record buffer: its bytes from the header to
// the header's Length, never beyond the buffer. Empty means none.
using PMFTAttributeRecord = std::span<const std::byte>;

enum TAttributeSearchMode { asmInternal, asmAttributeList };

struct TAttributeSearchRec {
  PNTFSNode Node = nullptr;
  ATTRIBUTE_TYPE_CODE TypeCode = 0;
  std::uint16_t AttributeId = 0;
  PMFTAttributeRecord AttributeRecord;
  // Offset of the current entry in Node's attribute list; -1 for none.
  std::int64_t AttributeListEntry = -1;
  PNTFSNode ExternalNode = nullptr; // holds one node reference
  TAttributeSearchMode SearchMode = asmInternal;
  bool Prepared = false;
};

class NTFSAttribute {
public:
  static void InitSearch(PNTFSNode ANode, TAttributeSearchRec& ASearchRec);
  static bool FindFirst(ATTRIBUTE_TYPE_CODE ATypeCode, std::uint16_t AAttributeId, TAttributeSearchRec& ASearchRec);
  static bool FindNext(TAttributeSearchRec& ASearchRec);
  static void CloseSearch(TAttributeSearchRec& ASearchRec);

  // The one bounded step over the attributes of a record buffer: the header
  // at AOffset, or false at the end marker, at a length below a common
  // header (a zero length among them), at a length that runs past the
  // buffer and at a header that does not fit.
  static constexpr std::size_t kCommonHeaderSize = 16;
  struct THeaderAt {
    std::uint32_t Type;
    std::uint32_t Length;
    std::uint16_t Id;
  };
  static bool AttributeAt(std::span<const std::byte> AData, std::size_t AOffset, THeaderAt& AHeader) {
    const std::size_t end = AData.size();
    if (AOffset >= end || end - AOffset < 4) return false;
    std::memcpy(&AHeader.Type, AData.data() + AOffset, sizeof AHeader.Type);
    if (AHeader.Type == ATTR_END || end - AOffset < 8) return false;
    std::memcpy(&AHeader.Length, AData.data() + AOffset + 4, sizeof AHeader.Length);
    // At least a common header, within the buffer: the id is inside.
    if (AHeader.Length < kCommonHeaderSize || AHeader.Length > end - AOffset) return false;
    std::memcpy(&AHeader.Id, AData.data() + AOffset + 14, sizeof AHeader.Id);
    return true;
  }
  // Each attribute of a record, in order: AVisit(attribute, type).
  template <class F>
  static void ForEach(std::span<const std::byte> ARecord, F&& AVisit) {
    if (ARecord.size() < sizeof(TMFTRecord)) return;
    std::uint16_t first;
    std::memcpy(&first, ARecord.data() + offsetof(TMFTRecord, AttributesOffset), sizeof first);
    THeaderAt h;
    for (std::size_t off = first; AttributeAt(ARecord, off, h); off += h.Length) AVisit(ARecord.subspan(off, h.Length), h.Type);
  }
  // The first (or next after AAttrRecord) attribute of that type and id (0:
  // any), by the steps above.
  static bool FindInternal(bool AFindFirst, std::span<const std::byte> AData, ATTRIBUTE_TYPE_CODE ATypeCode,
                           std::uint16_t AAttributeId, PMFTAttributeRecord& AAttrRecord);
  static bool FindInAttributeList(bool AFindFirst, TAttributeSearchRec& ASearchRec);

  // The header of an attribute; fields past its Length read as 0.
  static TMFTAttributeRecord Header(PMFTAttributeRecord AAttributeRecord);
  // One byte of the header: asked for every attribute of every record.
  static bool IsResident(PMFTAttributeRecord AAttributeRecord) {
    constexpr std::size_t at = offsetof(TMFTAttributeRecord, NonResident);
    return AAttributeRecord.size() <= at || AAttributeRecord[at] == std::byte{0};
  }
  // Encrypted with EFS: the clusters hold ciphertext.
  static bool IsEncrypted(PMFTAttributeRecord AAttributeRecord);
  // The resident value; empty when it would lie outside the attribute.
  static std::span<const std::byte> GetResidentData(PMFTAttributeRecord AAttributeRecord);
  static std::int64_t GetAttributeDataSize(PMFTAttributeRecord AAttributeRecord);
  static std::int64_t GetDataSize(const TAttributeSearchRec& ASearchRec);
  // A stream over the value: resident bytes, or the runs of every extent,
  // with zeros past the initialised size and compressed values decoded.
  static PStreamEx GetDataStream(const TAttributeSearchRec& ASearchRec);

  static void RunListAddNonResidentPart(PMFTAttributeRecord AAttributeRecord, IMFTRunList& ARunList);
  static void RunListAddPartsFromAttributeList(const TAttributeSearchRec& ASearchRec, IMFTRunList& ARunList);
  static void RunListBuild(const TAttributeSearchRec& ASearchRec, IMFTRunList& ARunList);

  // Calls AVisit once for each extension record that the file's attribute
  // list names and whose header names the file as its base, in list order.
  // One walk over the list, whatever its length.
  static void ForEachExtensionRecord(PNTFSNode ANode, const std::function<void(PNTFSNode)>& AVisit);
  // The attribute's name (UTF-16 units as stored); empty when unnamed.
  static std::u16string GetAttributeName(PMFTAttributeRecord AAttributeRecord);

  // The $FILE_NAME value whose name type shares a bit with ANameType, else
  // the last one; empty when the record has none.
  static std::span<const std::byte> GetFileNameAttribute(std::span<const std::byte> AMFTRecord, std::uint8_t ANameType);
};

// The rule for which $FILE_NAME names a record: the first value whose name
// type shares a bit with the wanted one (Win32 by default), else the last
// value seen; values too short to hold a name are passed over. Values are
// offered in order: the base record's, then its extension records'.
class TFileNameChoice {
public:
  explicit TFileNameChoice(std::uint8_t ANameType = 1) : FNameType(ANameType) {}
  // AStays: the bytes outlive the choice's use (a base record being walked),
  // and are not copied.
  void Offer(std::span<const std::byte> AValue, bool AStays = false);
  std::span<const std::byte> Value() const { return FView; }
  bool Found() const { return !FView.empty(); }
  void Clear() {
    FView = {};
    FDone = false;
  }

private:
  std::uint8_t FNameType;
  std::span<const std::byte> FView;
  std::vector<std::byte> FValue; // a copy: extension records come and go
  bool FDone = false;
};

// Closes a search on every way out.
class TAttributeSearch {
public:
  explicit TAttributeSearch(PNTFSNode ANode) { NTFSAttribute::InitSearch(ANode, FRec); }
  ~TAttributeSearch() { NTFSAttribute::CloseSearch(FRec); }
  TAttributeSearch(const TAttributeSearch&) = delete;
  TAttributeSearch& operator=(const TAttributeSearch&) = delete;
  bool FindFirst(ATTRIBUTE_TYPE_CODE ATypeCode, std::uint16_t AAttributeId = 0) {
    return NTFSAttribute::FindFirst(ATypeCode, AAttributeId, FRec);
  }
  bool FindNext() { return NTFSAttribute::FindNext(FRec); }
  TAttributeSearchRec& Rec() { return FRec; }

private:
  TAttributeSearchRec FRec;
};

} // namespace velmoran
