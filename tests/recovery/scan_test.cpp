// The scan of small synthetic volumes: which records become items, and the
// overwritten share that later owners give a deleted file.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/text.h"
#include "ntfs/exceptions.h"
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

// A $FILE_NAME value with a change time.
Bytes NameAt(std::int64_t parent, const std::u16string& name, std::int64_t changeTime, std::uint8_t type = 1) {
  Bytes v = FileNameValue(parent, name, type);
  test::Put64(v, 16, static_cast<std::uint64_t>(changeTime));
  return v;
}

class ScanTest : public ::testing::Test {
protected:
  // Scans the volume through an image file attached as a drive.
  void Scan(const VolumeBuilder& vb) {
    const Bytes img = vb.Build();
    // Tests run in parallel processes: one image per process.
    path = (std::filesystem::temp_directory_path() / ("velmoran-scan-test-" + std::to_string(::getpid()) + ".img")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    drive = std::make_unique<platform::ScopedDrive>(path);
    ctx.SetSourceDrive(drive->Name() + "\\");
    ctx.ProcessScan();
  }
  ~ScanTest() override {
    drive.reset();
    std::filesystem::remove(path);
  }
  PItemInfo Item(std::int64_t record) {
    PItemInfo found = nullptr;
    ForEachPointer<PItemInfo>(ctx.Items(), [&](PItemInfo i, TExListBookmark) {
      if (MFTRefNumber(i->MFTNumber) == record) found = i;
    });
    return found;
  }

  TNTFSRecoveryContext ctx;
  std::string path;
  std::unique_ptr<platform::ScopedDrive> drive;
};

TEST_F(ScanTest, ItemsAndOverwrittenShares) {
  VolumeBuilder vb;
  // 20: deleted, clusters 200-209, changed at time 100.
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"victim.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{10, 200}}), 0, 9, 5000, 2).Build());
  // 21: live, later (200), takes 200-204 and holds a sparse run.
  vb.SetRecord(21, RecordBuilder().Resident(0x30, NameAt(5, u"later.bin", 200), 1)
                       .NonResident(0x80, EncodeRuns({{5, 200}, {3, 0}}), 0, 7, 4000, 2).Build());
  // 22: live, same date as the victim, takes 205-209: does not count.
  vb.SetRecord(22, RecordBuilder().Resident(0x30, NameAt(5, u"same.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{5, 205}}), 0, 4, 2500, 2).Build());
  // 23: deleted, resident data: 0 %.
  vb.SetRecord(23, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"small.txt", 50), 1)
                       .Resident(0x80, Bytes(10), 2).Build());
  // 24: deleted, only a DOS name.
  vb.SetRecord(24, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"DOSONL~1.TXT", 50, 2), 1).Build());
  // 25: a live directory; 26: a deleted file that was in it.
  vb.SetRecord(25, RecordBuilder().Flags(3).Resident(0x30, NameAt(5, u"Folder", 10), 1).Build());
  vb.SetRecord(26, RecordBuilder().Flags(0).Resident(0x30, NameAt(25, u"inner.txt", 10), 1).Build());
  // 27: an extension record of 21: never an item.
  vb.SetRecord(27, RecordBuilder().Flags(0).Base(21).Resident(0x30, NameAt(5, u"ext", 10), 1).Build());
  Scan(vb);

  ASSERT_NE(Item(20), nullptr);
  EXPECT_DOUBLE_EQ(Item(20)->OverwritePercent, 50.0);
  EXPECT_EQ(Item(20)->DataSize, 5000);
  EXPECT_EQ(Item(21), nullptr); // live files are not items
  EXPECT_EQ(Item(23)->OverwritePercent, 0.0);
  EXPECT_EQ(Item(24)->Name, u"DOSONL~1.TXT");
  EXPECT_TRUE(Item(25)->IsDirectory);
  EXPECT_FALSE(Item(25)->IsDeleted);
  EXPECT_EQ(Item(27), nullptr);
  EXPECT_EQ(Item(5), nullptr); // the root names itself: the drive root stands for it
  EXPECT_EQ(ctx.RootItems()->Count(), 2);
}

