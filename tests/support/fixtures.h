// The NTFS fixture images and their manifests, as the tests see them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmoran::test {

struct ManifestEntry {
  std::string state; // "live" or "deleted"
  std::int64_t record = 0;
  std::int64_t size = 0;
  std::string sha256;
  std::vector<std::string> flags;
  std::int64_t clusters = 0;
  std::int64_t reused = -1; // -1 for live files
  std::vector<std::int64_t> takenBy; // records of live files holding some of its clusters
  std::string path;
  std::int64_t changed = -1; // clusters whose bytes changed; -1 when not known

  bool Has(const std::string& flag) const;
  bool IsDir() const { return Has("dir"); }
  bool IsDeleted() const { return state == "deleted"; }
};

struct Fixture {
  std::string name;      // "ntfs-c4096"
  std::string imagePath; // decompressed copy in the build tree
  std::map<std::string, std::int64_t> geometry;
  std::vector<ManifestEntry> entries;
};

// Every fixture of the build tree, in name order.
const std::vector<Fixture>& AllFixtures();
const Fixture& FixtureNamed(const std::string& name);

// A path in the temporary folder that no other test process uses.
std::string UniqueTempPath(const std::string& stem);

std::string Sha256OfFile(const std::string& path);
// The whole file, for tests that damage a copy of an image in memory.
std::vector<std::byte> BytesOfFile(const std::string& path);
std::string Sha256OfBytes(const void* data, std::size_t size);

} // namespace velmoran::test
