// Recovery from small synthetic volumes: names that must not escape the
// target, conflicts, cancelling, and the free-space question.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <sstream>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <csignal>
#include <sys/resource.h>

#include "common/text.h"
#include "platform/drive_table.h"
#include "platform/target_files.h"
#include "progress/progress_ex.h"
#include "progress/text_log_view.h"
#include "recovery/recovery_context.h"
#include "support/fixtures.h"
#include "support/volume_builder.h"

namespace velmoran {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::EncodeRuns;
using test::RecordBuilder;
using test::VolumeBuilder;

// Gives the test's chosen answer to every yes-or-no question and keeps the text of each question
// and message so that tests can check them.
struct Answer final : IUserMessages {
  bool yes = false;
  std::vector<std::string> asked, shown;
  void ShowMessage(const std::string& t) override { shown.push_back(t); }
  bool AskYesNo(const std::string& t) override {
    asked.push_back(t);
    return yes;
  }
};

// Bytes that depend on position and seed: byte i is (i * 31 + seed * 7) mod 256, so seed 1 starts
// 7, 38, 69, and two seeds give different files of one length.
Bytes Pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>((i * 31 + static_cast<std::size_t>(seed) * 7) & 0xFF);
  return b;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string AsString(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class RecoveryTest : public ::testing::Test {
protected:
  // Each test gets its own folder under the temp directory, named by process id and emptied first.
  // Recovered files go to out below it, and the context asks its questions of answer.
  RecoveryTest() {
    base = fs::temp_directory_path() / ("velmoran-recover-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    out = base / "out";
    ctx.SetMessages(&answer);
  }
  // The log view is detached and the drive over the image is released before the folder holding
  // that image is deleted.
  ~RecoveryTest() override {
    ProgressEx::RemoveView(log);
    drive.reset();
    fs::remove_all(base);
  }
  // A deleted file (or folder) in the volume; data goes to fresh clusters.
  void AddFile(std::int64_t record, std::int64_t parent, const std::u16string& name, const Bytes& data) {
    // Whole 512-byte clusters, rounded up: 3000 bytes take 6 and 100 take 1, while no bytes give
    // 0, which keeps the data resident.
    const std::int64_t clusters = static_cast<std::int64_t>((data.size() + 511) / 512);
    RecordBuilder r;
    r.Flags(0).Resident(0x30, test::FileNameValue(parent, name, 1, static_cast<std::int64_t>(data.size())), 1);
    // An empty file gets a resident data attribute. Any other file gets one run from nextLcn
    // covering its clusters, with its last VCN at clusters - 1.
    if (clusters == 0)
      r.Resident(0x80, data, 2);
    else
      r.NonResident(0x80, EncodeRuns({{clusters, nextLcn}}), 0, clusters - 1, static_cast<std::int64_t>(data.size()), 2);
    vb.SetRecord(record, r.Build());
    // The data is written and nextLcn moves past it, so added files never share clusters. From
    // 200, a 3000-byte file takes 200-205 and the next one starts at 206.
    if (clusters) vb.WriteClusters(nextLcn, data);
    nextLcn += clusters;
  }
  // A folder record with flags 2 and a file name but no data attribute; like AddFile's records, it
  // lacks the in-use flag that live records get.
  void AddFolder(std::int64_t record, std::int64_t parent, const std::u16string& name) {
    vb.SetRecord(record, RecordBuilder().Flags(2).Resident(0x30, test::FileNameValue(parent, name, 1), 1).Build());
  }
  // Writes the image to volume.img, mounts it as a drive, scans it, ticks every tree item and sets
  // the target. Records must all be added before this, and Recover comes after it.
  void ScanAndTickAll() {
    const Bytes img = vb.Build();
    const fs::path path = base / "volume.img";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    drive = std::make_unique<platform::ScopedDrive>(path.string());
    ctx.SetSourceDrive(drive->Name() + "\\");
    ctx.ProcessScan();
    ctx.CheckAll(ctx.TreeItems(), true);
    ctx.SetTargetDir(out.string());
  }
  // The log view is attached only for the run, so lines holds just what ProcessRecover reported.
  void Recover() {
    ProgressEx::AddView(log);
    ctx.ProcessRecover();
    ProgressEx::RemoveView(log);
  }
  // Log lines that contain prefix anywhere, not only at their start.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.find(prefix) != std::string::npos) found.push_back(l);
    return found;
  }
  // Regular files below dir as sorted relative paths; folders themselves are not listed.
  std::vector<std::string> FilesBelow(const fs::path& dir) const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  // 64 MFT records and 8192 clusters of 512 bytes, which is a 4 MiB image.
  VolumeBuilder vb{64, 512, 8192};
  // Data of added files starts at cluster 200, past this volume's $MFT.
  std::int64_t nextLcn = 200;
  TNTFSRecoveryContext ctx;
  Answer answer;
  fs::path base, out;
  std::unique_ptr<platform::ScopedDrive> drive;
  std::vector<std::string> lines;
  // Collects every log line of the recovery into lines and drops its status.
  std::shared_ptr<TTextLogProgressEx> log = std::make_shared<TTextLogProgressEx>(
      [this](const std::string& l, TProgressDetailStatus) { lines.push_back(l); });
};

// Names that are '.' or '..', hold a slash, a NUL, a lone surrogate or too many bytes, and a
// folder named ../.. holding a file must all land below out.
TEST_F(RecoveryTest, HostileNamesStayBelowTheTarget) {
  const std::u16string longName(255, u'\u65E5'); // 765 bytes in UTF-8
  const std::u16string withNul{u'x', u'\0', u'y'};
  const std::u16string lone{char16_t{0xD800}, u'z'};
  AddFile(20, 5, u"..", Pattern(100, 1));
  AddFile(21, 5, u"a/b", Pattern(100, 2));
  AddFile(22, 5, withNul, Pattern(100, 3));
  AddFile(23, 5, longName + u"", Pattern(100, 4));
  AddFile(24, 5, lone, Pattern(100, 5));
  AddFile(25, 5, u".", Pattern(100, 6));
  AddFile(26, 5, u"back\\slash.txt", Pattern(100, 7));
  AddFolder(30, 5, u"../..");
  AddFile(40, 30, u"evil.txt", Pattern(100, 8));
  ScanAndTickAll();
  Recover();

  // Nothing but the target folder (and the volume) appeared beside it.
  std::vector<std::string> beside;
  // Lists base itself: a path that climbed out of out would show up here as an extra entry.
  for (const auto& e : fs::directory_iterator(base)) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"out", "volume.img"}));
  const auto files = FilesBelow(out);
  // All eight files are written; no hostile name causes one to be dropped.
  EXPECT_EQ(files.size(), 8u);
  // The folder ../.. comes out as .._.., and its file is inside it.
  EXPECT_NE(std::find(files.begin(), files.end(), ".._../evil.txt"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "back\\slash.txt"), files.end()); // one component
  // No component is over 255 bytes, so the 765-byte name must have been shortened.
  for (const auto& f : files) EXPECT_LE(fs::path(f).filename().string().size(), 255u) << f;
  // A slash in a name becomes an underscore.
  EXPECT_EQ(ReadFile(out / "a_b"), AsString(Pattern(100, 2)));
  EXPECT_EQ(Lines("Warning: The name").size(), 7u); // every name but the backslash one changed
  EXPECT_TRUE(Lines("Error:").empty());
}

