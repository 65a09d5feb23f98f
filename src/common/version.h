// The "FileVersion" of the programs. Each program carries it as a small
// record in its executable, so that another program can read it from the
// file without running it (the launcher compares it with the newest one).
#pragma once

#include <string>

#ifndef VELMORAN_FILE_VERSION
#error "VELMORAN_FILE_VERSION comes from the build"
#endif

// Placed once in each program's main source file.
#define VELMORAN_VERSION_RECORD()                                                                          \
  extern "C" __attribute__((used, section(".velmoran.version"))) const char velmoran_file_version_record[] = \
      "VELMORAN-FILEVERSION=" VELMORAN_FILE_VERSION

namespace velmoran {

// The FileVersion that a program file carries; empty for a file without
// one (and, after a silent log line, for a file that cannot be read).
std::string GetFileVersionString(const std::string& AFileName);
// The running program's own FileVersion.
std::string GetSelfApplicationVersion();

} // namespace velmoran
