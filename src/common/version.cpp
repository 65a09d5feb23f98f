/*
 * Finds the version record that a program carries in its executable by scanning the file in 1 MiB
 * blocks for the marker text. It returns the digits and dots that follow the marker.
 * GetSelfApplicationVersion applies this to the running program through /proc/self/exe.
 */
#include "common/version.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/error_message.h"

namespace velmoran {

std::string GetFileVersionString(const std::string& AFileName) {
  try {
    std::ifstream in(AFileName, std::ios::binary);
    if (!in) return {};
    // The marker is put together here so that this code itself does not
    // carry it in one piece.
    const std::string marker = std::string("VELMORAN-") + "FILEVERSION=";
    constexpr std::size_t kBlock = 1 << 20;
    constexpr std::size_t kLimit = 512u << 20; // no program is larger
    // The buffer has room for a full block plus the up to 63 bytes carried over from the previous
    // one.
    std::vector<char> buf(kBlock + 64);
    std::size_t carried = 0, readTotal = 0;
    while (in && readTotal < kLimit) {
      in.read(buf.data() + carried, static_cast<std::streamsize>(kBlock));
      const std::size_t got = static_cast<std::size_t>(in.gcount());
      readTotal += got;
      const std::size_t size = carried + got;
      const auto end = buf.begin() + static_cast<std::ptrdiff_t>(size);
      const auto hit = std::search(buf.begin(), end, marker.begin(), marker.end());
      if (hit != end) {
        std::string version;
        // Reads up to 32 characters, stopping at the terminating NUL or at the end of what is in
        // the buffer. A hit followed by anything but digits and dots is passed over, and the scan
        // goes on.
        for (auto p = hit + static_cast<std::ptrdiff_t>(marker.size()); p != end && *p != '\0' && version.size() < 32; ++p)
          version += *p;
        const bool wellFormed = !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
          return (c >= '0' && c <= '9') || c == '.';
        });
        if (wellFormed) return version;
      }
      // Keep the tail: a marker may straddle two blocks.
      carried = std::min<std::size_t>(size, 63);
      std::copy(end - static_cast<std::ptrdiff_t>(carried), end, buf.begin());
      if (got == 0) break;
    }
    return {};
  } catch (...) {
    ReportError(edsSilent, AID_Common_Forms, 1, "[GetSelfApplicationVersion] Can't get application version");
    return {};
  }
}

std::string GetSelfApplicationVersion() { return GetFileVersionString("/proc/self/exe"); }

} // namespace velmoran