// Two files of one name, from folders A and B, meet in flat mode, where f.txt and f[1].txt are
// already on the target.
TEST_F(RecoveryTest, ConflictsRenameSkipOrOverwrite) {
  AddFolder(30, 5, u"A");
  AddFolder(31, 5, u"B");
  AddFile(40, 30, u"f.txt", Pattern(3000, 1));
  AddFile(41, 31, u"f.txt", Pattern(2000, 2));
  ScanAndTickAll();
  ctx.SetRestoreMode(rmFlat);
  // Files are named once complete: unnamed files where the file system makes
  // them, else a name taken first and a hidden file renamed over it (FAT,
  // network file systems). Both ways give the same names.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "named temporary files");
    platform::TTargetFolder::SetUnnamedFilesAllowed(unnamed);
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream(out / "f.txt") << "old";
    std::ofstream(out / "f[1].txt") << "old1";

    lines.clear();
    ctx.SetResolveConflictMode(rcmRename);
    Recover();
    // Rename passes over both names that exist, so the first file takes f[2] and the second f[3].
    EXPECT_EQ(ReadFile(out / "f[2].txt"), AsString(Pattern(3000, 1)));
    EXPECT_EQ(ReadFile(out / "f[3].txt"), AsString(Pattern(2000, 2)));
    EXPECT_EQ(ReadFile(out / "f.txt"), "old");
    EXPECT_EQ(FilesBelow(out).size(), 4u); // nothing hidden is left

    lines.clear();
    ctx.SetResolveConflictMode(rcmDontSave);
    Recover();
    // Skip refuses both files because f.txt exists, and warns once for each of them.
    EXPECT_EQ(Lines("Warning: Skip file " + (out / "f.txt").string() + ". (Already exists)").size(), 2u);

    lines.clear();
    ctx.SetResolveConflictMode(rcmOvewrite);
    Recover();
    // Files from before the run are overwritten; a namesake this run wrote
    // is not: the second file takes the next free name.
    EXPECT_EQ(Lines("Overwrite file " + (out / "f.txt").string()).size(), 1u);
    // f.txt now holds the first file. The second takes f[4], since f[2] and f[3] are left from the
    // rename run.
    EXPECT_EQ(ReadFile(out / "f.txt"), AsString(Pattern(3000, 1)));
    EXPECT_EQ(ReadFile(out / "f[4].txt"), AsString(Pattern(2000, 2)));
    EXPECT_EQ(Lines("Warning: " + (out / "f.txt").string() + " is a file this recovery has written; it was not "
                    "overwritten. The recovered file is written as " + (out / "f[4].txt").string() + ".").size(), 1u);
    EXPECT_EQ(Lines("Recovering completed.").size(), 1u);
    // Five files: the old f[1], the rename run's two, the overwritten f.txt and f[4].
    EXPECT_EQ(FilesBelow(out).size(), 5u);
  }
  // The setting is static, so it is put back for the tests that follow.
  platform::TTargetFolder::SetUnnamedFilesAllowed(true);
}

