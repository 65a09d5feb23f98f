// The scan of small synthetic volumes: which records become items, and the
// overwritten share that later owners give a deleted file.
#include <filesystem>
#include <functional>
#include <optional>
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

// Keeps the messages and details a scan gives.
struct TSeen final : IProgressExView, IUserMessages {
  std::vector<std::string> details, warnings, messages;
  void AddItem(IProgressExInfo&) override {}
  void UpdateItem(IProgressExInfo&) override {}
  void CloseItem(IProgressExInfo&) override {}
  void Detail(IProgressExInfo&, const std::string& m, TProgressDetailStatus s) override {
    details.push_back(m);
    if (s != pdsInformation) warnings.push_back(m);
  }
  void ShowMessage(const std::string& m) override { messages.push_back(m); }
  bool AskYesNo(const std::string&) override { return false; }
};

class ScanTest : public ::testing::Test {
protected:
  // Scans the volume through an image file attached as a drive;
  // `keepBytes` cuts the image short.
  void Scan(const VolumeBuilder& vb, std::optional<std::size_t> keepBytes = std::nullopt) {
    Bytes img = vb.Build();
    if (keepBytes) img.resize(*keepBytes);
    // Tests run in parallel processes: one image per process.
    path = (std::filesystem::temp_directory_path() / ("velmoran-scan-test-" + std::to_string(::getpid()) + ".img")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    drive = std::make_unique<platform::ScopedDrive>(path);
    ctx.SetSourceDrive(drive->Name() + "\\");
    seen = std::make_shared<TSeen>();
    ctx.SetMessages(seen.get());
    ProgressEx::AddView(seen);
    ctx.ProcessScan();
    ProgressEx::RemoveView(seen);
  }
  std::string PathOf(std::int64_t record) {
    std::string found;
    std::function<void(const PExList&)> walk = [&](const PExList& l) {
      ForEachPointer<PTreeItemInfo>(l, [&](PTreeItemInfo t, TExListBookmark) {
        if (t->Data->DirREF.Value != 0 && MFTRefNumber(t->Data->MFTNumber) == record)
          found = ToUtf8(TNTFSRecoveryContext::GetFullName(t, true));
        if (t->SubItems) walk(t->SubItems);
      });
    };
    walk(ctx.TreeItems());
    return found;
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
  std::shared_ptr<TSeen> seen;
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
  EXPECT_EQ(Item(24)->Name(), u"DOSONL~1.TXT");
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

TEST_F(ScanTest, ClaimsAreDatedByTheirLatestChange) {
  VolumeBuilder vb;
  // 20: deleted at time 100, clusters 200-209.
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x10, test::StandardInformation(100), 0)
                       .Resident(0x30, NameAt(5, u"victim.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{10, 200}}), 0, 9, 5000, 2).Build());
  // 21: a large file written into the holes at 300 and deleted since; its
  // name is gone, only $STANDARD_INFORMATION dates it. Takes 200-204.
  vb.SetRecord(21, RecordBuilder().Flags(0).Resident(0x10, test::StandardInformation(300), 0)
                       .NonResident(0x80, EncodeRuns({{5, 200}}), 0, 4, 2500, 2).Build());
  // 22: a live folder created at 50 whose index grew into 205-206 at 400.
  vb.SetRecord(22, RecordBuilder().Flags(3).Resident(0x10, test::StandardInformation(400), 0)
                       .Resident(0x30, NameAt(5, u"Folder", 50), 1)
                       .NonResident(0xA0, EncodeRuns({{2, 205}}), 0, 1, 1024, 2, u"$I30").Build());
  // 23: a file dated before the victim holds 207: not later, not counted.
  vb.SetRecord(23, RecordBuilder().Resident(0x10, test::StandardInformation(90), 0)
                       .Resident(0x30, NameAt(5, u"older.bin", 90), 1)
                       .NonResident(0x80, EncodeRuns({{1, 207}}), 0, 0, 512, 2).Build());
  Scan(vb);
  EXPECT_DOUBLE_EQ(Item(20)->OverwritePercent, 70.0);
  // The nameless file is listed among the lost items by its record number.
  ASSERT_NE(Item(21), nullptr);
  EXPECT_EQ(PathOf(21), "???\\record-21");
  EXPECT_EQ(Item(21)->DataSize, 2500);
  EXPECT_DOUBLE_EQ(Item(21)->OverwritePercent, 0.0);
}

TEST_F(ScanTest, ExtensionRecordsThatTheListDroppedStillClaim) {
  VolumeBuilder vb;
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"victim.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{10, 300}}), 0, 9, 5000, 2).Build());
  // 21: a deleted file (sequence raised to 3 on delete) whose list kept
  // only its first extent; record 22 still names it and holds 300-304.
  Bytes list = test::AttributeListEntry(0x80, 0, 21, 2);
  vb.SetRecord(21, RecordBuilder().Flags(0).Sequence(3).Resident(0x10, test::StandardInformation(200), 0)
                       .Resident(0x20, list, 1).Resident(0x30, NameAt(5, u"big.bin", 200), 3)
                       .NonResident(0x80, EncodeRuns({{2, 400}}), 0, 1, 40000, 2).Build());
  vb.SetRecord(22, RecordBuilder().Flags(0).Base(test::Ref(21, 2))
                       .NonResident(0x80, EncodeRuns({{5, 300}}), 2, 6, 0, 0).Build());
  // 23 names 24 as base with sequence 5, but 24 is now another file
  // (sequence 9): its runs 305-309 belong to nobody any more.
  vb.SetRecord(23, RecordBuilder().Flags(0).Base(test::Ref(24, 5))
                       .NonResident(0x80, EncodeRuns({{5, 305}}), 2, 6, 0, 0).Build());
  vb.SetRecord(24, RecordBuilder().Flags(0).Sequence(9).Resident(0x10, test::StandardInformation(500), 0)
                       .Resident(0x30, NameAt(5, u"other.bin", 500), 1).Build());
  Scan(vb);
  EXPECT_DOUBLE_EQ(Item(20)->OverwritePercent, 50.0);
}

TEST_F(ScanTest, TheShareIsOfTheClustersOnDisk) {
  VolumeBuilder vb;
  // Two clusters on disk, 98 sparse; a later file took both.
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"sparse.bin", 100), 1)
                       .NonResident(0x80, EncodeRuns({{2, 300}, {98, 0}}), 0, 99, 51200, 2).Build());
  vb.SetRecord(21, RecordBuilder().Resident(0x30, NameAt(5, u"later.bin", 200), 1)
                       .NonResident(0x80, EncodeRuns({{2, 300}}), 0, 1, 1024, 2).Build());
  Scan(vb);
  EXPECT_DOUBLE_EQ(Item(20)->OverwritePercent, 100.0);
}

TEST_F(ScanTest, ParentsAreMatchedBySequenceNumber) {
  VolumeBuilder vb;
  // 30: a live folder of sequence 4; 31: a deleted folder, sequence 6
  // since its delete (5 before).
  vb.SetRecord(30, RecordBuilder().Flags(3).Sequence(4).Resident(0x30, NameAt(5, u"live", 1), 1).Build());
  vb.SetRecord(31, RecordBuilder().Flags(2).Sequence(6).Resident(0x30, NameAt(5, u"gone", 1), 1).Build());
  struct Case {
    std::int64_t record, parent;
    const char* path;
  } cases[] = {
      {20, test::Ref(30, 4), "X:\\live\\a"},  // same sequence
      {21, test::Ref(30, 3), "???\\b"},       // the record now holds another folder
      {22, test::Ref(31, 5), "X:\\gone\\c"},  // freed since: one higher
      {23, test::Ref(31, 6), "X:\\gone\\d"},  // deleted after the folder was
      {24, test::Ref(31, 4), "???\\e"},       // an older folder in that record
      {25, test::Ref(30, 0), "X:\\live\\f"},  // no sequence: any
  };
  for (const auto& c : cases) {
    const std::u16string name(1, static_cast<char16_t>(u'a' + (c.record - 20)));
    vb.SetRecord(c.record, RecordBuilder().Flags(0).Resident(0x30, NameAt(c.parent, name, 1), 1).Build());
  }
  Scan(vb);
  for (const auto& c : cases) {
    std::string expected = c.path;
    if (expected[0] == 'X') expected[0] = drive->Name()[0];
    EXPECT_EQ(PathOf(c.record), expected) << "record " << c.record;
  }
}

TEST_F(ScanTest, AFolderIsNamedByItsLongNameInAnExtensionRecord) {
  VolumeBuilder vb(64);
  // 40: deleted folder; its base keeps the DOS name, extension record 41
  // the Win32 name.
  Bytes list = test::AttributeListEntry(0x30, 0, 40, 1);
  const Bytes second = test::AttributeListEntry(0x30, 0, 41, 0);
  list.insert(list.end(), second.begin(), second.end());
  vb.SetRecord(40, RecordBuilder().Flags(2).Resident(0x20, list, 0)
                       .Resident(0x30, NameAt(5, u"TAX_20~1", 1, 2), 1).Build());
  vb.SetRecord(41, RecordBuilder().Flags(0).Base(40).Resident(0x30, NameAt(5, u"tax_2003", 1, 1), 0).Build());
  vb.SetRecord(42, RecordBuilder().Flags(0).Resident(0x30, NameAt(40, u"return.pdf", 1), 1).Build());
  Scan(vb);
  EXPECT_EQ(Item(40)->Name(), u"tax_2003");
  EXPECT_EQ(PathOf(42).substr(1), ":\\tax_2003\\return.pdf");
}

TEST_F(ScanTest, ATruncatedSourceIsReported) {
  VolumeBuilder vb;
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"kept.txt", 1), 1).Build());
  // The image ends inside the $MFT: records 25 to 31 are missing.
  Scan(vb, VolumeBuilder::MFTLcn * 512 + 25 * 1024);
  EXPECT_NE(Item(20), nullptr);
  ASSERT_EQ(seen->warnings.size(), 2u);
  EXPECT_NE(seen->warnings[0].find("describes a volume of 2097152 bytes"), std::string::npos) << seen->warnings[0];
  EXPECT_EQ(seen->warnings[1].rfind("7 MFT records could not be read", 0), 0u) << seen->warnings[1];
}

