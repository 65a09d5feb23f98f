/*
 * Opens disk images of several container formats as RawDevice objects that read the emulated disk
 * by byte offset. DetectImageFormat picks a format from signatures at the file's start or end, and
 * OpenDiskImage dispatches to one opener per format. Every failure comes back as text in AProblem,
 * which OpenDiskImage wraps in a sentence naming the file and format. Library-backed formats are
 * wrapped in TLibraryDevice, which serializes reads and caches recent 256 KiB chunks; fixed and
 * dynamic VHDs and split raw images are read with pread by TVhdDevice and TSplitRawDevice.
 * ImageFiles lists the companion files an image needs beside it.
 */
#include "platform/disk_images.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>

namespace velmoran::platform {
namespace {

// The bytes at APos of a file, as many as it holds up to ASize.
std::vector<char> BytesAt(const std::string& APath, std::int64_t APos, std::size_t ASize, std::int64_t* AFileSize) {
  // A negative APos counts back from the end, clamped to the file's start: 512 bytes at -512 of a
  // 10000-byte file are read from 9488. A failed open or anything but a regular file gives no
  // bytes and leaves *AFileSize untouched, which callers use to tell a regular file apart.
  std::vector<char> bytes;
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (AFileSize) *AFileSize = st.st_size;
    if (APos < 0) APos = std::max<std::int64_t>(st.st_size + APos, 0);
    bytes.resize(ASize);
    // There is one pread, not a loop: fewer bytes than ASize come back when the file ends early, a
    // failed read gives none, and ASize 0 just fetches the size.
    const ssize_t got = ::pread(fd, bytes.data(), ASize, APos);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return bytes;
}

bool StartsWith(const std::vector<char>& ABytes, std::string_view APrefix) {
  return ABytes.size() >= APrefix.size() && std::memcmp(ABytes.data(), APrefix.data(), APrefix.size()) == 0;
}

// The pieces of a split raw image that APath begins: "disk.001" with
// "disk.002", ... or "disk.aa" with "disk.ab", ...; empty for any other.
std::vector<std::string> SplitPieces(const std::string& APath) {
  // A dot only counts in the last path component, so a dot in a directory name does not make a
  // suffix.
  const auto dot = APath.rfind('.');
  if (dot == std::string::npos || APath.find('/', dot) != std::string::npos) return {};
  const std::string base = APath.substr(0, dot + 1), suffix = APath.substr(dot + 1);
  std::vector<std::string> pieces;
  const auto exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // A numeric suffix has at least three digits, all zeros and then a final 1, such as 001. Pieces
  // are counted up at the same width, disk.001, disk.002, and so on, until one is missing or the
  // number outgrows the width, which happens after 999 for three digits.
  if (suffix.size() >= 3 && suffix.find_first_not_of('0') == suffix.size() - 1 && suffix.back() == '1') {
    for (int n = 1; n < 100000; ++n) {
      std::string number = std::to_string(n);
      if (number.size() > suffix.size()) break;
      number.insert(0, suffix.size() - number.size(), '0');
      if (!exists(base + number)) break;
      pieces.push_back(base + number);
    }
  } else if (suffix == "aa") {
    // Letter suffixes run from aa to zz, at most 676 pieces, stopping at the first missing one.
    for (char a = 'a'; a <= 'z'; ++a)
      for (char b = 'a'; b <= 'z'; ++b) {
        const std::string piece = base + a + b;
        if (!exists(piece)) return pieces.size() > 1 ? pieces : std::vector<std::string>{};
        pieces.push_back(piece);
      }
  }
  // A single piece, such as a lone disk.001, is not a split image.
  return pieces.size() > 1 ? pieces : std::vector<std::string>{};
}

// One library's error as text, the error freed: the innermost cause of
// its trace (the first line), without the name of the function.
template <class E, class Sprint, class Free>
std::string ErrorText(E*& AError, Sprint ASprint, Free AFree) {
  // The error is freed through AFree, which takes the pointer by address; a null error gives the
  // fixed text without calling either function.
  if (!AError) return "an unknown error";
  char text[4096] = {};
  ASprint(AError, text, sizeof text);
  AFree(&AError);
  std::string s(text);
  if (const auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  // A leading function name is cut only when nothing before the first ": " contains a space. So
  // "libewf_glob: unable to open." becomes "unable to open" once the dot is trimmed, while an
  // ordinary sentence with a colon stays whole.
  if (const auto colon = s.find(": "); colon != std::string::npos && s.find(' ') > colon) s = s.substr(colon + 2);
  while (!s.empty() && (s.back() == '.' || s.back() == '\r')) s.pop_back();
  return s.empty() ? "an unknown error" : s;
}

// A reader over one of the libraries' handles: reads under a lock (the
// handles keep a position and caches of their own). The libraries spend
// about as long finding where a read's bytes lie as reading them, so small
// reads (records, single clusters) are served from a few recent aligned
// chunks read whole.
class TLibraryDevice : public RawDevice {
public:
  using TRead = std::function<std::int64_t(std::int64_t, std::span<std::byte>)>;
  // AClose runs once, in the destructor, and releases the library handle; ASize bounds every read.
  TLibraryDevice(std::int64_t ASize, TRead ARead, std::function<void()> AClose)
      : FSize(ASize), FRead(std::move(ARead)), FClose(std::move(AClose)) {}
  ~TLibraryDevice() override { FClose(); }
  std::int64_t ReadAt(std::int64_t APos, std::span<std::byte> ADest) override {
    // A position past the end is an error, the end itself reads 0 bytes, and a read running past
    // the end is cut to the bytes left.
    if (APos < 0 || APos > FSize) return -1;
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(ADest.size()), FSize - APos));
    if (n == 0) return 0;
    std::lock_guard lock(FMutex);
    // Reads of a chunk's size or more go straight to the library, uncached but still under the
    // lock.
    if (n >= kChunk) return FRead(APos, ADest.first(n));
    std::size_t done = 0;
    while (done < n) {
      const std::int64_t pos = APos + static_cast<std::int64_t>(done);
      // Small reads walk aligned chunks and may span two: with 256 KiB chunks, 1000 bytes at
      // 262000 take 144 bytes from the chunk at 0 and 856 from the one at 262144.
      TChunk* chunk = ChunkAt(pos - pos % kChunk);
      // An unreadable chunk ends the read with what was already copied. When nothing was copied,
      // the rest is read directly so the caller gets the library's own result.
      if (!chunk) return done > 0 ? static_cast<std::int64_t>(done) : FRead(pos, ADest.subspan(done, n - done));
      const auto within = static_cast<std::size_t>(pos - chunk->Start);
      // Only the disk's short last chunk can end before pos, and the read stops there.
      if (within >= chunk->Bytes.size()) break;
      const std::size_t take = std::min(n - done, chunk->Bytes.size() - within);
      std::memcpy(ADest.data() + done, chunk->Bytes.data() + within, take);
      done += take;
    }
    return static_cast<std::int64_t>(done);
  }
  std::int64_t SizeBytes() override { return FSize; }

private:
  // Sixteen chunks of 256 KiB make at most 4 MiB cached per device.
  static constexpr std::size_t kChunk = 256 << 10, kChunks = 16;
  struct TChunk {
    std::int64_t Start = -1;
    std::vector<std::byte> Bytes;
    std::uint64_t Used = 0;
  };
  // The chunk from AStart, read now when no recent one holds it; null when
  // it cannot be read whole (the caller reads directly and meets the error).
  TChunk* ChunkAt(std::int64_t AStart) {
    // Chunks are reused least recently used first, by FClock. A hit stamps the chunk; a miss fills
    // a new slot while fewer than 16 exist, else reuses the chunk with the oldest stamp.
    TChunk* oldest = nullptr;
    for (TChunk& c : FChunks) {
      if (c.Start == AStart) {
        c.Used = ++FClock;
        return &c;
      }
      if (!oldest || c.Used < oldest->Used) oldest = &c;
    }
    if (FChunks.size() < kChunks) oldest = &FChunks.emplace_back();
    // The disk's last chunk is shorter: FSize - AStart bytes.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, FSize - AStart));
    oldest->Bytes.resize(want);
    const std::int64_t got = FRead(AStart, oldest->Bytes);
    if (got != static_cast<std::int64_t>(want)) {
      // A failed fill leaves the slot matching no start, so its partial bytes are never served.
      oldest->Start = -1;
      return nullptr;
    }
    oldest->Start = AStart;
    oldest->Used = ++FClock;
    return oldest;
  }

