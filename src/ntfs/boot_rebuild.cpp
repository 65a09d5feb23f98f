#include "ntfs/boot_rebuild.h"

#include <algorithm>
#include <cstring>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "ntfs/on_disk.h"
#include "ntfs/record_search.h"
#include "ntfs/volume.h"
#include "progress/progress_ex.h"

namespace velmoran {
namespace {

constexpr std::uint32_t kSector = 512;
// Sectors per cluster are a byte of the boot sector: up to 128 sectors of
// 512 bytes as a plain count.
constexpr std::uint32_t kMaxClusterSize = 64u << 10;

std::vector<std::byte> MakeBootSector(std::uint32_t AClusterSize, std::uint32_t ARecordSize, std::int64_t AMFTLcn,
                                      std::int64_t AMirrorLcn, std::int64_t ADeviceSize) {
  std::vector<std::byte> boot(kSector);
  const auto put = [&](std::size_t AAt, const void* AValue, std::size_t ASize) {
    std::memcpy(boot.data() + AAt, AValue, ASize);
  };
  put(0, "\xEB\x52\x90NTFS    ", 11);
  const std::uint16_t sector = kSector;
  put(0x0B, &sector, 2);
  boot[0x0D] = static_cast<std::byte>(AClusterSize / kSector);
  const std::int64_t total = ADeviceSize / kSector - 1;
  put(0x28, &total, 8);
  put(0x30, &AMFTLcn, 8);
  put(0x38, &AMirrorLcn, 8);
  // A record of a cluster or more is a count of clusters; a smaller one,
  // 2^-n as a negative byte.
  std::int8_t perRecord = 0;
  if (ARecordSize >= AClusterSize) {
    perRecord = static_cast<std::int8_t>(ARecordSize / AClusterSize);
  } else {
    int bits = 0;
    while ((1u << bits) < ARecordSize) ++bits;
    perRecord = static_cast<std::int8_t>(-bits);
  }
  boot[0x40] = static_cast<std::byte>(perRecord);
  boot[510] = std::byte{0x55};
  boot[511] = std::byte{0xAA};
  return boot;
}

class TBootOverlayStream final : public IStreamEx {
public:
  TBootOverlayStream(PStreamEx ADevice, std::vector<std::byte> ABoot)
      : FDevice(std::move(ADevice)), FBoot(std::move(ABoot)) {}
  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override {
    const std::int64_t got = FDevice->Read(APos, ASize, ADest);
    const auto boot = static_cast<std::int64_t>(FBoot.size());
    if (got > 0 && APos >= 0 && APos < boot) {
      const std::int64_t n = std::min(got, boot - APos);
      std::memcpy(ADest, FBoot.data() + APos, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::int64_t Size() override { return FDevice->Size(); }

private:
  PStreamEx FDevice;
  std::vector<std::byte> FBoot;
};

} // namespace

std::optional<std::vector<std::byte>> RebuildBootSector(IStreamEx& ADevice, std::uint32_t AClusterSize) {
  const std::int64_t size = ADevice.Size();
  if (size < 2 * kSector) return std::nullopt;
  // Blocks of 4 MiB, each read with the largest record after it: with
  // clusters of 512 bytes the $MFT and its mirror may begin at any sector.
  constexpr std::int64_t kBlock = 4 << 20, kLargestRecord = 4096;
  std::vector<std::byte> block(kBlock + kLargestRecord);
  std::vector<std::byte> record;
  TProgressLevel level("Searching for the MFT...", size, "bytes", 100);
  for (std::int64_t at = 0; at < size; at += kBlock) {
    const std::int64_t want = std::min(kBlock, size - at);
    const std::int64_t got = ADevice.Read(at, std::min(kBlock + kLargestRecord, size - at), block.data());
    for (std::int64_t i = 0; i < want && i + 1024 <= got; i += kSector) {
      if (std::memcmp(block.data() + i, "FILE", 4) != 0) continue;
      const auto header = readAs<TMFTRecord>(std::span<const std::byte>(block).subspan(static_cast<std::size_t>(i)), 0);
      const std::uint32_t recordSize = header ? header->BytesAllocated : 0;
      if ((recordSize != 1024 && recordSize != 4096) || i + static_cast<std::int64_t>(recordSize) > got) continue;
      const auto bytes = std::span<const std::byte>(block).subspan(static_cast<std::size_t>(i), recordSize);
      std::int64_t number = -1;
      if (!IsWholeFileRecord(bytes, number) || number != 0) continue;
      const std::int64_t position = at + i;
      record.assign(bytes.begin(), bytes.end());
      const std::optional<std::int64_t> lcn = FirstDataLcn(record, 0);
      if (!lcn || *lcn <= 0) continue;
      for (std::uint32_t cluster = kSector; cluster <= kMaxClusterSize; cluster *= 2) {
        if ((AClusterSize != 0 && cluster != AClusterSize) || position % cluster != 0 || position == 0) continue;
        // The $MFT's own record where its data begin.
        if (*lcn == position / cluster)
          return MakeBootSector(cluster, recordSize, *lcn, 0, size);
        // Or its copy in $MFTMirr, when the $MFT's record 1 (the mirror's
        // own) says the mirror lies here: the $MFT begins at the copy's
        // first cluster.
        const auto mft = checkedMul<std::int64_t>(*lcn, cluster);
        std::vector<std::byte> mirror(recordSize);
        if (mft && *mft + 2 * static_cast<std::int64_t>(recordSize) <= size &&
            ADevice.Read(*mft + recordSize, recordSize, mirror.data()) == recordSize &&
            FirstDataLcn(mirror, 1) == position / cluster)
          return MakeBootSector(cluster, recordSize, *lcn, position / cluster, size);
      }
    }
    if (got < want || !ProgressEx::DoProgress(at + want)) break;
  }
  return std::nullopt;
}

PStreamEx WithBootSector(PStreamEx ADevice, std::vector<std::byte> ABoot) {
  return std::make_shared<TBootOverlayStream>(std::move(ADevice), std::move(ABoot));
}

} // namespace velmoran