TEST_F(ScanTest, AllClustersTakenByALaterFileIsAHundred) {
  VolumeBuilder vb;
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"victim.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{4, 300}}), 0, 3, 2048, 2).Build());
  vb.SetRecord(21, RecordBuilder().Resident(0x30, NameAt(5, u"a.bin", 101), 1)
                       .NonResident(0x80, EncodeRuns({{4, 300}}), 0, 3, 2048, 2).Build());
  vb.SetRecord(22, RecordBuilder().Resident(0x30, NameAt(5, u"b.bin", 102), 1)
                       .NonResident(0x80, EncodeRuns({{4, 300}}), 0, 3, 2048, 2).Build());
  Scan(vb);
  EXPECT_EQ(Item(20)->OverwritePercent, 100.0); // 200 % capped
}

TEST_F(ScanTest, LaterOwnersOutsideTheBaseRecordCount) {
  VolumeBuilder vb;
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"victim.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{10, 200}}), 0, 9, 5000, 2).Build());
  // 21 keeps its name in extension record 22 and its data in 23 (two
  // extents): all of it, and its date, reach the map through its list.
  Bytes list;
  for (const auto& e : {test::AttributeListEntry(0x30, 0, 22, 0), test::AttributeListEntry(0x80, 0, 23, 0),
                        test::AttributeListEntry(0x80, 4, 23, 1)})
    list.insert(list.end(), e.begin(), e.end());
  vb.SetRecord(21, RecordBuilder().Resident(0x10, Bytes(72), 0).Resident(0x20, list, 1).Build());
  vb.SetRecord(22, RecordBuilder().Base(21).Resident(0x30, NameAt(5, u"later.bin", 200), 0).Build());
  vb.SetRecord(23, RecordBuilder().Base(21)
                       .NonResident(0x80, EncodeRuns({{4, 200}}), 0, 3, 4096, 0)
                       .NonResident(0x80, EncodeRuns({{4, 206}}), 4, 7, 0, 1).Build());
  Scan(vb);
  EXPECT_DOUBLE_EQ(Item(20)->OverwritePercent, 80.0);
}

TEST_F(ScanTest, NoDeletedFilesGivesAnEmptyTreeAndStillCompletes) {
  struct Details final : IProgressExView {
    std::vector<std::string> seen;
    void AddItem(IProgressExInfo&) override {}
    void UpdateItem(IProgressExInfo&) override {}
    void CloseItem(IProgressExInfo&) override {}
    void Detail(IProgressExInfo&, const std::string& m, TProgressDetailStatus) override { seen.push_back(m); }
  };
  auto view = std::make_shared<Details>();
  ProgressEx::AddView(view);
  Scan(VolumeBuilder());
  ProgressEx::RemoveView(view);
  EXPECT_EQ(ctx.TreeItems()->Count(), 0);
  EXPECT_EQ(view->seen, (std::vector<std::string>{"Scanning completed."}));
}

TEST_F(ScanTest, CancelDuringTheWalkKeepsWhatWasRead) {
  struct CancelAt final : IProgressExView {
    void AddItem(IProgressExInfo&) override {}
    void UpdateItem(IProgressExInfo& i) override {
      if (i.GetTitle() == "Scanning drive..." && i.GetProgress() >= 40) i.Cancel();
    }
    void CloseItem(IProgressExInfo&) override {}
    void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override {}
  };
  VolumeBuilder vb(64);
  for (std::int64_t n = 20; n < 64; ++n)
    vb.SetRecord(n, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"f" + ToUtf16(std::to_string(n)), 1), 1).Build());
  auto view = std::make_shared<CancelAt>();
  ProgressEx::AddView(view);
  Scan(vb);
  ProgressEx::RemoveView(view);
  EXPECT_GT(ctx.Items()->Count(), 0);
  EXPECT_LT(ctx.Items()->Count(), 44);
  EXPECT_GT(ctx.TreeItems()->Count(), 0);
}

TEST_F(ScanTest, AVolumeThatCannotBeOpenedRaises) {
  ctx.SetSourceDrive("Q:\\");
  EXPECT_THROW(ctx.ProcessScan(), NoDriveException);
  EXPECT_EQ(ctx.Items()->Count(), 0);
}

} // namespace
} // namespace velmoran