  std::int64_t FSize;
  TRead FRead;
  std::function<void()> FClose;
  std::mutex FMutex;
  std::vector<TChunk> FChunks;
  std::uint64_t FClock = 0;
};

class TSplitRawDevice final : public RawDevice {
public:
  // The pieces are concatenated in order. Each pair holds a descriptor the device now owns and
  // closes, and the size taken when it was opened, so each piece is read only up to that size.
  explicit TSplitRawDevice(std::vector<std::pair<int, std::int64_t>> APieces) : FPieces(std::move(APieces)) {
    for (const auto& [fd, size] : FPieces) FSize += size;
  }
  ~TSplitRawDevice() override {
    for (const auto& [fd, size] : FPieces) ::close(fd);
  }
  std::int64_t ReadAt(std::int64_t APos, std::span<std::byte> ADest) override {
    if (APos < 0 || APos > FSize) return -1;
    std::int64_t done = 0, start = 0;
    // pread takes its offset as an argument, so concurrent reads share no file position. Pieces
    // wholly before the position are skipped by adding their sizes to start, and the read then
    // continues across piece boundaries.
    for (const auto& [fd, size] : FPieces) {
      const std::int64_t pos = APos + done;
      if (done == static_cast<std::int64_t>(ADest.size())) break;
      if (pos >= start + size) {
        start += size;
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(ADest.size()) - done,
                                                                         start + size - pos));
      const ssize_t got = ::pread(fd, ADest.data() + done, want, pos - start);
      // An error after some bytes returns those bytes; an error before any returns -1.
      if (got < 0) return done > 0 ? done : -1;
      done += got;
      // A piece that yields less than its recorded size ends the read there, so no bytes from the
      // next piece land in the gap.
      if (static_cast<std::size_t>(got) < want) break;
      start += size;
    }
    return done;
  }
  std::int64_t SizeBytes() override { return FSize; }

private:
  std::vector<std::pair<int, std::int64_t>> FPieces;
  std::int64_t FSize = 0;
};