// A symbolic link named f.txt points out of the target; overwriting must replace the link and not
// write through it.
TEST_F(RecoveryTest, OverwriteNeverFollowsALinkAtTheName) {
  AddFile(40, 5, u"f.txt", Pattern(100, 1));
  ScanAndTickAll();
  fs::create_directories(out);
  std::ofstream(base / "elsewhere") << "keep";
  fs::create_symlink(base / "elsewhere", out / "f.txt");
  ctx.SetResolveConflictMode(rcmOvewrite);
  Recover();
  // The link itself is replaced; what it pointed to stays untouched.
  EXPECT_EQ(ReadFile(base / "elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "f.txt"));
  // The new f.txt is a plain file of the recovered 100 bytes.
  EXPECT_EQ(fs::file_size(out / "f.txt"), 100u);
}

// Five files of 300000 bytes each; the view cancels once the third file's level has gone past 30.
TEST_F(RecoveryTest, CancelDuringTheThirdOfFiveFiles) {
  for (int i = 0; i < 5; ++i) AddFile(40 + i, 5, u"f" + ToUtf16(std::to_string(i)) + u".bin", Pattern(300000, i));
  ScanAndTickAll();
  // Counts levels whose titles start with Create file; during the third of them, an update with
  // progress above 30 cancels that level.
  struct CancelThird final : IProgressExView {
    int files = 0;
    void AddItem(IProgressExInfo& i) override {
      if (i.GetTitle().rfind("Create file", 0) == 0) ++files;
    }
    void UpdateItem(IProgressExInfo& i) override {
      if (files == 3 && i.GetTitle().rfind("Create file", 0) == 0 && i.GetProgress() > 30) i.Cancel();
    }
    void CloseItem(IProgressExInfo&) override {}
    void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override {}
  };
  auto cancel = std::make_shared<CancelThird>();
  ProgressEx::AddView(cancel);
  ctx.SetKernelCopy(false); // progress every 64 KiB rather than per run
  Recover();
  ProgressEx::RemoveView(cancel);
  // The file being written when the cancel came is removed, with its
  // hidden part: nothing incomplete stays under a real name.
  EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"f0.bin", "f1.bin"}));
  // f1.bin is whole: files finished before the cancel are kept as written.
  EXPECT_EQ(fs::file_size(out / "f1.bin"), 300000u);
  EXPECT_EQ(Lines("Warning: Cancelled: ").size(), 1u);
  EXPECT_TRUE(Lines("Recovering completed.").empty());
  EXPECT_EQ(Lines("Error: canceled").size(), 2u); // the file's level and the recovery's
}

