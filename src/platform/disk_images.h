// Disk images in container formats, read as the disk they hold: EWF (E01
// and its family), VHD (differencing disks with their parents), VHDX,
// VMDK, QCOW, and raw images split into numbered pieces. The format is
// told by the file's content (a split image by its numbered name and the
// pieces beside it); the readers only ever open files for reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/raw_device.h"

namespace velmoran::platform {

enum class TImageFormat { Plain, Ewf, Ewf2, Vhd, Vhdx, Vmdk, Qcow, SplitRaw };

// What APath holds, from its first and last bytes (and, for a split raw
// image, its name and its siblings).
TImageFormat DetectImageFormat(const std::string& APath);
// The format's name for the user ("VHDX", "E01 (EWF)", ...).
std::string ImageFormatName(TImageFormat AFormat);

// Whether an EWF segment file ends its set (its sections end with "done",
// not "next").
bool IsLastEwfSegment(const std::string& APath);

// A fixed or dynamic VHD read without the library; nullptr for a
// differencing one (AProblem empty) or a damaged one (AProblem says why).
std::unique_ptr<RawDevice> OpenFixedOrDynamicVhd(const std::string& APath, std::string& AProblem);

// The other files a disk image is read from: its further segment files
// (EWF), pieces (split raw), parents (VHD differencing disks) and extent
// files (VMDK); empty for a plain image.
std::vector<std::string> ImageFiles(const std::string& APath);

// The disk inside the image, for reading; nullptr with AProblem saying
// what is wrong (naming the format) when it cannot be read.
std::unique_ptr<RawDevice> OpenDiskImage(const std::string& APath, TImageFormat AFormat, std::string& AProblem);

} // namespace velmoran::platform
