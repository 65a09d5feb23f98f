// Which of the records a deep scan finds belong to a former MFT of the
// volume, on a synthetic volume with records in every kind of place.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/text.h"
#include "ntfs/ntfs_utils.h"
#include "platform/drive_table.h"
#include "progress/progress_ex.h"
#include "recovery/recovery_context.h"
#include "support/volume_builder.h"

namespace velmoran {
namespace {

using test::Bytes;
using test::EncodeRuns;
using test::FileNameValue;
using test::RecordBuilder;
using test::VolumeBuilder;

// A data folder of this process's own: a stopped deep scan is kept there,
// and scans of equal images in tests running side by side must not meet.
class TOwnDataFolder : public ::testing::Environment {
public:
  void SetUp() override {
    FFolder = std::filesystem::temp_directory_path() / ("velmoran-data-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", FFolder.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(FFolder); }

private:
  std::filesystem::path FFolder;
};
const auto* const kOwnDataFolder = ::testing::AddGlobalTestEnvironment(new TOwnDataFolder);

// Keeps the details a scan gives; with ACancelAt, cancels once a level of
// that title opens and every level after, as the program's views do.
struct TDetails final : IProgressExView {
  std::vector<std::string> lines;
  std::string cancelAt;
  bool cancelling = false, endedCancelled = false;
  int outer = -1;
  void AddItem(IProgressExInfo& AItem) override {
    if (outer < 0) outer = AItem.GetId();
    if (!cancelAt.empty() && AItem.GetTitle() == cancelAt) cancelling = true;
    if (cancelling) AItem.Cancel();
  }
  void UpdateItem(IProgressExInfo& AItem) override {
    if (cancelling) AItem.Cancel();
  }
  void CloseItem(IProgressExInfo& AItem) override {
    if (AItem.GetId() == outer) endedCancelled = AItem.IsCanceled();
  }
  void Detail(IProgressExInfo&, const std::string& m, TProgressDetailStatus) override { lines.push_back(m); }
};

Bytes Record(std::uint32_t number, const std::u16string& name, std::uint16_t flags = 0) {
  return RecordBuilder().Number(number).Flags(flags).Resident(0x30, FileNameValue(5, name, 1, 3), 1)
      .Resident(0x80, Bytes(3, std::byte{'x'}), 2).Build();
}

// A synthetic volume with records in every kind of place, deep-scanned:
// the found files' paths (" (live)" for a file in use at the time).
std::vector<std::string> DeepScanOf(const std::shared_ptr<TDetails>& ADetails) {
  VolumeBuilder vb(32, 512, 4096); // the $MFT: 32 records from cluster 16
  const auto at = [&](std::int64_t ACluster, std::initializer_list<Bytes> ARecords) {
    Bytes run;
    for (const Bytes& r : ARecords) run.insert(run.end(), r.begin(), r.end());
    vb.WriteClusters(ACluster, run);
  };
  // Beyond the $MFT where its first extent puts them: a former MFT's.
  at(16 + 40 * 2, {Record(40, u"in-place.txt"), Record(41, u"in-place-live.txt", 1)});
  // Elsewhere, numbers no one else has: another extent of it.
  at(1000, {Record(50, u"extent.txt")});
  // A volume's first records elsewhere: another volume's MFT.
  at(2000, {Record(0, u"$MFT"), Record(1, u"$MFTMirr")});
  // Numbers the former MFT has already.
  at(2400, {Record(40, u"collides.txt"), Record(41, u"collides-too.txt")});
  // Inside the clusters of a live file of the volume.
  vb.SetRecord(20, RecordBuilder().Resident(0x30, FileNameValue(5, u"disk.vhd", 1, 4096), 1)
                       .NonResident(0x80, EncodeRuns({{8, 3000}}), 0, 7, 4096, 2).Build());
  at(3000, {Record(60, u"inside-a-file.txt")});

  const std::string path = (std::filesystem::temp_directory_path() /
                            ("velmoran-deep-" + std::to_string(::getpid()) + ".img")).string();
  const Bytes image = vb.Build();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  std::vector<std::string> listed;
  {
    platform::ScopedDrive drive(path);
    TNTFSRecoveryContext ctx;
    ctx.SetSourceDrive(drive.Name() + "\\");
    ctx.SetDeepScan(true);
    ProgressEx::AddView(ADetails);
    ctx.ProcessScan();
    ProgressEx::RemoveView(ADetails);
    ForEachTreePath(ctx.TreeItems(), [&](PTreeItemInfo t, std::int32_t, const std::u16string& p) {
      if (t->Data->IsFound && !t->Data->IsDirectory)
        listed.push_back(ToUtf8(p) + (t->Data->IsDeleted ? "" : " (live)"));
    });
  }
  std::filesystem::remove(path);
  return listed;
}

const std::vector<std::string> kFound = {"Deep scan\\in-place.txt", "Deep scan\\in-place-live.txt (live)",
                                         "Deep scan\\extent.txt"};

TEST(DeepScan, FormerRecordsAreListedAndForeignOnesLeftOut) {
  auto details = std::make_shared<TDetails>();
  EXPECT_EQ(DeepScanOf(details), kFound);
  bool told = false;
  for (const auto& l : details->lines)
    told = told || l.starts_with("5 MFT records were found that belong to no MFT of this volume");
  EXPECT_TRUE(told);
  EXPECT_FALSE(details->endedCancelled);
}

TEST(DeepScan, ACancelledSearchStillListsWhatItFound) {
  // Cancelled as the search opens: it reads its first block (the whole of
  // this small volume) and stops; what it found is walked and listed, and
  // the scan ends as cancelled.
  auto details = std::make_shared<TDetails>();
  details->cancelAt = "Searching the volume for MFT records...";
  EXPECT_EQ(DeepScanOf(details), kFound);
  EXPECT_TRUE(details->endedCancelled);
  EXPECT_NE(std::find(details->lines.begin(), details->lines.end(),
                      "The deep scan was cancelled: the files of the records it found until then are listed."),
            details->lines.end());
}

TEST(DeepScan, AStoppedSearchGoesOnWhereItStopped) {
  // 8 MiB: records in place in the first block of the search, an extent of
  // the former MFT in the second. Stopped after the first block, the scan
  // lists what it found; the next one reads only the rest and lists what
  // one whole search lists; the one after reads it all again.
  VolumeBuilder vb(32, 512, 16384);
  const auto at = [&](std::int64_t ACluster, std::initializer_list<Bytes> ARecords) {
    Bytes run;
    for (const Bytes& r : ARecords) run.insert(run.end(), r.begin(), r.end());
    vb.WriteClusters(ACluster, run);
  };
  at(16 + 40 * 2, {Record(40, u"in-place.txt"), Record(41, u"in-place-too.txt")});
  at(12000, {Record(50, u"far-away.txt"), Record(51, u"far-away-too.txt")});
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("velmoran-resume-" + std::to_string(::getpid()) + ".img")).string();
  const Bytes image = vb.Build();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  platform::ScopedDrive drive(path);
  const auto scan = [&](bool ACancel, bool AResume) {
    auto details = std::make_shared<TDetails>();
    if (ACancel) details->cancelAt = "Searching the volume for MFT records...";
    TNTFSRecoveryContext ctx;
    ctx.SetSourceDrive(drive.Name() + "\\");
    ctx.SetDeepScan(true);
    ctx.SetResumeDeepScan(AResume);
    ProgressEx::AddView(details);
    ctx.ProcessScan();
    ProgressEx::RemoveView(details);
    std::vector<std::string> listed;
    ForEachTreePath(ctx.TreeItems(), [&](PTreeItemInfo t, std::int32_t, const std::u16string& p) {
      if (t->Data->IsFound && !t->Data->IsDirectory) listed.push_back(ToUtf8(p));
    });
    const auto resumed = std::find_if(details->lines.begin(), details->lines.end(), [](const std::string& l) {
      return l.starts_with("The deep scan goes on from byte 4194304,");
    });
    return std::pair{listed, resumed != details->lines.end()};
  };
  const std::vector<std::string> near = {"Deep scan\\in-place.txt", "Deep scan\\in-place-too.txt"};
  const std::vector<std::string> all = {"Deep scan\\in-place.txt", "Deep scan\\in-place-too.txt",
                                        "Deep scan\\far-away.txt", "Deep scan\\far-away-too.txt"};
  EXPECT_EQ(scan(false, false), std::pair(all, false));
  EXPECT_EQ(scan(true, true), std::pair(near, false));
  EXPECT_EQ(scan(false, true), std::pair(all, true));
  EXPECT_EQ(scan(false, true), std::pair(all, false)); // the finished search left nothing to go on with
  // Stopped, then read again from the start when asked.
  EXPECT_EQ(scan(true, true), std::pair(near, false));
  EXPECT_EQ(scan(false, false), std::pair(all, false));
  EXPECT_EQ(scan(false, true), std::pair(all, false));
  std::filesystem::remove(path);
}

} // namespace
} // namespace velmoran