TEST_F(ScanTest, AnEmptyOrTinySourceIsAClearError) {
  Scan(VolumeBuilder(), 0);
  ASSERT_EQ(seen->messages.size(), 1u);
  EXPECT_NE(seen->messages[0].find("The boot sector of"), std::string::npos) << seen->messages[0];
  EXPECT_EQ(ctx.Items()->Count(), 0);
  try {
    Scan(VolumeBuilder(), 100);
    ADD_FAILURE() << "a 100-byte source was scanned";
  } catch (const FSError& e) {
    EXPECT_NE(std::string(e.what()).find("only 100 bytes"), std::string::npos) << e.what();
  }
}

TEST_F(ScanTest, AHugeMFTSizeIsBoundedByItsRunsAndTheVolume) {
  VolumeBuilder vb;
  // Record 0's $DATA claims a terabyte; the runs map 32 records.
  vb.SetRecord(0, RecordBuilder().Resident(0x10, Bytes(72), 0).Resident(0x30, NameAt(test::Ref(5, 5), u"$MFT", 1), 1)
                      .NonResident(0x80, EncodeRuns({{64, VolumeBuilder::MFTLcn}}), 0, 63, std::int64_t{1} << 40, 2,
                                   u"", std::int64_t{1} << 40).Build());
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"kept.txt", 1), 1).Build());
  Scan(vb);
  EXPECT_NE(Item(20), nullptr);
  PNTFSVolume volume = NTFSVolumeInit(drive->Name());
  TNTFSVolumeRef ref(volume);
  EXPECT_EQ(volume->MFTRecordCount, 32);
}

