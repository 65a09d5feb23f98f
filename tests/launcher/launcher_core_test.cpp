/*
 * Tests the launcher's standalone helpers. These are version comparison, checks on file names,
 * https addresses and hosts, premultiplied BGRA bitmaps, and the choice of data folder and log
 * name from the command line. Also tested are Ed25519 signature checks against key pairs made with
 * OpenSSL for each test, and refusal of data that is not a settings archive.
 */
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "launcher/launcher_core.h"

namespace velmoran::launcher {
namespace {

// The result is 1 when the remote version is newer, -1 when it is older and 0 when they match. The
// cases show that parts compare as numbers (10.0 is newer than 9.99), that missing or non-numeric
// parts count as 0, that blanks are trimmed, and that parts after the fourth are ignored.
TEST(LauncherCore, CompareVersions) {
  struct Case {
    const char* local;
    const char* remote;
    int expected;
  } cases[] = {
      {"2.5.0.0", "2.5.0.1", 1},  {"2.5.0.0", "2.5", 0},       {"2.5.0.0", "2.6", 1},
      {"2.5.0.0", "2.4.9.9", -1}, {"2.5.0.0", "2.5.x", 0},     {"2.5.0.0", "2.5.x.1", 1},
      {"", "2.0", 1},             {"  ", "", 1},               {"2.5.0.0", "", -1},
      {"2.5.0.0", " 2.5.0.0 ", 0}, {"2.5.0.0.9", "2.5.0.0.1", 0}, {"10.0", "9.99", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.local, c.remote), c.expected) << c.local << " / " << c.remote;
}

TEST(LauncherCore, NamesAndAddresses) {
  // Gives the text after the last '/' or ':', the whole text when there is neither, and an empty
  // text after a trailing slash, so a bare host with a port yields the port.
  EXPECT_EQ(ExtractURLFileName("https://example.com/download/setup-2.6.run"), "setup-2.6.run");
  EXPECT_EQ(ExtractURLFileName("setup.run"), "setup.run");
  EXPECT_EQ(ExtractURLFileName("https://example.com/"), "");
  EXPECT_EQ(ExtractURLFileName("https://example.com:8443"), "8443");
  struct Case {
    const char* name;
    bool plain;
  } names[] = {{"setup.run", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"...", true}};
  // "." and ".." are refused while "..." is accepted, so only those two exact names count as
  // folder references.
  for (const auto& c : names) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
  EXPECT_TRUE(IsHttpsAddress("https://example.com/setup.run"));
  EXPECT_TRUE(IsHttpsAddress("HTTPS://example.com/x"));
  for (const char* refused : {"http://example.com/setup.run", "", "https://", "https:///x", "file:///tmp/x", "ftp://a/b"})
    EXPECT_FALSE(IsHttpsAddress(refused)) << refused;
  for (const char* host : {"updates.example.com", "127.0.0.1:8443", "localhost"}) EXPECT_TRUE(IsPlainHost(host)) << host;
  // A host may carry a numeric port. Empty text, a slash, a user part, a trailing colon, a port
  // with letters, a leading dash and a space are all refused.
  for (const char* host : {"", "a/b", "user@host", "host:", "host:99999x", "-x", "a b"}) EXPECT_FALSE(IsPlainHost(host)) << host;
}

TEST(LauncherCore, PremultipliedPixelsAreTruncated) {
  // RGBA in, BGRA out.
  const std::vector<std::uint8_t> rgba{10, 20, 30, 0, 10, 20, 30, 255, 200, 100, 51, 128};
  const auto out = MakePremultipliedBitmap(rgba.data(), 3, 1, rgba.size());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 0, 30, 20, 10, 255, 25, 50, 100, 128}));
}

// Only the exact switch "-service" takes effect. With it, the folder becomes "logs" beside the
// folder of the first -filename value, and the log becomes service.log. A relative file, or a
// -filename with no value, leaves the relative "logs".
TEST(LauncherCore, CommandLineSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    std::string log;
  } cases[] = {
      {{"launcher", "-service", "-filename", "/jobs/task.dat"}, "/jobs/logs", "service.log"},
      {{"launcher", "-service", "-filename"}, "logs", "service.log"},   // -filename last: ignored
      {{"launcher", "-Service", "-filename", "/jobs/task.dat"}, "/data", "Err.log"},
      {{"launcher", "-filename", "/jobs/task.dat"}, "/data", "Err.log"}, // no -service: nothing changes
      {{"launcher", "-filename", "task.dat", "-service"}, "logs", "service.log"},
      {{"launcher", "-service", "-filename", "/a/x", "-filename", "/b/y"}, "/a/logs", "service.log"},
  };
  for (auto& c : cases) {
    TCommandLine line(c.args);
    const TDataPlace place = ChooseDataPlace(line, "/data");
    // The argument count tells the cases apart in a failure message.
    EXPECT_EQ(place.Folder, c.folder) << c.args.size();
    EXPECT_EQ(place.LogFileName, c.log);
  }
}

// Base64 as the signing script writes it.
std::string Base64(const unsigned char* AData, std::size_t ASize) {
  // The size covers four characters for every three bytes plus the terminating NUL that
  // EVP_EncodeBlock writes. The resize to its returned length drops that NUL, so a 32-byte key
  // gives 44 characters.
  std::string out(4 * ((ASize + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), AData, static_cast<int>(ASize))));
  return out;
}

// Each instance makes a new Ed25519 key pair, and the unique_ptr frees it with EVP_PKEY_free.
struct TKey {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
  TKey() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key.reset(k);
  }
  std::string Public() const {
    // An Ed25519 public key is 32 raw bytes.
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &size);
    return Base64(raw, size);
  }
  std::string Sign(const std::string& AData) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest is null because Ed25519 signs the whole message in one EVP_DigestSign call,
    // without a separate hash.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    // An Ed25519 signature is 64 bytes.
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(AData.data()), AData.size());
    return Base64(sig, size);
  }
};

// Only the unchanged setup with its own key's signature passes. Tampered data, a foreign key, an
// empty or non-base64 signature, a signature cut to 40 characters and an empty key are all
// refused.
TEST(LauncherCore, OnlyTheVendorsSignatureVerifies) {
  const TKey vendor, other;
  const std::string setup = "#!/bin/sh\necho installing\n";
  const std::string signature = vendor.Sign(setup);
  EXPECT_TRUE(VerifySignature(setup, signature, vendor.Public()));
  EXPECT_FALSE(VerifySignature(setup + " ", signature, vendor.Public()));      // tampered
  EXPECT_FALSE(VerifySignature(setup, other.Sign(setup), vendor.Public()));    // a foreign key
  EXPECT_FALSE(VerifySignature(setup, "", vendor.Public()));                   // unsigned
  EXPECT_FALSE(VerifySignature(setup, signature, ""));                         // no key shipped
  EXPECT_FALSE(VerifySignature(setup, "not*base64", vendor.Public()));
  EXPECT_FALSE(VerifySignature(setup, signature.substr(0, 40), vendor.Public()));
}

TEST(LauncherCore, SettingsArchiveThatIsNoArchive) {
  // Neither empty data nor a ZIP local header followed by junk gives settings XML.
  EXPECT_FALSE(ExtractSettingsXml("", "pw", 1 << 20));
  EXPECT_FALSE(ExtractSettingsXml("PK\x03\x04 broken", "pw", 1 << 20));
}

} // namespace
} // namespace velmoran::launcher
