// NTFS on-disk structures as they lie in a volume, little-endian and packed.
// They are never laid over a buffer: code copies them out of checked spans
// (common/byte_reader.h), so a short or damaged buffer cannot be overread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmoran {

using NTFS_LCN = std::int64_t; // a cluster number on the volume
using NTFS_VCN = std::int64_t; // a cluster number within an attribute's value
using ATTRIBUTE_TYPE_CODE = std::uint32_t;
using ATTR_FLAGS = std::uint16_t;

// Type codes the engine looks for. 0 in a search means any type.
constexpr ATTRIBUTE_TYPE_CODE ATTR_ANY = 0x00;
constexpr ATTRIBUTE_TYPE_CODE ATTR_STANDARD_INFORMATION = 0x10;
constexpr ATTRIBUTE_TYPE_CODE ATTR_ATTRIBUTE_LIST = 0x20;
constexpr ATTRIBUTE_TYPE_CODE ATTR_FILE_NAME = 0x30;
constexpr ATTRIBUTE_TYPE_CODE ATTR_DATA = 0x80;
constexpr ATTRIBUTE_TYPE_CODE ATTR_INDEX_ALLOCATION = 0xA0;
constexpr ATTRIBUTE_TYPE_CODE ATTR_END = 0xFFFFFFFF;

// Attribute flags.
constexpr ATTR_FLAGS ATTR_IS_COMPRESSED = 0x0001;
constexpr ATTR_FLAGS ATTR_IS_ENCRYPTED = 0x4000;
constexpr ATTR_FLAGS ATTR_IS_SPARSE = 0x8000;

// Record flags.
constexpr std::uint16_t MFT_RECORD_IN_USE = 0x0001;
constexpr std::uint16_t MFT_RECORD_IS_DIRECTORY = 0x0002;

// Update sequence arrays protect every 512 bytes of a record, whatever the
// sector size of the volume.
constexpr std::uint32_t NTFS_FIXUP_STRIDE = 512;

// The part of the boot sector that is read: the first 556 bytes come in one
// read; only the fields named here are used.
constexpr std::size_t NTFS_BOOT_READ_SIZE = 556;

#pragma pack(push, 1)

struct TNTFSBootSector {
  std::uint8_t Jump[3];
  char OemId[8];
  std::uint16_t BytesPerSector;       // 0x0B
  std::uint8_t SectorsPerCluster;     // 0x0D: 0 or a power of two
  std::uint8_t Unused1[0x28 - 0x0E];
  std::int64_t TotalSectors;          // 0x28
  std::int64_t MFTLcn;                // 0x30
  std::int64_t MFTMirrLcn;            // 0x38
  std::uint32_t ClustersPerMFTRecord; // 0x40: the byte and the three after it
};
static_assert(sizeof(TNTFSBootSector) == 0x44);
static_assert(offsetof(TNTFSBootSector, BytesPerSector) == 0x0B);
static_assert(offsetof(TNTFSBootSector, SectorsPerCluster) == 0x0D);
static_assert(offsetof(TNTFSBootSector, TotalSectors) == 0x28);
static_assert(offsetof(TNTFSBootSector, MFTLcn) == 0x30);
static_assert(offsetof(TNTFSBootSector, ClustersPerMFTRecord) == 0x40);

// File reference: record number in bits 0-47, sequence number in 48-63.
// References are compared by record number only.
struct MFT_REF {
  std::int64_t Value;
};
static_assert(sizeof(MFT_REF) == 8);

// FILE record header, at the start of every MFT record.
struct TMFTRecord {
  char Identifier[4];            // "FILE" in a valid record
  std::uint16_t UsaOffset;       // update sequence array
  std::uint16_t UsaCount;
  std::int64_t LSN;
  std::uint16_t SequenceNumber;
  std::uint16_t ReferenceCount;
  std::uint16_t AttributesOffset; // first attribute header
  std::uint16_t Flags;            // MFT_RECORD_IN_USE, MFT_RECORD_IS_DIRECTORY
  std::uint32_t BytesInUse;
  std::uint32_t BytesAllocated;
  MFT_REF BaseMFTRecord;          // 0 in a base record
  std::uint16_t NextAttributeID;
  std::uint16_t bPadding;
  std::uint32_t MFTRecordNumber;
};
static_assert(sizeof(TMFTRecord) == 48);
static_assert(offsetof(TMFTRecord, UsaOffset) == 4);
static_assert(offsetof(TMFTRecord, UsaCount) == 6);
static_assert(offsetof(TMFTRecord, SequenceNumber) == 16);
static_assert(offsetof(TMFTRecord, AttributesOffset) == 20);
static_assert(offsetof(TMFTRecord, Flags) == 22);
static_assert(offsetof(TMFTRecord, BytesInUse) == 24);
static_assert(offsetof(TMFTRecord, BaseMFTRecord) == 32);
static_assert(offsetof(TMFTRecord, MFTRecordNumber) == 44);

