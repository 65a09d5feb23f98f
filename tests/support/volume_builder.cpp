/*
 * Builds NTFS-shaped byte images in memory for tests. The pieces are field writers, a data-run
 * encoder, attribute value builders, a RecordBuilder that lays attributes into one FILE record
 * with update-sequence fixups, and a VolumeBuilder that places a boot sector, MFT records and raw
 * cluster contents into one image. Both builders only collect parts until Build, which lays
 * everything out in one pass. VolumeBuilder's Build supplies records 0, 5 and 6 when the caller
 * set none.
 */
#include "support/volume_builder.h"

#include <cstring>
#include <stdexcept>

namespace velmoran::test {

Bytes B(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<std::byte>(v));
  return b;
}

// memcpy writes host byte order, which matches NTFS's little-endian layout only on little-endian
// hosts.
void Put16(Bytes& b, std::size_t off, std::uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void Put32(Bytes& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void Put64(Bytes& b, std::size_t off, std::uint64_t v) { std::memcpy(b.data() + off, &v, 8); }

namespace {

// Returns the fewest bytes whose two's-complement range holds v. For example, 200 needs 2 because
// one byte covers only -128 to 127, and -1 needs 1.
int SignedWidth(std::int64_t v) {
  for (int n = 1; n <= 8; ++n) {
    const std::int64_t lo = n == 8 ? INT64_MIN : -(std::int64_t{1} << (8 * n - 1));
    const std::int64_t hi = n == 8 ? INT64_MAX : (std::int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) return n;
  }
  return 8;
}

// Returns at least 1, so 0 gives 1, 255 gives 1 and 256 gives 2.
int UnsignedWidth(std::uint64_t v) {
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// memcpy that accepts empty sources (whose data() may be null).
void CopyTo(std::byte* dest, const void* src, std::size_t n) {
  if (n > 0) std::memcpy(dest, src, n);
}

Bytes Utf16(const std::u16string& s) {
  Bytes b(s.size() * 2);
  CopyTo(b.data(), s.data(), b.size());
  return b;
}

// Rounds up to a multiple of 8: 26 becomes 32, and 32 stays 32.
std::size_t Align8(std::size_t v) { return (v + 7) & ~std::size_t{7}; }

} // namespace

// Takes (length, lcn) pairs. Each header byte holds the length's width in its low nibble and the
// offset's width in its high nibble, and the offset is stored as a signed delta from the previous
// real run. For example, {{10, 200}} gives 0x21, 0x0A, 0xC8 0x00, then the terminating 0x00.
Bytes EncodeRuns(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs) {
  Bytes out;
  std::int64_t base = 0;
  for (auto [length, lcn] : runs) {
    const int L = UnsignedWidth(static_cast<std::uint64_t>(length));
    // An lcn of 0 is written as a sparse run with no offset bytes.
    const int F = lcn == 0 ? 0 : SignedWidth(lcn - base);
    out.push_back(static_cast<std::byte>(L | (F << 4)));
    for (int i = 0; i < L; ++i) out.push_back(static_cast<std::byte>((static_cast<std::uint64_t>(length) >> (8 * i)) & 0xFF));
    if (lcn != 0) {
      const std::uint64_t delta = static_cast<std::uint64_t>(lcn - base);
      for (int i = 0; i < F; ++i) out.push_back(static_cast<std::byte>((delta >> (8 * i)) & 0xFF));
      // base moves only on real runs, so a run after a sparse one counts its delta from the last
      // real run.
      base = lcn;
    }
  }
  out.push_back(std::byte{0});
  return out;
}

// Fixed 66-byte part: the parent reference at 0, the data size at 48, the name length at 64 and
// the name type at 65, followed by the UTF-16 name. Every time field is left zero.
Bytes FileNameValue(std::int64_t parentRef, const std::u16string& name, std::uint8_t nameType, std::int64_t dataSize) {
  Bytes v(66);
  Put64(v, 0, static_cast<std::uint64_t>(parentRef));
  Put64(v, 48, static_cast<std::uint64_t>(dataSize));
  // The length counts UTF-16 code units, not bytes.
  v[64] = static_cast<std::byte>(name.size());
  v[65] = static_cast<std::byte>(nameType);
  const Bytes n = Utf16(name);
  v.insert(v.end(), n.begin(), n.end());
  return v;
}

// 26-byte header with the name at offset 26, padded to 8 bytes. An unnamed entry is 32 bytes.
Bytes AttributeListEntry(std::uint32_t type, std::int64_t startVcn, std::int64_t recordRef, std::uint16_t id,
                         const std::u16string& name) {
  Bytes e(Align8(26 + name.size() * 2));
  Put32(e, 0, type);
  Put16(e, 4, static_cast<std::uint16_t>(e.size()));
  e[6] = static_cast<std::byte>(name.size());
  e[7] = std::byte{26};
  Put64(e, 8, static_cast<std::uint64_t>(startVcn));
  Put64(e, 16, static_cast<std::uint64_t>(recordRef));
  Put16(e, 24, id);
  const Bytes n = Utf16(name);
  CopyTo(e.data() + 26, n.data(), n.size());
  return e;
}

RecordBuilder::RecordBuilder(std::uint32_t size) : size_(size) {}

RecordBuilder& RecordBuilder::Flags(std::uint16_t flags) {
  flags_ = flags;
  return *this;
}

RecordBuilder& RecordBuilder::Base(std::int64_t baseRecord) {
  base_ = baseRecord;
  return *this;
}

// 24-byte header, with the name at 24 and the value at the next 8-aligned offset. For example, an
// unnamed 66-byte file name value gives valueOffset 24 and an attribute length of Align8(90) = 96.
RecordBuilder& RecordBuilder::Resident(std::uint32_t type, const Bytes& value, std::uint16_t id,
                                       const std::u16string& name) {
  const Bytes n = Utf16(name);
  const std::size_t valueOffset = Align8(24 + n.size());
  Bytes a(Align8(valueOffset + value.size()));
  Put32(a, 0, type);
  Put32(a, 4, static_cast<std::uint32_t>(a.size()));
  a[9] = static_cast<std::byte>(name.size());
  Put16(a, 10, 24);
  Put16(a, 14, id);
  Put32(a, 16, static_cast<std::uint32_t>(value.size()));
  Put16(a, 20, static_cast<std::uint16_t>(valueOffset));
  CopyTo(a.data() + 24, n.data(), n.size());
  CopyTo(a.data() + valueOffset, value.data(), value.size());
  attributes_.push_back(std::move(a));
  return *this;
}

// 64-byte header with the runs at the 8-aligned offset after the name. A negative allocatedSize
// falls back to dataSize, and both the data size and the initialized size get dataSize.
RecordBuilder& RecordBuilder::NonResident(std::uint32_t type, const Bytes& runs, std::int64_t lowVcn,
                                          std::int64_t highVcn, std::int64_t dataSize, std::uint16_t id,
                                          const std::u16string& name, std::int64_t allocatedSize) {
  const Bytes n = Utf16(name);
  const std::size_t runsOffset = Align8(64 + n.size());
  Bytes a(Align8(runsOffset + runs.size()));
  Put32(a, 0, type);
  Put32(a, 4, static_cast<std::uint32_t>(a.size()));
  a[8] = std::byte{1};
  a[9] = static_cast<std::byte>(name.size());
  Put16(a, 10, 64);
  Put16(a, 14, id);
  Put64(a, 16, static_cast<std::uint64_t>(lowVcn));
  Put64(a, 24, static_cast<std::uint64_t>(highVcn));
  Put16(a, 32, static_cast<std::uint16_t>(runsOffset));
  Put64(a, 40, static_cast<std::uint64_t>(allocatedSize < 0 ? dataSize : allocatedSize));
  Put64(a, 48, static_cast<std::uint64_t>(dataSize));
  Put64(a, 56, static_cast<std::uint64_t>(dataSize));
  CopyTo(a.data() + 64, n.data(), n.size());
  CopyTo(a.data() + runsOffset, runs.data(), runs.size());
  attributes_.push_back(std::move(a));
  return *this;
}

RecordBuilder& RecordBuilder::FileName(std::int64_t parentRef, const std::u16string& name, std::uint8_t nameType) {
  // The id is the current attribute count, so ids follow the order in which attributes are added.
  return Resident(0x30, FileNameValue(parentRef, name, nameType), static_cast<std::uint16_t>(attributes_.size()));
}

RecordBuilder& RecordBuilder::Raw(const Bytes& attribute) {
  attributes_.push_back(attribute);
  return *this;
}

// The header is 48 bytes plus the update sequence array: one sequence number and one slot per
// 512-byte sector. For 1024 bytes that is 3 entries, so 48 + 6 = 54, rounded up to 56, and each
// earlier attribute's size is added after that.
std::size_t RecordBuilder::AttributeOffset(std::size_t i) const {
  const std::size_t usaCount = size_ / 512 + 1;
  std::size_t off = Align8(48 + 2 * usaCount);
  for (std::size_t k = 0; k < i; ++k) off += attributes_[k].size();
  return off;
}

RecordBuilder& RecordBuilder::Sequence(std::uint16_t sequence) {
  sequence_ = sequence;
  return *this;
}

Bytes StandardInformation(std::int64_t changeTime, std::int64_t creationTime) {
  Bytes v(72);
  Put64(v, 0, static_cast<std::uint64_t>(creationTime));
  Put64(v, 8, static_cast<std::uint64_t>(changeTime));
  Put64(v, 16, static_cast<std::uint64_t>(changeTime));
  return v;
}

RecordBuilder& RecordBuilder::Number(std::uint32_t number) {
  number_ = number;
  return *this;
}

Bytes RecordBuilder::Build() const {
  Bytes r(size_);
  std::memcpy(r.data(), "FILE", 4);
  const std::uint16_t usaCount = static_cast<std::uint16_t>(size_ / 512 + 1);
  Put16(r, 4, 48);
  Put16(r, 6, usaCount);
  Put16(r, 16, sequence_);
  const std::size_t first = AttributeOffset(0);
  Put16(r, 20, static_cast<std::uint16_t>(first));
  Put16(r, 22, flags_);
  Put64(r, 32, static_cast<std::uint64_t>(base_));
  Put32(r, 0x2C, number_);
  std::size_t off = first;
  for (const auto& a : attributes_) {
    // The extra 8 bytes keep room for the end marker written after the loop.
    if (off + a.size() + 8 > size_) throw std::runtime_error("attributes do not fit the record");
    CopyTo(r.data() + off, a.data(), a.size());
    off += a.size();
  }
  Put32(r, off, 0xFFFFFFFF);
  // The bytes in use include the 8 bytes of the end marker, and the allocated size is the whole
  // record.
  Put32(r, 24, static_cast<std::uint32_t>(off + 8));
  Put32(r, 28, size_);
  // Move each 512-byte tail into the array and stamp the sequence number.
  const std::uint16_t usn = 0x0007;
  Put16(r, 48, usn);
  // Each sector's last two bytes are saved into array slot i and replaced by the sequence number.
  // In a 1024-byte record, slots 50 and 52 receive bytes 510-511 and 1022-1023, and a reader must
  // restore them.
  for (std::size_t i = 1; i < usaCount; ++i) {
    std::memcpy(r.data() + 48 + 2 * i, r.data() + i * 512 - 2, 2);
    Put16(r, i * 512 - 2, usn);
  }
  return r;
}

VolumeBuilder::VolumeBuilder(std::int64_t recordCount, std::uint32_t clusterSize, std::int64_t totalClusters)
    : recordCount_(recordCount), clusterSize_(clusterSize), totalClusters_(totalClusters) {}

// All three setters store into maps keyed by number, lcn or offset, so a second call with the same
// key replaces the first.
void VolumeBuilder::SetRecord(std::int64_t n, const Bytes& record) { records_[n] = record; }

void VolumeBuilder::WriteClusters(std::int64_t lcn, const Bytes& data) { clusters_[lcn] = data; }

void VolumeBuilder::PatchBoot(std::size_t offset, const Bytes& bytes) { bootPatches_[offset] = bytes; }

// The image is totalClusters × clusterSize bytes. The boot sector gets 512-byte sectors,
// clusterSize / 512 sectors per cluster and the MFT's fixed LCN.
Bytes VolumeBuilder::Build() const {
  Bytes img(static_cast<std::size_t>(totalClusters_) * clusterSize_);
  // Boot sector.
  std::memcpy(img.data() + 3, "NTFS    ", 8);
  Put16(img, 0x0B, 512);
  img[0x0D] = static_cast<std::byte>(clusterSize_ / 512);
  Put64(img, 0x28, static_cast<std::uint64_t>(totalClusters_ * (clusterSize_ / 512)));
  Put64(img, 0x30, MFTLcn);
  Put32(img, 0x40, 0xF6); // 1024-byte records
  img[510] = std::byte{0x55};
  img[511] = std::byte{0xAA};
  // Patches are applied after every default field, so they can overwrite any of them.
  for (const auto& [off, bytes] : bootPatches_) CopyTo(img.data() + off, bytes.data(), bytes.size());

  const std::int64_t mftBytes = recordCount_ * 1024;
  // Rounds up: 64 records of 1024 bytes with 512-byte clusters take 128 clusters.
  const std::int64_t mftClusters = (mftBytes + clusterSize_ - 1) / clusterSize_;
  std::map<std::int64_t, Bytes> records = records_;
  // The default $MFT record names parent 5 with sequence 5 in the top 16 bits, and one run covers
  // all the MFT's clusters.
  if (!records.contains(0))
    records[0] = RecordBuilder()
                     .Resident(0x10, Bytes(72), 0)
                     .FileName(5 | (std::int64_t{5} << 48), u"$MFT")
                     .NonResident(0x80, EncodeRuns({{mftClusters, MFTLcn}}), 0, mftClusters - 1, mftBytes, 2)
                     .Build();
  if (!records.contains(5))
    records[5] = RecordBuilder().Flags(0x0003).Resident(0x10, Bytes(72), 0).FileName(5, u".").Build();
  if (!records.contains(6)) {
    // $Bitmap: one cluster at the end of the MFT's clusters.
    const std::int64_t bitmapLcn = MFTLcn + mftClusters;
    records[6] = RecordBuilder()
                     .Resident(0x10, Bytes(72), 0)
                     .FileName(5, u"$Bitmap")
                     .NonResident(0x80, EncodeRuns({{1, bitmapLcn}}), 0, 0, (totalClusters_ + 7) / 8, 1)
                     .Build();
  }
  // Record n sits at MFTLcn × clusterSize + n × 1024. Any n at or beyond recordCount throws, even
  // when the bytes would fit in the image.
  for (const auto& [n, rec] : records) {
    const std::size_t at = static_cast<std::size_t>(MFTLcn * clusterSize_ + n * 1024);
    if (n >= recordCount_ || at + rec.size() > img.size()) throw std::runtime_error("record outside the MFT");
    CopyTo(img.data() + at, rec.data(), rec.size());
  }
  // Data longer than one cluster continues into the following clusters. When two writes overlap,
  // the one with the higher lcn is copied last.
  for (const auto& [lcn, data] : clusters_) {
    const std::size_t at = static_cast<std::size_t>(lcn) * clusterSize_;
    if (at + data.size() > img.size()) throw std::runtime_error("clusters outside the volume");
    CopyTo(img.data() + at, data.data(), data.size());
  }
  return img;
}

// Each call builds a new image, whose size is passed as a 32-bit count.
PStreamEx VolumeBuilder::Stream() const {
  const Bytes img = Build();
  return StreamEx::GetMemoryStream(img.data(), static_cast<std::int32_t>(img.size()));
}

} // namespace velmoran::test