TEST_F(RecoveryTest, DataTheSourceCannotDeliverAreAnErrorNotZeros) {
  AddFile(40, 5, u"cut.bin", Pattern(3000, 1));   // clusters 200-205
  AddFile(41, 5, u"whole.bin", Pattern(500, 2));  // cluster 206
  ScanAndTickAll();
  // The disk fails after the scan: the image now ends 1000 bytes into cut.bin.
  fs::resize_file(base / "volume.img", 200 * 512 + 1000);
  Recover();
  // Of cut.bin, only the 1000 bytes the image still holds are kept, under .incomplete. whole.bin
  // sits at cluster 206, byte 105472, wholly past the new end at 103400, so nothing of it is
  // written.
  EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"cut.bin.incomplete"}));
  EXPECT_EQ(ReadFile(out / "cut.bin.incomplete"), AsString(Pattern(3000, 1)).substr(0, 1000));
  const auto errors = Lines("Error: The data of ");
  // One error for each file, in order, each naming the byte where reading stopped.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("cut.bin could not be read from byte 1000 on (an I/O error or the end of the image)"),
            std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("whole.bin could not be read from byte 0 on"), std::string::npos) << errors[1];
}

// huge.bin claims 2^40 bytes but maps one cluster at 300. Its 512 readable bytes are kept as
// .incomplete, and after.bin is still written whole.
TEST_F(RecoveryTest, ADamagedSizeNeitherFillsTheTargetNorEndsTheRun) {
  // 40 claims a terabyte but its runs map one cluster; 41 is sound.
  RecordBuilder r;
  r.Flags(0).Resident(0x30, test::FileNameValue(5, u"huge.bin", 1, 512), 1)
      .NonResident(0x80, EncodeRuns({{1, 300}}), 0, 0, std::int64_t{1} << 40, 2, u"", std::int64_t{1} << 40);
  vb.SetRecord(40, r.Build());
  vb.WriteClusters(300, Pattern(512, 3));
  AddFile(41, 5, u"after.bin", Pattern(1000, 4));
  ScanAndTickAll();
  answer.yes = true; // the question about the terabyte: go on
  Recover();
  EXPECT_EQ(ReadFile(out / "after.bin"), AsString(Pattern(1000, 4)));
  EXPECT_EQ(ReadFile(out / "huge.bin.incomplete"), AsString(Pattern(512, 3)));
  // Runs that end early are not blamed on the disk.
  EXPECT_EQ(Lines("could not be read from byte 512 on: the volume no longer describes where the rest of its data "
                  "is").size(), 1u);
  // The early end of huge.bin's runs is not logged as an I/O error, and no free-space error
  // appears although huge.bin claims 2^40 bytes.
  EXPECT_TRUE(Lines("I/O error").empty());
  EXPECT_TRUE(Lines("Insufficient free space").empty());
}

