/*
 * Loads the NTFS fixture manifests once and hashes files and buffers with SHA-256 through
 * OpenSSL's EVP interface. Each ".manifest" in VELMORAN_FIXTURE_DIR is paired with the ".img" of
 * the same stem beside it. load turns the manifest's "# geometry" line into a key-to-number map
 * and each other non-comment line into a ManifestEntry. AllFixtures keeps the sorted list in a
 * function-local static, and FixtureNamed searches that list.
 */
#include "support/fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace velmoran::test {
namespace {

// Inner empty fields are kept, but a trailing separator gives no empty last part: "a,,b" yields
// "a", "", "b", while "a," yields only "a".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

Fixture load(const std::filesystem::path& manifest) {
  Fixture f;
  f.name = manifest.stem().string();
  f.imagePath = (manifest.parent_path() / (f.name + ".img")).string();
  std::ifstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    // The text after the 11-character prefix holds space-separated key=value pairs. For example,
    // "# geometry k=4096" sets geometry["k"] to 4096.
    if (line.rfind("# geometry ", 0) == 0) {
      for (const auto& kv : split(line.substr(11), ' ')) {
        const auto eq = kv.find('=');
        f.geometry[kv.substr(0, eq)] = std::stoll(kv.substr(eq + 1));
      }
      continue;
    }
    // This check has to come after the geometry test, because the geometry line also starts with
    // '#'.
    if (line.empty() || line[0] == '#') continue;
    const auto cols = split(line, '\t');
    // The tenth column, the count of changed clusters, is optional.
    if (cols.size() != 9 && cols.size() != 10) throw std::runtime_error("bad manifest line: " + line);
    ManifestEntry e;
    e.state = cols[0];
    e.record = std::stoll(cols[1]);
    e.size = std::stoll(cols[2]);
    e.sha256 = cols[3];
    if (cols[4] != "-") e.flags = split(cols[4], ',');
    e.clusters = std::stoll(cols[5]);
    // "-" stands for -1, the value a live file has here.
    e.reused = cols[6] == "-" ? -1 : std::stoll(cols[6]);
    if (cols[7] != "-")
      for (const auto& r : split(cols[7], ',')) e.takenBy.push_back(std::stoll(r));
    e.path = cols[8];
    // Both a missing tenth column and "-" give -1, meaning the count is not known.
    e.changed = cols.size() < 10 || cols[9] == "-" ? -1 : std::stoll(cols[9]);
    f.entries.push_back(std::move(e));
  }
  return f;
}

// Each byte becomes two lowercase hex digits padded with zero, so 0x0a becomes "0a".
std::string hex(const unsigned char* digest, unsigned len) {
  std::ostringstream out;
  for (unsigned i = 0; i < len; ++i) out << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  return out.str();
}

} // namespace

// The process id keeps parallel test processes apart, but two calls with the same stem in one
// process get the same path.
std::string UniqueTempPath(const std::string& stem) {
  return (std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()))).string();
}

bool ManifestEntry::Has(const std::string& flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

const std::vector<Fixture>& AllFixtures() {
  // If this initializer throws, the static stays uninitialized and the next call tries again.
  static const std::vector<Fixture> fixtures = [] {
    std::vector<Fixture> all;
    for (const auto& e : std::filesystem::directory_iterator(VELMORAN_FIXTURE_DIR))
      if (e.path().extension() == ".manifest") all.push_back(load(e.path()));
    std::sort(all.begin(), all.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
    // An empty or wrong fixture directory fails here, not later as an empty test loop.
    if (all.empty()) throw std::runtime_error("no fixtures in " VELMORAN_FIXTURE_DIR);
    return all;
  }();
  return fixtures;
}

const Fixture& FixtureNamed(const std::string& name) {
  for (const auto& f : AllFixtures())
    if (f.name == name) return f;
  throw std::runtime_error("no fixture " + name);
}

std::string Sha256OfBytes(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

std::vector<std::byte> BytesOfFile(const std::string& path) {
  // Opening at the end (ate) lets tellg give the file size before reading from offset 0.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::byte> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string Sha256OfFile(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<char> buf(1 << 20);
  // The last short read sets failbit, but gcount still gives the bytes read, so the tail is hashed
  // before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex(digest, len);
}

} // namespace velmoran::test