struct TMFTResidentPart {
  std::uint32_t ContentLength;
  std::uint16_t ContentOffset; // from the start of the attribute record
  std::uint8_t IndexFlag;
  std::uint8_t bPadding;
};

struct TMFTNonResidentPart {
  NTFS_VCN LowVCN;
  NTFS_VCN HighVCN;              // the next extent starts at HighVCN + 1
  std::uint16_t RunListOffset;   // from the start of the attribute record
  std::uint16_t CompressionUnitSize;
  std::uint8_t Padding[4];
  std::int64_t AllocatedSize;
  std::int64_t DataSize;         // valid in an attribute's first extent only
  std::int64_t InitializedSize;
};

// Attribute header: a common part and one of two variants.
struct TMFTAttributeRecord {
  ATTRIBUTE_TYPE_CODE TypeCode; // ATTR_END ends the sequence
  std::uint32_t Length;         // of the whole attribute record; 0 ends the walk
  std::uint8_t NonResident;
  std::uint8_t NameLength;
  std::uint16_t NameOffset;
  ATTR_FLAGS Flags;
  std::uint16_t AttributeId;    // instance number within its record
  union {
    TMFTResidentPart Resident;
    TMFTNonResidentPart NonResidentPart;
  };
};
static_assert(sizeof(TMFTAttributeRecord) == 64);
static_assert(offsetof(TMFTAttributeRecord, NonResident) == 8);
static_assert(offsetof(TMFTAttributeRecord, AttributeId) == 14);
static_assert(offsetof(TMFTAttributeRecord, Resident) + offsetof(TMFTResidentPart, ContentOffset) == 20);
static_assert(offsetof(TMFTAttributeRecord, NonResidentPart) + offsetof(TMFTNonResidentPart, HighVCN) == 24);
static_assert(offsetof(TMFTAttributeRecord, NonResidentPart) + offsetof(TMFTNonResidentPart, RunListOffset) == 32);
static_assert(offsetof(TMFTAttributeRecord, NonResidentPart) + offsetof(TMFTNonResidentPart, AllocatedSize) == 40);
static_assert(offsetof(TMFTAttributeRecord, NonResidentPart) + offsetof(TMFTNonResidentPart, DataSize) == 48);
static_assert(offsetof(TMFTAttributeRecord, NonResidentPart) + offsetof(TMFTNonResidentPart, InitializedSize) == 56);

// The smallest header that can be read: common part and resident variant.
constexpr std::size_t MFT_RESIDENT_HEADER_SIZE = 24;

// $FILE_NAME value: 66 bytes, then NameLength UTF-16 code units.
struct TMFTFilenameAttribute {
  MFT_REF DirectoryFileReferenceNumber; // the parent directory
  std::int64_t CreationTime;
  std::int64_t ChangeTime;
  std::int64_t LastWriteTime;
  std::int64_t LastAccessTime;
  std::int64_t AllocatedSize;
  std::int64_t DataSize;
  std::uint32_t FileAttributes;
  std::uint32_t AlignmentOrReserved;
  std::uint8_t NameLength;
  std::uint8_t NameType; // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};
static_assert(sizeof(TMFTFilenameAttribute) == 66);
static_assert(offsetof(TMFTFilenameAttribute, FileAttributes) == 56);
static_assert(offsetof(TMFTFilenameAttribute, NameLength) == 64);

// $ATTRIBUTE_LIST entry: 26 bytes, then the name.
struct TMFTAttributeListEntry {
  ATTRIBUTE_TYPE_CODE TypeCode;
  std::uint16_t Length; // 0 ends the list
  std::uint8_t NameLength;
  std::uint8_t NameOffset;
  NTFS_VCN StartVCN;     // 0 for an attribute's first extent
  MFT_REF BaseMFTRecord; // the record that holds this extent
  std::uint16_t AttributeId;
};
static_assert(sizeof(TMFTAttributeListEntry) == 26);
static_assert(offsetof(TMFTAttributeListEntry, StartVCN) == 8);
static_assert(offsetof(TMFTAttributeListEntry, BaseMFTRecord) == 16);
static_assert(offsetof(TMFTAttributeListEntry, AttributeId) == 24);

#pragma pack(pop)

// $STANDARD_INFORMATION value offsets.
constexpr std::size_t SI_CREATION_TIME = 0;
constexpr std::size_t SI_CHANGE_TIME = 8;
constexpr std::size_t SI_LAST_WRITE_TIME = 16;
constexpr std::size_t SI_LAST_ACCESS_TIME = 24;
constexpr std::size_t SI_FILE_ATTRIBUTES = 32;

} // namespace velmoran