TEST_F(RecoveryTest, ThousandsOfOneNameAreNumberedInFlatMode) {
  // Files of one name from many folders land in one folder: each gets the
  // next free number, and numbers already taken on the target are passed.
  VolumeBuilder many{6100, 512, 32768};
  // vb is replaced before any record is added, so this test's volume has 6100 records and 32768
  // clusters.
  vb = many;
  constexpr int kFiles = 3000;
  // Record 40 + 2i is folder di, and 41 + 2i is its one-byte resident same.txt: 3000 of each,
  // ending at record 6039.
  for (int i = 0; i < kFiles; ++i) {
    AddFolder(40 + 2 * i, 5, u"d" + ToUtf16(std::to_string(i)));
    vb.SetRecord(41 + 2 * i, RecordBuilder().Flags(0)
                                 .Resident(0x30, test::FileNameValue(40 + 2 * i, u"same.txt", 1, 1), 1)
                                 .Resident(0x80, Bytes(1, std::byte{'a'}), 2).Build());
  }
  ScanAndTickAll();
  fs::create_directories(out);
  // same[2].txt is taken beforehand and must be passed over. Names go same, [1], [3] and on, so
  // the 3000th file is same[3000].
  std::ofstream(out / "same[2].txt") << "mine";
  ctx.SetRestoreMode(rmFlat);
  ctx.SetResolveConflictMode(rcmRename);
  Recover();
  EXPECT_EQ(ReadFile(out / "same[2].txt"), "mine");
  EXPECT_TRUE(fs::exists(out / "same.txt"));
  EXPECT_TRUE(fs::exists(out / "same[1].txt"));
  EXPECT_TRUE(fs::exists(out / ("same[" + std::to_string(kFiles) + "].txt")));
  // The 3000 recovered files plus the one that was there before.
  EXPECT_EQ(FilesBelow(out).size(), static_cast<std::size_t>(kFiles + 1));
}

TEST_F(RecoveryTest, FilesLandAtEveryDepthOfADeepTree) {
  // Forty folders one inside the other, files at several depths: the next
  // folder opens from those still open, deeper than they are kept too.
  VolumeBuilder deep{128, 512, 8192};
  vb = deep;
  nextLcn = 400; // past the larger $MFT
  std::vector<std::string> path;
  for (int i = 0; i < 40; ++i) {
    // Folder Li is record 40 + i and lies inside Li-1 (record 39 + i); L0 lies inside record 5.
    AddFolder(40 + i, i == 0 ? 5 : 39 + i, u"L" + ToUtf16(std::to_string(i)));
    path.push_back("L" + std::to_string(i));
  }
  // Pairs of depth and record, out of depth order, so files go into shallow and deep folders in
  // turn.
  const std::pair<int, int> files[] = {{2, 90}, {36, 91}, {39, 92}, {0, 93}, {33, 94}};
  for (const auto& [depth, record] : files)
    AddFile(record, 40 + depth, u"f" + ToUtf16(std::to_string(record)) + u".txt", Pattern(700, record));
  ScanAndTickAll();
  Recover();
  for (const auto& [depth, record] : files) {
    fs::path at = out;
    // Depth d is the path L0 to Ld, which is d + 1 folders.
    for (int i = 0; i <= depth; ++i) at /= path[static_cast<std::size_t>(i)];
    EXPECT_EQ(ReadFile(at / ("f" + std::to_string(record) + ".txt")), AsString(Pattern(700, record))) << depth;
  }
  EXPECT_EQ(FilesBelow(out).size(), std::size(files));
}