std::unique_ptr<RawDevice> OpenEwf(const std::string& APath, std::string& AProblem) {
  libewf_error_t* error = nullptr;
  char** names = nullptr;
  int count = 0;
  // fail hands the pending library error to ErrorText, which frees it, and returns null for the
  // opener.
  const auto fail = [&](const std::string& AWhat) {
    AProblem = AWhat + ": " + ErrorText(error, libewf_error_backtrace_sprint, libewf_error_free);
    return nullptr;
  };
  if (libewf_glob(APath.c_str(), APath.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1)
    return fail("its segment files cannot be found");
  // libewf_glob expands the first segment's name into the names of the whole set. The last name is
  // copied before the list is freed, for the check and the message below.
  const std::string lastPath = count > 0 ? names[count - 1] : std::string();
  const std::string last = std::filesystem::path(lastPath).filename().string();
  libewf_handle_t* handle = nullptr;
  if (libewf_handle_initialize(&handle, &error) != 1) {
    libewf_glob_free(names, count, nullptr);
    return fail("it cannot be opened");
  }
  const int opened = libewf_handle_open(handle, names, count, LIBEWF_OPEN_READ, &error);
  libewf_glob_free(names, count, nullptr);
  size64_t size = 0;
  if (opened != 1 || libewf_handle_get_media_size(handle, &size, &error) != 1) {
    libewf_handle_free(&handle, nullptr);
    return fail("it cannot be read (a segment file missing or damaged)");
  }
  // A set whose later segment files are missing: said now, naming the
  // last segment file found.
  if (!IsLastEwfSegment(lastPath)) {
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
    AProblem = "the segment file after \"" + last +
               "\" is missing or damaged; put every segment file of the image beside the first";
    return nullptr;
  }
  // The handle is captured by value in both closures. The close closure is mutable because
  // libewf_handle_free takes the pointer's address.
  return std::make_unique<TLibraryDevice>(
      static_cast<std::int64_t>(size),
      [handle](std::int64_t APos, std::span<std::byte> ADest) -> std::int64_t {
        const ssize_t got = libewf_handle_read_random(handle, ADest.data(), ADest.size(), APos, nullptr);
        return got < 0 ? -1 : got;
      },
      [handle]() mutable {
        libewf_handle_close(handle, nullptr);
        libewf_handle_free(&handle, nullptr);
      });
}

std::unique_ptr<RawDevice> OpenVhdi(const std::string& APath, std::string& AProblem, int ADepth);

// Bytes are read most significant first: 00 00 02 00 gives 512.
std::uint32_t BigEndian32(const char* AAt) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(AAt[i]);
  return v;
}
std::uint64_t BigEndian64(const char* AAt) {
  return std::uint64_t{BigEndian32(AAt)} << 32 | BigEndian32(AAt + 4);
}

