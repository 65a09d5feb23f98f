// Each stage of a scan and a recovery on its own, fed by hand: the walk of
// the MFT, the overwritten shares from claims alone, and a recovery run over
// a tree that no context made.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

#include "common/text.h"
#include "ntfs/ntfs_utils.h"
#include "progress/progress_ex.h"
#include "recovery/browse_tree.h"
#include "recovery/mft_scan.h"
#include "recovery/recovery_run.h"
#include "recovery/shares.h"
#include "support/volume_builder.h"
#include "support/volume_fixture.h"

namespace velmoran {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::EncodeRuns;
using test::FileNameValue;
using test::RecordBuilder;
using test::VolumeBuilder;

Bytes NameAt(std::int64_t parent, const std::u16string& name, std::int64_t changeTime) {
  Bytes v = FileNameValue(parent, name, 1);
  test::Put64(v, 16, static_cast<std::uint64_t>(changeTime));
  return v;
}

PItemInfo ItemOf(const TItemList& AList, std::int64_t ARecord) {
  PItemInfo found = nullptr;
  ForEachPointer<PItemInfo>(AList.List(), [&](PItemInfo i, TExListBookmark) {
    if (MFTRefNumber(i->MFTNumber) == ARecord) found = i;
  });
  return found;
}

TEST(MFTScanStage, HandsOnItemsAndClaimsWithNoShareMeasuredYet) {
  VolumeBuilder vb;
  // 20: deleted, clusters 200-209, changed at 100; 21: live and later,
  // clusters 200-204; 22: deleted with resident data; 23: a live folder.
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"victim.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{10, 200}}), 0, 9, 5000, 2).Build());
  vb.SetRecord(21, RecordBuilder().Resident(0x30, NameAt(5, u"later.bin", 200), 1)
                       .NonResident(0x80, EncodeRuns({{5, 200}}), 0, 4, 2500, 2).Build());
  vb.SetRecord(22, RecordBuilder().Flags(0).Resident(0x30, NameAt(23, u"small.txt", 50), 1)
                       .Resident(0x80, Bytes(10), 2).Build());
  vb.SetRecord(23, RecordBuilder().Flags(3).Resident(0x30, NameAt(5, u"Folder", 10), 1).Build());
  test::OpenedVolume volume(vb);

  const TScanResult result = TMFTScan(volume.Get(), u"X:").Run();
  EXPECT_EQ(result.Roots.Count(), 2);
  EXPECT_EQ(result.Items.Count(), 3);
  PItemInfo victim = ItemOf(result.Items, 20);
  ASSERT_NE(victim, nullptr);
  EXPECT_EQ(victim->ChangeTime, 100);
  EXPECT_EQ(victim->OverwritePercent, 0.0); // the next stage's work
  EXPECT_EQ(ItemOf(result.Items, 21), nullptr);
  ASSERT_NE(ItemOf(result.Items, 23), nullptr);
  EXPECT_TRUE(ItemOf(result.Items, 23)->IsDirectory);

  // The deleted files' runs as decoded, in one compact table; the later
  // file's claim in the map. Both count in units smaller than a cluster.
  const std::int64_t k = volume.Get()->ClusterSize / TClusterClaims::kUnit;
  ASSERT_GT(k, 1);
  ASSERT_TRUE(result.Claims);
  ASSERT_EQ(result.Claims->Files.size(), 2u);
  const auto& file = result.Claims->Files[0];
  EXPECT_EQ(file.Item, victim);
  ASSERT_EQ(file.Count, 1u);
  EXPECT_EQ(result.Claims->Runs[file.First], (std::pair<std::int64_t, std::int64_t>{200 * k, 10 * k}));
  EXPECT_EQ(result.Claims->Files[1].Count, 0u); // resident data claim nothing
  EXPECT_EQ(result.Claims->Map.IsUsed(200 * k, 210 * k - 1, TClusterClaims::OwnerOf(*victim), victim->ChangeTime), 5 * k);
}

TEST(SharesStage, MeasuresFromClaimsAlone) {
  // Four deleted files on a map of 1000 clusters, each with its runs and
  // date; a live file of date 50 claims clusters 100-149.
  struct TCase {
    const char16_t* name;
    std::int64_t date;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs; // first cluster, length
    double share;
  };
  const std::vector<TCase> cases = {
      {u"half-taken", 10, {{120, 30}, {200, 30}}, 50.0},
      {u"taken-before", 60, {{100, 10}}, 0.0},  // the later claim is its own era
      {u"untouched", 10, {{500, 20}}, 0.0},
      {u"no-clusters", 10, {}, 0.0},             // resident or all sparse
  };
  TItemList items;
  TClusterClaims claims;
  claims.Map.SetClusterCount(1000);
  const TClaimOwner live = TClusterClaims::OwnerOf(30, false);
  claims.Map.AddUsing(100, 149, live, 50);
  std::vector<PItemInfo> made;
  std::int64_t record = 20;
  for (const TCase& c : cases) {
    PItemInfo item = items.Add(MakeMFTRef(record++), MakeMFTRef(5), c.name, false, true);
    item->ChangeTime = c.date;
    std::vector<std::pair<std::int64_t, std::int64_t>> clusters;
    for (const auto& [first, length] : c.runs) {
      clusters.emplace_back(first, first + length - 1);
      claims.Map.AddUsing(first, first + length - 1, TClusterClaims::OwnerOf(*item), c.date);
    }
    claims.AddFile(item, clusters, false);
    made.push_back(item);
  }
  TTakenRanges taken;
  MeasureOverwrittenShares(nullptr, claims, nullptr, &taken);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_DOUBLE_EQ(made[i]->OverwritePercent, cases[i].share) << ToUtf8(cases[i].name);
  // Who took what is kept for the overwritten file alone.
  ASSERT_EQ(taken.Files(), 1u);
  const auto mine = taken.Of(made[0]);
  EXPECT_EQ(std::vector<TTakenRange>(mine.begin(), mine.end()), (std::vector<TTakenRange>{{120, 149, live}}));
  EXPECT_TRUE(taken.Of(made[1]).empty());
}

// Hears the files of a run.
struct TOutcomes final : IRecoveryObserver {
  std::vector<std::pair<std::string, TRecoveredStatus>> files;
  void FileDone(const TRecoveredFile& AFile) override { files.emplace_back(AFile.TargetPath, AFile.Status); }
};

TEST(RecoveryRunStage, WritesTheTickedFilesOfAHandMadeTree) {
  VolumeBuilder vb{64, 512, 8192};
  const Bytes data(1300, std::byte{0x5a});
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, FileNameValue(30, u"a.bin", 1, 1300), 1)
                       .NonResident(0x80, EncodeRuns({{3, 200}}), 0, 2, 1300, 2).Build());
  vb.WriteClusters(200, data);
  vb.SetRecord(21, RecordBuilder().Flags(0).Resident(0x30, FileNameValue(30, u"b.txt", 1, 5), 1)
                       .Resident(0x80, Bytes(5, std::byte{'b'}), 2).Build());
  test::OpenedVolume volume(vb);

  // The items as a scan would hand them on, without a scan: a deleted
  // folder with both files; only a.bin is ticked.
  TItemList roots, items;
  roots.Add(MakeMFTRef(5), MFT_REF{0}, u"X:", true, false);
  roots.Add(MakeMFTRef(1), MFT_REF{0}, u"???", true, true);
  items.Add(MakeMFTRef(30), MakeMFTRef(5), u"Docs", true, true);
  items.Add(MakeMFTRef(20), MakeMFTRef(30), u"a.bin", false, true)->DataSize = 1300;
  items.Add(MakeMFTRef(21), MakeMFTRef(30), u"b.txt", false, true)->DataSize = 5;
  TBrowseTree tree;
  tree.Build(roots, items, u"*.*");
  std::int64_t size = 0;
  ForEachTreeNode(tree.Nodes(), [&](PTreeItemInfo t, std::int32_t) {
    if (t->Data->Name() == u"a.bin") ToggleChecked(tree, t);
  });
  const PExList ticked = tree.GetCheckedList(size);

  const fs::path out = fs::temp_directory_path() / ("velmoran-run-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  TOutcomes outcomes;
  TRecoverySettings settings;
  settings.TargetDir = out.string() + "/";
  {
    TProgressLevel level("Recovering...", ticked->Count(), "objects", 100); // as every caller gives it
    TRecoveryRun(settings, &outcomes, {}).Run(volume.Get(), ticked);
  }

  ASSERT_EQ(outcomes.files.size(), 1u);
  EXPECT_EQ(outcomes.files[0], (std::pair<std::string, TRecoveredStatus>{(out / "Docs/a.bin").string(),
                                                                          TRecoveredStatus::rsWritten}));
  std::ifstream in(out / "Docs/a.bin", std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(written, std::string(1300, '\x5a'));
  EXPECT_FALSE(fs::exists(out / "Docs/b.txt"));
  fs::remove_all(out);
}

} // namespace
} // namespace velmoran