TEST_F(ScanTest, NothingStartsOrClearsWhileAScanRuns) {
  // A view that pumps events can reach the context while the scan walks its
  // lists: every such call is refused, and the scan ends whole.
  struct Meddler final : IProgressExView {
    TNTFSRecoveryContext* ctx = nullptr;
    std::vector<std::string> refused;
    void AddItem(IProgressExInfo&) override {}
    void UpdateItem(IProgressExInfo&) override {
      for (auto call : {&TNTFSRecoveryContext::Clear, &TNTFSRecoveryContext::ProcessScan,
                        &TNTFSRecoveryContext::Search})
        try {
          (ctx->*call)();
        } catch (const EBusy& e) {
          refused.push_back(e.what());
        }
    }
    void CloseItem(IProgressExInfo&) override {}
    void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override {}
  };
  VolumeBuilder vb;
  vb.SetRecord(20, RecordBuilder().Flags(0).Resident(0x30, NameAt(5, u"kept.txt", 1), 1).Build());
  auto meddler = std::make_shared<Meddler>();
  meddler->ctx = &ctx;
  ProgressEx::AddView(meddler);
  Scan(vb);
  ProgressEx::RemoveView(meddler);
  EXPECT_FALSE(meddler->refused.empty());
  EXPECT_EQ(meddler->refused.size() % 3, 0u);
  EXPECT_NE(Item(20), nullptr);
  EXPECT_FALSE(ctx.Busy());
  ctx.Clear(); // once the scan is over
  EXPECT_EQ(ctx.Items()->Count(), 0);
}

TEST_F(ScanTest, AVolumeThatCannotBeOpenedRaises) {
  ctx.SetSourceDrive("Q:\\");
  EXPECT_THROW(ctx.ProcessScan(), NoDriveException);
  EXPECT_EQ(ctx.Items()->Count(), 0);
}

} // namespace
} // namespace velmoran
