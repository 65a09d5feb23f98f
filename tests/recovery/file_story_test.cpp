// A deleted file before its restore: its first bytes and its story, read on
// every fixture against the manifest.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/drive_table.h"
#include "recovery/recovery_context.h"
#include "support/fixtures.h"

namespace velmoran {
namespace {

// Joins a drive name and a manifest path and turns every slash into a backslash, giving the form
// in which a story names a taker's Owner.
std::string WindowsPath(const std::string& ADrive, const std::string& APath) {
  std::string path = ADrive + APath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// For each fixture, every deleted file the scan found is read through one item reader, and its
// story and preview are compared with its manifest entry.
TEST(FileStory, PreviewsAndStoriesAgreeWithTheManifest) {
  for (const auto& f : test::AllFixtures()) {
    SCOPED_TRACE(f.name);
    const std::string before = test::Sha256OfFile(f.imagePath);
    platform::ScopedDrive drive(f.imagePath);
    TNTFSRecoveryContext context;
    context.SetSourceDrive(drive.Name() + "\\");
    context.ProcessScan();
    // Files the scan found, keyed by MFTRefNumber of their MFTNumber, so that a manifest entry's
    // record can find its item.
    std::unordered_map<std::int64_t, PItemInfo> items;
    ForEachPointer<PItemInfo>(context.Items(), [&](PItemInfo i, TExListBookmark) {
      if (!i->IsDirectory) items[MFTRefNumber(i->MFTNumber)] = i;
    });
    // Lets a record number from takenBy be turned into the path that the story must name as the
    // owner.
    std::unordered_map<std::int64_t, std::string> paths;
    for (const auto& e : f.entries)
      if (!e.IsDeleted()) paths[e.record] = e.path; // the takers are live
    const auto reader = context.OpenItemReader();
    int checked = 0;
    for (const auto& e : f.entries) {
      // Skips live entries, folders, entries flagged recordreused and records the scan did not
      // list.
      if (!e.IsDeleted() || e.IsDir() || e.Has("recordreused") || !items.count(e.record)) continue;
      SCOPED_TRACE(e.path);
      const TItemInfo& item = *items[e.record];
      const TFileStory story = reader->Story(item);
      ASSERT_EQ(story.Problem, "");
      EXPECT_EQ(story.Record, e.record);
      EXPECT_EQ(story.Size, e.size);
      EXPECT_EQ(story.Resident, e.Has("resident"));
      EXPECT_EQ(story.Compressed, e.Has("compressed"));
      EXPECT_EQ(story.Sparse, e.Has("sparse"));
      EXPECT_EQ(!story.Streams.empty(), e.Has("streams"));
      EXPECT_GT(story.Standard.Modified, 0);
      EXPECT_GT(story.FileName.Created, 0);
      // Allocated must cover the whole size for a resident file; otherwise it must cover every
      // cluster the manifest counts, times the fixture's cluster size.
      EXPECT_GE(story.Allocated, e.Has("resident") ? e.size : e.clusters * f.geometry.at("cluster_size"));
      if (!e.Has("resident") && !e.Has("sparse")) {
        EXPECT_GE(story.Runs, 1);
      }
      // Every live file the manifest says took some of its clusters is
      // named, at its path on the drive.
      std::vector<std::string> owners;
      for (const auto& t : story.Taken) owners.push_back(t.Owner);
      for (std::int64_t taker : e.takenBy) {
        EXPECT_NE(std::find(owners.begin(), owners.end(), WindowsPath(drive.Name(), paths[taker])), owners.end())
            << paths[taker];
      }
      // (The manifest's changed clusters are the truth: a later file may be
      // gone since.)
      if (e.changed >= 0) {
        // With changed given, the story names takers exactly when some clusters changed; a
        // negative changed leaves this unchecked.
        EXPECT_EQ(story.Taken.empty(), e.changed == 0);
      }

      // Asks for at most 1 MiB (1 << 20 bytes): a 3 MiB file gives 1,048,576 bytes, and a 200-byte
      // file gives all 200.
      const TFilePreview preview = reader->Preview(item, 1 << 20);
      ASSERT_EQ(preview.Problem, "");
      EXPECT_EQ(preview.Bytes.size(), static_cast<std::size_t>(std::min<std::int64_t>(e.size, 1 << 20)));
      // The hash is compared only where the preview holds the whole file and no changed or reused
      // clusters alter its bytes.
      if (e.size <= (1 << 20) && e.changed <= 0 && e.reused <= 0) {
        EXPECT_EQ(test::Sha256OfBytes(preview.Bytes.data(), preview.Bytes.size()), e.sha256);
      }
      // What later files took is marked where they took it.
      if (e.size <= (1 << 20)) {
        EXPECT_EQ(preview.Damaged.empty(), story.Taken.empty());
      }
      // Each damaged range is non-empty and lies inside the bytes returned.
      for (const auto& [at, length] : preview.Damaged)
        EXPECT_TRUE(at >= 0 && length > 0 && at + length <= static_cast<std::int64_t>(preview.Bytes.size()));
      ++checked;
    }
    EXPECT_GT(checked, 0);
    // The image's hash, taken before the drive was opened, must be unchanged after the scan, the
    // stories and the previews.
    EXPECT_EQ(test::Sha256OfFile(f.imagePath), before);
  }
}

TEST(FileStory, TheTakenFileAndAStoppedPreview) {
  // One fixture holds a file partly taken by a later one and a file with a named stream.
  const auto& f = test::FixtureNamed("ntfs-preview");
  platform::ScopedDrive drive(f.imagePath);
  TNTFSRecoveryContext context;
  context.SetSourceDrive(drive.Name() + "\\");
  context.ProcessScan();
  PItemInfo taken = nullptr, streams = nullptr;
  ForEachPointer<PItemInfo>(context.Items(), [&](PItemInfo i, TExListBookmark) {
    if (i->Name() == u"taken.txt") taken = i;
    if (i->Name() == u"with-stream.txt") streams = i;
  });
  ASSERT_TRUE(taken && streams);
  const auto reader = context.OpenItemReader();
  // The later file took the first four clusters: bytes 0 to 16383 are its.
  const TFileStory story = reader->Story(*taken);
  ASSERT_EQ(story.Taken.size(), 1u);
  EXPECT_EQ(story.Taken[0].Offset, 0);
  EXPECT_EQ(story.Taken[0].Length, 4 * 4096);
  EXPECT_EQ(story.Taken[0].Owner, drive.Name() + "\\After\\taker.bin");
  EXPECT_FALSE(story.Taken[0].OwnerDeleted);
  const TFilePreview preview = reader->Preview(*taken, 1 << 20);
  // The preview marks the same 16384 bytes as one damaged range, at the offset and length the
  // story's Taken gives.
  EXPECT_EQ(preview.Damaged, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4 * 4096}}));

  const TFileStory named = reader->Story(*streams);
  ASSERT_EQ(named.Streams.size(), 1u);
  EXPECT_EQ(named.Streams[0].first, u"Zone.Identifier");
  // The second member is the stream's size in bytes, paired with its name.
  EXPECT_EQ(named.Streams[0].second, 26);

  // The stop flag is already set when Preview starts, so it gives up with Cancelled set and no
  // bytes returned.
  std::atomic<bool> stop{true};
  const TFilePreview stopped = reader->Preview(*taken, 1 << 20, &stop);
  EXPECT_TRUE(stopped.Cancelled);
  EXPECT_TRUE(stopped.Bytes.empty());
}

} // namespace
} // namespace velmoran