// A fixed or dynamic VHD, read by us: the library looks up each read's
// sectors one range at a time, twenty times slower than the raw image. A
// fixed VHD is its disk followed by a footer; a dynamic one maps blocks
// through its block table, and a sector its block's bitmap does not mark
// reads as zeros.
class TVhdDevice final : public RawDevice {
public:
  // FBitmapBytes holds one bit per 512-byte sector of a block, rounded up to whole sectors: a 2
  // MiB block has 4096 sectors, so 512 bitmap bytes.
  TVhdDevice(int AFd, std::int64_t ASize, std::uint32_t ABlockSize, std::vector<std::uint32_t> ABlocks)
      : FFd(AFd), FSize(ASize), FBlockSize(ABlockSize), FBlocks(std::move(ABlocks)),
        FBitmapBytes((ABlockSize / 512 / 8 + 511) / 512 * 512) {}
  ~TVhdDevice() override { ::close(FFd); }
  std::int64_t ReadAt(std::int64_t APos, std::span<std::byte> ADest) override {
    if (APos < 0 || APos > FSize) return -1;
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(ADest.size()), FSize - APos));
    // A fixed VHD is read without the lock, since pread takes its own offset and nothing is cached
    // for it.
    if (FBlocks.empty()) return Pread(ADest.data(), n, APos); // fixed: the disk as it is
    // The lock guards the bitmap cache that concurrent reads share.
    std::lock_guard lock(FMutex);
    std::size_t done = 0;
    while (done < n) {
      const std::int64_t pos = APos + static_cast<std::int64_t>(done);
      const auto block = static_cast<std::size_t>(pos / FBlockSize);
      const std::int64_t within = pos % FBlockSize;
      std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - done),
                                                                          FBlockSize - within));
      std::byte* dest = ADest.data() + done;
      // A block past the table, or one whose entry is all ones, has no data in the file and reads
      // as zeros.
      if (block >= FBlocks.size() || FBlocks[block] == 0xFFFFFFFFu) {
        std::memset(dest, 0, take);
      } else {
        // Table entries count 512-byte sectors, and a block's data follows its bitmap.
        const std::int64_t start = std::int64_t{FBlocks[block]} * 512;
        const std::vector<std::uint8_t>* bitmap = Bitmap(block, start);
        // An unreadable bitmap ends the read with the bytes already done, or -1 when none were.
        if (!bitmap) return done > 0 ? static_cast<std::int64_t>(done) : -1;
        const std::int64_t got = Pread(dest, take, start + FBitmapBytes + within);
        // A short data read returns what was done plus the bytes it got.
        if (got < static_cast<std::int64_t>(take)) return static_cast<std::int64_t>(done) + std::max<std::int64_t>(got, 0);
        // Sectors never written read as zeros, whatever the file holds.
        for (std::int64_t s = within / 512; s * 512 < within + static_cast<std::int64_t>(take); ++s)
          if (((*bitmap)[static_cast<std::size_t>(s / 8)] & (0x80 >> (s % 8))) == 0) {
            // Bitmap bits go most significant first: sector s is at byte s/8, mask 0x80 >> s%8.
            // With within 1000 and take 100, sectors 1 and 2 are checked, and an unmarked sector 2
            // zeroes bytes 1024 to 1099, offsets 24 to 99 of dest.
            const std::int64_t from = std::max(s * 512, within), to = std::min((s + 1) * 512, within + static_cast<std::int64_t>(take));
            std::memset(dest + (from - within), 0, static_cast<std::size_t>(to - from));
          }
      }
      done += take;
    }
    return static_cast<std::int64_t>(done);
  }
  std::int64_t SizeBytes() override { return FSize; }

private:
  // Loops until ASize bytes are read, retrying on EINTR; end of file or an error stops early, and
  // the count so far is returned.
  std::int64_t Pread(std::byte* ADest, std::size_t ASize, std::int64_t APos) {
    std::size_t done = 0;
    while (done < ASize) {
      const ssize_t got = ::pread(FFd, ADest + done, ASize - done, APos + static_cast<std::int64_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
  }
  // The bitmap of a block (the last few kept).
  const std::vector<std::uint8_t>* Bitmap(std::size_t ABlock, std::int64_t AStart) {
    // Up to eight bitmaps are kept, and when full the first inserted is erased, however recently
    // used. The returned pointer stays valid only until the next call, which can erase or move
    // entries; ReadAt uses it before calling again.
    for (auto& [block, bits] : FBitmaps)
      if (block == ABlock) return &bits;
    if (FBitmaps.size() >= 8) FBitmaps.erase(FBitmaps.begin());
    std::vector<std::uint8_t> bits(FBitmapBytes);
    // A bitmap that cannot be read whole is not cached, so a later read tries again.
    if (Pread(reinterpret_cast<std::byte*>(bits.data()), bits.size(), AStart) != static_cast<std::int64_t>(bits.size()))
      return nullptr;
    FBitmaps.emplace_back(ABlock, std::move(bits));
    return &FBitmaps.back().second;
  }

  int FFd;
  std::int64_t FSize;
  std::int64_t FBlockSize;
  std::vector<std::uint32_t> FBlocks; // sector of each block's bitmap; empty for a fixed VHD
  std::int64_t FBitmapBytes;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> FBitmaps;
  std::mutex FMutex;
};

// A fixed or dynamic VHD read by TVhdDevice; nullptr for a differencing
// one (AProblem empty: the library reads it) or a damaged one (AProblem
// says what is wrong).
} // namespace

