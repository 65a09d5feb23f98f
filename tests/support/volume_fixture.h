// A synthetic volume opened for a test, released at the end of it.
#pragma once

#include <memory>

#include "ntfs/volume.h"
#include "support/volume_builder.h"

namespace velmoran::test {

class OpenedVolume {
public:
  explicit OpenedVolume(const VolumeBuilder& builder)
      : volume_(NTFSVolumeInitFromStream(builder.Stream())), ref_(std::make_unique<TNTFSVolumeRef>(volume_)) {}
  PNTFSVolume Get() const { return volume_; }
  PNTFSVolume operator->() const { return volume_; }
  // Gives up the test's reference early (the volume is freed if unused).
  void Release() { ref_.reset(); }

private:
  PNTFSVolume volume_;
  std::unique_ptr<TNTFSVolumeRef> ref_;
};

} // namespace velmoran::test