TEST_F(RecoveryTest, AFailedWriteLeavesNothingBehind) {
  AddFile(40, 5, u"big.bin", Pattern(300000, 1));
  ScanAndTickAll();
  // A file-size limit makes the target refuse the write, as a full disk does.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 100000 bytes is less than the 300000 to be written.
  small.rlim_cur = 100000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Recover();
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Neither the partial file nor any hidden part of it remains.
  EXPECT_TRUE(FilesBelow(out).empty());
  EXPECT_EQ(Lines("Error: Cannot write file").size(), 1u);
}

TEST_F(RecoveryTest, AReportLearnsEachFilesHashAndRunsWhileItIsCopied) {
  // Large enough to be hashed beside the copy, and a small one hashed at
  // once; a sparse run in the middle of a third is told as a hole.
  const Bytes big = Pattern(2 << 20, 1), small = Pattern(3000, 2);
  AddFile(40, 5, u"big.bin", big);
  AddFile(41, 5, u"small.bin", small);
  RecordBuilder r;
  // holes.bin is three 512-byte clusters; its middle run is given as {1, 0}, and the recovery
  // reports it as a hole.
  r.Flags(0).Resident(0x30, test::FileNameValue(5, u"holes.bin", 1, 3 * 512), 1)
      .NonResident(0x80, EncodeRuns({{1, nextLcn}, {1, 0}, {1, nextLcn + 1}}), 0, 2, 3 * 512, 2);
  vb.SetRecord(42, r.Build());
  // Only the two real clusters get data, 1024 bytes at nextLcn and nextLcn + 1.
  vb.WriteClusters(nextLcn, Pattern(1024, 3));
  ScanAndTickAll();
  struct TSeenFiles final : IRecoveryObserver {
    std::map<std::string, TRecoveredFile> Files;
    // Keyed by file name alone, so a later file of the same name would replace an earlier entry.
    void FileDone(const TRecoveredFile& AFile) override { Files[fs::path(AFile.TargetPath).filename()] = AFile; }
  } seen;
  ctx.SetRecoveryObserver(&seen);
  ctx.SetHash(true);
  Recover();
  ctx.SetRecoveryObserver(nullptr);
  ASSERT_EQ(seen.Files.size(), 3u);
  EXPECT_EQ(seen.Files["big.bin"].Sha256, test::Sha256OfBytes(big.data(), big.size()));
  EXPECT_EQ(seen.Files["small.bin"].Sha256, test::Sha256OfBytes(small.data(), small.size()));
  for (const auto& [name, file] : seen.Files) {
    // Each report's hash matches the file written, and its runs follow one another from offset 0
    // without gaps up to Bytes.
    EXPECT_EQ(file.Sha256, test::Sha256OfFile((out / name).string())) << name;
    std::int64_t covered = 0;
    for (const TByteRun& run : file.Runs) {
      EXPECT_EQ(run.FileOffset, covered) << name;
      covered += run.Length;
    }
    EXPECT_EQ(covered, file.Bytes) << name;
  }
  const auto& holes = seen.Files["holes.bin"].Runs;
  ASSERT_EQ(holes.size(), 3u);
  // The hole has no source offset (-1) and is not resident, and the third run reads from further
  // on than the first.
  EXPECT_EQ(holes[1].SourceOffset, -1);
  EXPECT_FALSE(holes[1].Resident);
  EXPECT_GT(holes[2].SourceOffset, holes[0].SourceOffset);
}