std::unique_ptr<RawDevice> OpenFixedOrDynamicVhd(const std::string& APath, std::string& AProblem) {
  std::int64_t fileSize = -1;
  // The footer is the file's last 512 bytes; fileSize is set only when the path is a regular file.
  const std::vector<char> footer = BytesAt(APath, -512, 512, &fileSize);
  if (footer.size() < 512 || std::memcmp(footer.data(), "conectix", 8) != 0) {
    AProblem = "its footer is missing (the file is cut short)";
    return nullptr;
  }
  // The disk size is at 0x30 and the disk type at 0x3C, both big-endian.
  const auto size = BigEndian64(footer.data() + 0x30);
  const std::uint32_t type = BigEndian32(footer.data() + 0x3C);
  // Type 4 returns null with AProblem left empty, which OpenDiskImage takes as a differencing disk
  // to hand to libvhdi.
  if (type == 4) return nullptr;
  // A size at or above 2^62 is refused, which keeps size + 512 and the conversion to int64 in
  // range.
  if (size == 0 || size >= (1ull << 62)) {
    AProblem = "its footer gives a disk size of " + std::to_string(size) + " bytes";
    return nullptr;
  }
  std::vector<std::uint32_t> blocks;
  std::uint32_t blockSize = 0;
  if (type == 2) {
    // A fixed disk's file must hold the disk and the footer after it.
    if (static_cast<std::uint64_t>(fileSize) < size + 512) {
      AProblem = "it holds fewer bytes than its disk of " + std::to_string(size) + " bytes";
      return nullptr;
    }
  } else if (type == 3) {
    // The dynamic header's offset comes from the footer at 0x10, and the header is read only when
    // it starts inside the file.
    const std::uint64_t headerAt = BigEndian64(footer.data() + 0x10);
    const std::vector<char> header =
        headerAt < static_cast<std::uint64_t>(fileSize) ? BytesAt(APath, static_cast<std::int64_t>(headerAt), 1024, nullptr)
                                                        : std::vector<char>{};
    if (header.size() < 1024 || std::memcmp(header.data(), "cxsparse", 8) != 0) {
      AProblem = "its dynamic disk header is missing or damaged";
      return nullptr;
    }
    const std::uint64_t tableAt = BigEndian64(header.data() + 0x10);
    const std::uint32_t entries = BigEndian32(header.data() + 0x1C);
    blockSize = BigEndian32(header.data() + 0x20);
    // The block size must be a power of two from 512 bytes to 256 MiB, the entries must cover the
    // disk, and the table must lie inside the file. With 2 MiB blocks, a 10 GiB disk needs at
    // least 5120 entries.
    if (blockSize < 512 || blockSize > (256u << 20) || (blockSize & (blockSize - 1)) != 0 ||
        std::uint64_t{entries} * blockSize < size || tableAt >= static_cast<std::uint64_t>(fileSize) ||
        std::uint64_t{entries} * 4 > static_cast<std::uint64_t>(fileSize) - tableAt) {
      AProblem = "its block table does not fit its disk or the file";
      return nullptr;
    }
    const std::vector<char> table = BytesAt(APath, static_cast<std::int64_t>(tableAt), std::size_t{entries} * 4, nullptr);
    if (table.size() < std::size_t{entries} * 4) {
      AProblem = "its block table cannot be read";
      return nullptr;
    }
    blocks.resize(entries);
    // Entries are big-endian sector numbers; TVhdDevice treats 0xFFFFFFFF as a block with no data.
    for (std::uint32_t i = 0; i < entries; ++i) blocks[i] = BigEndian32(table.data() + std::size_t{i} * 4);
  } else {
    AProblem = "its disk type " + std::to_string(type) + " is none of fixed, dynamic or differencing";
    return nullptr;
  }
  // The descriptor passes to TVhdDevice, which closes it. For a fixed disk blockSize stays 0 and
  // blocks stays empty, which ReadAt takes as the fixed layout.
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    AProblem = std::string("it cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<TVhdDevice>(fd, static_cast<std::int64_t>(size), blockSize, std::move(blocks));
}

namespace {

// The file name a differencing VHD records for its parent: the last part of
// the parent's path where the child was made (often a Windows path); empty
// when it records none.
std::string ParentLeafName(libvhdi_file_t* AFile) {
  size_t size = 0;
  // A size below 2 holds no character beyond the terminator, and a size above 65536 is refused
  // before allocating.
  if (libvhdi_file_get_utf8_parent_filename_size(AFile, &size, nullptr) != 1 || size < 2 || size > 65536) return {};
  std::vector<std::uint8_t> name(size);
  if (libvhdi_file_get_utf8_parent_filename(AFile, name.data(), size, nullptr) != 1) return {};
  const std::string parent(reinterpret_cast<const char*>(name.data()));
  // Either separator ends the directory part, since the recorded path may use backslashes.
  const auto slash = parent.find_last_of("\\/");
  return slash == std::string::npos ? parent : parent.substr(slash + 1);
}

// Closes the files OpenVhdFile opened, the last first.
void CloseVhdFiles(std::vector<libvhdi_file_t*>& AFiles) {
  for (auto it = AFiles.rbegin(); it != AFiles.rend(); ++it) {
    libvhdi_file_close(*it, nullptr);
    libvhdi_file_free(&*it, nullptr);
  }
  // Clearing the list makes a second call do nothing.
  AFiles.clear();
}

// A VHD file, with its parents when it is a differencing disk: each parent
// is looked for beside its child by the file name the child records.
libvhdi_file_t* OpenVhdFile(const std::string& APath, std::string& AProblem, int ADepth,
                            std::vector<libvhdi_file_t*>& AOpened) {
  libvhdi_error_t* error = nullptr;
  libvhdi_file_t* file = nullptr;
  // A file that fails to open is freed here and never added to AOpened. Every file that opens is
  // added at once, so the caller's CloseVhdFiles releases the whole chain even when a parent fails
  // later.
  if (libvhdi_file_initialize(&file, &error) != 1 ||
      libvhdi_file_open(file, APath.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
    // Below the first level the message names the parent that failed, so the user sees which file
    // of the chain it was.
    AProblem = (ADepth > 0 ? "its parent \"" + std::filesystem::path(APath).filename().string() + "\" cannot be read: "
                           : std::string()) +
               ErrorText(error, libvhdi_error_backtrace_sprint, libvhdi_error_free);
    if (file) libvhdi_file_free(&file, nullptr);
    return nullptr;
  }
  AOpened.push_back(file);
  std::uint32_t type = 0;
  if (libvhdi_file_get_disk_type(file, &type, nullptr) == 1 && type == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
    // The parent is looked for beside the child.
    const std::string leaf = ParentLeafName(file);
    const std::string beside = (std::filesystem::path(APath).parent_path() / leaf).string();
    // Past 16 parents the recursion stops, with the same message as a missing name.
    if (leaf.empty() || ADepth >= 16) {
      AProblem = "it is a differencing disk whose parent is not named";
      return nullptr;
    }
    struct stat st {};
    if (::stat(beside.c_str(), &st) != 0) {
      AProblem = "it is a differencing disk, and its parent \"" + leaf + "\" is not beside it in " +
                 std::filesystem::path(APath).parent_path().string() + ": put the parent there";
      return nullptr;
    }
    // The parent is opened the same way, so its own parents follow it in AOpened, and is then
    // linked to the child.
    libvhdi_file_t* up = OpenVhdFile(beside, AProblem, ADepth + 1, AOpened);
    if (!up) return nullptr;
    if (libvhdi_file_set_parent_file(file, up, &error) != 1) {
      AProblem = "its parent \"" + leaf + "\" does not belong to it: " +
                 ErrorText(error, libvhdi_error_backtrace_sprint, libvhdi_error_free);
      return nullptr;
    }
  }
  return file;
}

std::unique_ptr<RawDevice> OpenVhdi(const std::string& APath, std::string& AProblem, int) {
  // The list of open files is shared with the close closure, so the whole chain stays open while
  // the device reads through it and is closed with the device. On failure it is closed here.
  auto opened = std::make_shared<std::vector<libvhdi_file_t*>>();
  const auto closeAll = [opened] { CloseVhdFiles(*opened); };
  libvhdi_file_t* file = OpenVhdFile(APath, AProblem, 0, *opened);
  size64_t size = 0;
  if (!file || libvhdi_file_get_media_size(file, &size, nullptr) != 1) {
    // A chain that opened but gives no size still needs a problem text; any text OpenVhdFile set
    // is kept.
    if (file && AProblem.empty()) AProblem = "its size cannot be read";
    closeAll();
    return nullptr;
  }
  return std::make_unique<TLibraryDevice>(
      static_cast<std::int64_t>(size),
      [file](std::int64_t APos, std::span<std::byte> ADest) -> std::int64_t {
        const ssize_t got = libvhdi_file_read_buffer_at_offset(file, ADest.data(), ADest.size(), APos, nullptr);
        return got < 0 ? -1 : got;
      },
      closeAll);
}

std::unique_ptr<RawDevice> OpenVmdk(const std::string& APath, std::string& AProblem) {
  libvmdk_error_t* error = nullptr;
  libvmdk_handle_t* handle = nullptr;
  size64_t size = 0;
  // The descriptor is opened first, then its extent files, and the error of whichever step failed
  // is what the message reports.
  if (libvmdk_handle_initialize(&handle, &error) != 1 ||
      libvmdk_handle_open(handle, APath.c_str(), LIBVMDK_OPEN_READ, &error) != 1 ||
      libvmdk_handle_open_extent_data_files(handle, &error) != 1 ||
      libvmdk_handle_get_media_size(handle, &size, &error) != 1) {
    AProblem = "it cannot be read (an extent file missing or damaged): " +
               ErrorText(error, libvmdk_error_backtrace_sprint, libvmdk_error_free);
    if (handle) libvmdk_handle_free(&handle, nullptr);
    return nullptr;
  }
  return std::make_unique<TLibraryDevice>(
      static_cast<std::int64_t>(size),
      [handle](std::int64_t APos, std::span<std::byte> ADest) -> std::int64_t {
        const ssize_t got = libvmdk_handle_read_buffer_at_offset(handle, ADest.data(), ADest.size(), APos, nullptr);
        return got < 0 ? -1 : got;
      },
      [handle]() mutable {
        libvmdk_handle_close(handle, nullptr);
        libvmdk_handle_free(&handle, nullptr);
      });
}

std::unique_ptr<RawDevice> OpenQcow(const std::string& APath, std::string& AProblem) {
  libqcow_error_t* error = nullptr;
  libqcow_file_t* file = nullptr;
  size64_t size = 0;
  if (libqcow_file_initialize(&file, &error) != 1 ||
      libqcow_file_open(file, APath.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
    AProblem = "it cannot be read: " + ErrorText(error, libqcow_error_backtrace_sprint, libqcow_error_free);
    if (file) libqcow_file_free(&file, nullptr);
    return nullptr;
  }
  std::uint32_t method = 0;
  // An encrypted image is refused before its size is read; if the method cannot be queried, the
  // check is passed over.
  if (libqcow_file_get_encryption_method(file, &method, nullptr) == 1 && method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
    AProblem = "it is encrypted, and Velmoran reads only images that are not; decrypt it first (qemu-img convert)";
    libqcow_file_close(file, nullptr);
    libqcow_file_free(&file, nullptr);
    return nullptr;
  }
  if (libqcow_file_get_media_size(file, &size, &error) != 1) {
    AProblem = "its size cannot be read: " + ErrorText(error, libqcow_error_backtrace_sprint, libqcow_error_free);
    libqcow_file_close(file, nullptr);
    libqcow_file_free(&file, nullptr);
    return nullptr;
  }
  return std::make_unique<TLibraryDevice>(
      static_cast<std::int64_t>(size),
      [file](std::int64_t APos, std::span<std::byte> ADest) -> std::int64_t {
        const ssize_t got = libqcow_file_read_buffer_at_offset(file, ADest.data(), ADest.size(), APos, nullptr);
        return got < 0 ? -1 : got;
      },
      [file]() mutable {
        libqcow_file_close(file, nullptr);
        libqcow_file_free(&file, nullptr);
      });
}

std::unique_ptr<RawDevice> OpenSplitRaw(const std::string& APath, std::string& AProblem) {
  std::vector<std::pair<int, std::int64_t>> pieces;
  for (const std::string& piece : SplitPieces(APath)) {
    // Each piece is opened and measured once; a failure closes every descriptor opened so far,
    // this one included.
    const int fd = ::open(piece.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      for (const auto& [f, s] : pieces) ::close(f);
      AProblem = "its piece \"" + std::filesystem::path(piece).filename().string() + "\" cannot be read";
      return nullptr;
    }
    pieces.emplace_back(fd, st.st_size);
  }
  // No pieces means SplitPieces found fewer than two files.
  if (pieces.empty()) {
    AProblem = "its pieces cannot be found";
    return nullptr;
  }
  return std::make_unique<TSplitRawDevice>(std::move(pieces));
}

} // namespace

// Whether an EWF segment file is the last of its set: its chain of sections
// ends with "done" (a segment with more after it ends with "next"). libewf
// reads the chunks of missing segments as zeros, so a set without its last
// segment would read as a disk with zeros where its data were.
bool IsLastEwfSegment(const std::string& APath) {
  // Only the size is fetched here, by a zero-byte read. A file that is not regular keeps size -1,
  // so the loop never runs and the answer is no.
  std::int64_t size = -1;
  BytesAt(APath, 0, 0, &size);
  std::int64_t at = 13; // after the signature, a byte, the segment number and a word
  // Each 24-byte section header is read in turn, and the walk stops after a million sections at
  // most.
  for (int sections = 0; sections < 1000000 && at + 24 <= size; ++sections) {
    const std::vector<char> header = BytesAt(APath, at, 24, nullptr);
    if (header.size() < 24) return false;
    // The section type is the first 16 bytes, up to their first zero byte.
    const std::string type(header.data(), strnlen(header.data(), 16));
    if (type == "done") return true;
    if (type == "next") return false;
    std::uint64_t next = 0;
    std::memcpy(&next, header.data() + 16, 8);
    // The next offset must move strictly forward and stay inside the file, so the walk cannot
    // repeat a section or leave the file.
    if (next <= static_cast<std::uint64_t>(at) || next >= static_cast<std::uint64_t>(size)) return false;
    at = static_cast<std::int64_t>(next);
  }
  return false;
}

TImageFormat DetectImageFormat(const std::string& APath) {
  std::int64_t size = -1;
  // Only the first 512 bytes are examined, and signatures are checked in a fixed order. A match at
  // the file's start wins over the footer and split-name tests.
  const std::vector<char> head = BytesAt(APath, 0, 512, &size);
  if (size < 0) return TImageFormat::Plain; // not a regular file
  if (StartsWith(head, "EVF\x09\x0d\x0a\xff\x00") || StartsWith(head, "LVF\x09\x0d\x0a\xff\x00"))
    return TImageFormat::Ewf;
  if (StartsWith(head, "EVF2\x0d\x0a\x81\x00") || StartsWith(head, "LEF2\x0d\x0a\x81\x00")) return TImageFormat::Ewf2;
  if (StartsWith(head, "vhdxfile")) return TImageFormat::Vhdx;
  if (StartsWith(head, "KDMV") || StartsWith(head, "COWD") || StartsWith(head, "# Disk DescriptorFile"))
    return TImageFormat::Vmdk;
  if (StartsWith(head, "QFI\xfb")) return TImageFormat::Qcow;
  // A dynamic VHD starts with a copy of its footer; every VHD ends with it.
  if (StartsWith(head, "conectix") || StartsWith(BytesAt(APath, -512, 8, nullptr), "conectix"))
    return TImageFormat::Vhd;
  // Split naming is tried last, only when no signature matched; anything else is a plain raw
  // image.
  if (!SplitPieces(APath).empty()) return TImageFormat::SplitRaw;
  return TImageFormat::Plain;
}

std::vector<std::string> ImageFiles(const std::string& APath) {
  // Lists the files an image needs besides APath itself, which is removed at the end; single-file
  // formats give an empty list. Errors give a shorter or empty list, never a problem text.
  std::vector<std::string> files;
  const std::filesystem::path path(APath);
  switch (DetectImageFormat(APath)) {
  case TImageFormat::Ewf: {
    libewf_error_t* error = nullptr;
    char** names = nullptr;
    int count = 0;
    // This is the same glob as in OpenEwf, so the list holds the first segment too until the erase
    // below.
    if (libewf_glob(APath.c_str(), APath.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) == 1) {
      for (int i = 0; i < count; ++i) files.emplace_back(names[i]);
      libewf_glob_free(names, count, nullptr);
    } else if (error) {
      libewf_error_free(&error);
    }
    break;
  }
  case TImageFormat::SplitRaw: files = SplitPieces(APath); break;
  case TImageFormat::Vhd:
  case TImageFormat::Vhdx: {
    std::vector<libvhdi_file_t*> opened;
    std::string problem;
    // Failure is ignored here: the files opened before it still name their parents.
    OpenVhdFile(APath, problem, 0, opened);
    // The parents, as OpenVhdFile found them: beside their children.
    for (std::size_t i = 1; i < opened.size(); ++i)
      files.push_back((path.parent_path() / ParentLeafName(opened[i - 1])).string());
    CloseVhdFiles(opened);
    break;
  }
  case TImageFormat::Vmdk: {
    // Extent files are named after the descriptor: disk-flat.vmdk,
    // disk-s001.vmdk, ...
    std::error_code error;
    const std::string stem = path.stem().string() + "-";
    // Every .vmdk in the descriptor's directory whose name begins with the stem and a hyphen
    // counts. The error_code form leaves the list empty when the directory cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path().empty() ? "." : path.parent_path(), error))
      if (const std::string name = entry.path().filename().string();
          name.rfind(stem, 0) == 0 && entry.path().extension() == ".vmdk")
        files.push_back(entry.path().string());
    break;
  }
  default: break;
  }
  std::erase(files, APath);
  return files;
}

std::string ImageFormatName(TImageFormat AFormat) {
  switch (AFormat) {
  case TImageFormat::Ewf: return "EWF (E01)";
  case TImageFormat::Ewf2: return "EWF2 (Ex01)";
  case TImageFormat::Vhd: return "VHD";
  case TImageFormat::Vhdx: return "VHDX";
  case TImageFormat::Vmdk: return "VMDK";
  case TImageFormat::Qcow: return "QCOW";
  case TImageFormat::SplitRaw: return "split raw";
  // Plain falls out of the switch and reads as raw.
  case TImageFormat::Plain: break;
  }
  return "raw";
}

std::unique_ptr<RawDevice> OpenDiskImage(const std::string& APath, TImageFormat AFormat, std::string& AProblem) {
  // AProblem is cleared first, because the VHD case tells a differencing disk from a failure by
  // AProblem staying empty.
  AProblem.clear();
  std::unique_ptr<RawDevice> device;
  switch (AFormat) {
  case TImageFormat::Ewf: device = OpenEwf(APath, AProblem); break;
  case TImageFormat::Ewf2:
    AProblem = "the EWF2 format (Ex01) is not one this system's libewf reads; convert the image to E01 or raw with "
               "the tool that made it";
    break;
  case TImageFormat::Vhd:
    device = OpenFixedOrDynamicVhd(APath, AProblem);
    if (!device && AProblem.empty()) device = OpenVhdi(APath, AProblem, 0); // a differencing disk
    break;
  case TImageFormat::Vhdx: device = OpenVhdi(APath, AProblem, 0); break;
  case TImageFormat::Vmdk: device = OpenVmdk(APath, AProblem); break;
  case TImageFormat::Qcow: device = OpenQcow(APath, AProblem); break;
  case TImageFormat::SplitRaw: device = OpenSplitRaw(APath, AProblem); break;
  case TImageFormat::Plain: AProblem = "it is not a disk image of a known format"; break;
  }
  if (!device) {
    const std::string name = ImageFormatName(AFormat);
    // "An" goes before names spelled from one of these capitals, as in "an EWF (E01)" but "a VHD".
    // Lowercase names such as "raw" and "split raw" take "a".
    const bool an = std::string_view("AEFHILMNORSX").find(name[0]) != std::string_view::npos;
    // The opener's reason becomes the end of one sentence, such as: "disk.vhd" is a VHD disk image
    // that cannot be read: its footer is missing (the file is cut short).
    AProblem = "\"" + std::filesystem::path(APath).filename().string() + "\" is " + (an ? "an " : "a ") + name +
               " disk image that cannot be read: " + AProblem + ".";
  }
  return device;
}

} // namespace velmoran::platform