TEST_F(RecoveryTest, NamedStreamsGoWhereTheyAreAsked) {
  RecordBuilder r;
  // download.zip has 5 bytes of data and a 26-byte stream named Zone.Identifier.
  r.Flags(0).Resident(0x30, test::FileNameValue(5, u"download.zip", 1, 5), 1)
      .Resident(0x80, Bytes(5, std::byte{'z'}), 2)
      .Resident(0x80, Bytes(26, std::byte{'i'}), 3, u"Zone.Identifier");
  vb.SetRecord(40, r.Build());
  ScanAndTickAll();
  const std::string stream(26, 'i');
  // Reads user.Zone.Identifier of the file into a 64-byte buffer; any failure, including a target
  // without extended attributes, gives an empty string.
  const auto xattr = [&](const std::filesystem::path& APath) {
    char value[64] = {};
    const ssize_t n = ::getxattr(APath.c_str(), "user.Zone.Identifier", value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
  };
  // Each mode runs on an emptied target; the main data comes out the same in all three.
  for (const TStreamsMode mode : {TStreamsMode::Xattr, TStreamsMode::Files, TStreamsMode::Skip}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::filesystem::remove_all(out);
    ctx.SetStreams(mode);
    Recover();
    EXPECT_EQ(ReadFile(out / "download.zip"), "zzzzz");
    const bool asFile = std::filesystem::exists(out / "download.zip:Zone.Identifier");
    switch (mode) {
    case TStreamsMode::Xattr: // where the target keeps none, a file beside it
      EXPECT_TRUE(xattr(out / "download.zip") == stream ||
                  (asFile && ReadFile(out / "download.zip:Zone.Identifier") == stream));
      break;
    case TStreamsMode::Files:
      ASSERT_TRUE(asFile);
      EXPECT_EQ(ReadFile(out / "download.zip:Zone.Identifier"), stream);
      EXPECT_EQ(xattr(out / "download.zip"), "");
      break;
    case TStreamsMode::Skip:
      EXPECT_FALSE(asFile);
      EXPECT_EQ(xattr(out / "download.zip"), "");
      EXPECT_EQ(Lines("was not restored (streams are skipped)").size(), 1u);
      break;
    }
  }
}

TEST_F(RecoveryTest, EncryptedFilesAreReportedNotWritten) {
  // AddFile writes data to clusters 200-203 and moves nextLcn on. The record is then replaced by
  // one that maps those clusters with the encrypted bit set.
  AddFile(40, 5, u"secret.txt", Pattern(2000, 1));
  RecordBuilder r;
  r.Flags(0).Resident(0x30, test::FileNameValue(5, u"secret.txt", 1, 2000), 1)
      .NonResident(0x80, EncodeRuns({{4, 200}}), 0, 3, 2000, 2);
  Bytes built = r.Build();
  test::Put16(built, r.AttributeOffset(1) + 12, 0x4000); // the $DATA attribute is encrypted
  vb.SetRecord(40, built);
  AddFile(41, 5, u"plain.txt", Pattern(100, 2));
  ScanAndTickAll();
  Recover();
  // Only plain.txt is written; the encrypted file gets an error line instead.
  EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"plain.txt"}));
  EXPECT_EQ(Lines("Error: Cannot recover " + (out / "secret.txt").string() +
                  ": the file is encrypted (EFS), and its data cannot be read as plain data.").size(), 1u);
}

TEST_F(RecoveryTest, StaleBytesPastTheInitializedSizeAreNotWritten) {
  // AddFile puts the 4096 bytes in clusters 200-207, and the record is then rebuilt with 1000 at
  // the field the comment names as the initialized size.
  AddFile(40, 5, u"grown.bin", Pattern(4096, 3));
  RecordBuilder r;
  r.Flags(0).Resident(0x30, test::FileNameValue(5, u"grown.bin", 1, 4096), 1)
      .NonResident(0x80, EncodeRuns({{8, 200}}), 0, 7, 4096, 2);
  Bytes built = r.Build();
  test::Put64(built, r.AttributeOffset(1) + 56, 1000); // only the first 1000 bytes were ever written
  vb.SetRecord(40, built);
  ScanAndTickAll();
  Recover();
  const std::string data = ReadFile(out / "grown.bin");
  // The file keeps its full size, but bytes from 1000 on are zeros and not what the clusters hold.
  ASSERT_EQ(data.size(), 4096u);
  EXPECT_EQ(data.substr(0, 1000), AsString(Pattern(4096, 3)).substr(0, 1000));
  EXPECT_EQ(data.substr(1000), std::string(3096, '\0'));
}

TEST_F(RecoveryTest, TooLittleSpaceAsksFirst) {
  // A file that claims a petabyte in one sparse run.
  vb.SetRecord(40, RecordBuilder().Flags(0).Resident(0x30, test::FileNameValue(5, u"huge.bin", 1), 1)
                       .NonResident(0x80, EncodeRuns({{std::int64_t{1} << 41, 0}}), 0, (std::int64_t{1} << 41) - 1,
                                    std::int64_t{1} << 50, 2)
                       .Build());
  AddFile(41, 5, u"small.txt", Pattern(100, 1));
  ScanAndTickAll();
  answer.yes = false;
  Recover();
  ASSERT_EQ(answer.asked.size(), 1u);
  // The question counts 2^50 bytes plus small.txt's 100.
  const std::string total = std::to_string((std::int64_t{1} << 50) + 100);
  EXPECT_EQ(answer.asked[0].rfind("Insufficient free space on target drive. " + total + " bytes required. The files need ", 0), 0u)
      << answer.asked[0];
  EXPECT_NE(answer.asked[0].find("bytes and a margin of 1,000,000; "), std::string::npos) << answer.asked[0];
  EXPECT_TRUE(answer.asked[0].ends_with(" Do you want to continue?")) << answer.asked[0];
  // Declining stops the run before anything is made: there is no target folder and no log line.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(lines.empty());

  // Going on anyway: the huge file is refused by itself, and the small one
  // after it is written.
  answer.yes = true;
  Recover();
  // Going on, the huge file fails with its own 2^50 bytes, and the run still completes.
  EXPECT_EQ(Lines("Error: Insufficient free space on target drive. " + std::to_string(std::int64_t{1} << 50) +
                  " bytes required.").size(), 1u);
  EXPECT_TRUE(fs::exists(out / "small.txt"));
  EXPECT_EQ(Lines("Recovering completed.").size(), 1u);
}

// Plain data move inside the kernel, the rest through the buffer: on every
// fixture (sparse, compressed, resident, fragmented files, runs continued in
// extension records) both ways write the same bytes.
TEST(KernelCopy, WritesTheSameBytesAsReadingAndWriting) {
  // Each fixture is recovered twice with fresh contexts, once with kernel copy and once without,
  // every question answered yes, and the two trees are compared by hash.
  for (const auto& f : test::AllFixtures()) {
    SCOPED_TRACE(f.name);
    const fs::path base = test::UniqueTempPath("velmoran-kernel-copy-" + f.name);
    platform::ScopedDrive drive(f.imagePath);
    std::map<bool, fs::path> outs;
    for (bool kernel : {true, false}) {
      TNTFSRecoveryContext ctx;
      Answer answer;
      answer.yes = true;
      ctx.SetMessages(&answer);
      ctx.SetSourceDrive(drive.Name() + "\\");
      ctx.ProcessScan();
      ctx.CheckAll(ctx.TreeItems(), true);
      outs[kernel] = base / (kernel ? "kernel" : "plain");
      ctx.SetTargetDir(outs[kernel].string());
      ctx.SetKernelCopy(kernel);
      ctx.ProcessRecover();
    }
    std::size_t compared = 0;
    // Walks the kernel tree; every file in it must also exist in the plain tree with the same
    // hash.
    for (const auto& e : fs::recursive_directory_iterator(outs[true])) {
      if (!e.is_regular_file()) continue;
      const fs::path other = outs[false] / fs::relative(e.path(), outs[true]);
      ASSERT_TRUE(fs::exists(other)) << other;
      EXPECT_EQ(test::Sha256OfFile(e.path().string()), test::Sha256OfFile(other.string())) << e.path();
      ++compared;
    }
    // At least one file must have been compared, so an empty recovery does not pass.
    EXPECT_GT(compared, 0u);
    fs::remove_all(base);
  }
}

} // namespace
} // namespace velmoran
