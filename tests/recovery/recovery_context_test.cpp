/*
 * Checks settings of TNTFSRecoveryContext that need no scan. These are how a target folder and an
 * empty mask are normalised, which letter a source drive gives and which targets it refuses. It
 * also checks how StoreState and RestoreState carry settings through an INI file, with defaults
 * for a missing file and for values out of range.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/fixtures.h"

#include "recovery/recovery_context.h"

namespace velmoran {
namespace {

TEST(TNTFSRecoveryContext, TargetDirectoryAndMask) {
  TNTFSRecoveryContext ctx;
  // Each pair is what SetTargetDir gets and what GetTargetDir gives back: one trailing slash is
  // added where none is, and an empty folder becomes the root.
  const std::pair<const char*, const char*> dirs[] = {{"/out", "/out/"}, {"/out/", "/out/"}, {"", "/"}};
  for (auto [in, out] : dirs) {
    ctx.SetTargetDir(in);
    EXPECT_EQ(ctx.GetTargetDir(), out);
  }
  ctx.SetMask(u"");
  EXPECT_EQ(ctx.Mask(), u"*.*");
  ctx.SetSourceDrive("C:\\");
  EXPECT_EQ(ctx.GetSourceDriveLetter(), 'C');
  // A target on the source drive is refused whatever the case of its letter, while another drive
  // or a UNC share passes.
  EXPECT_FALSE(ctx.TargetDirIsValid("c:\\restore"));
  EXPECT_TRUE(ctx.TargetDirIsValid("D:\\restore"));
  EXPECT_TRUE(ctx.TargetDirIsValid("\\\\server\\share\\dir"));
  ctx.SetSourceDrive("");
  EXPECT_EQ(ctx.GetSourceDriveLetter(), '\0');
}

TEST(TNTFSRecoveryContext, StateRoundTripAndDefaults) {
  const std::filesystem::path path = test::UniqueTempPath("velmoran-history-test.ini");
  // Removed first, so the fresh context writes into an empty file and its stored defaults are what
  // gets read back.
  std::filesystem::remove(path);
  {
    TNTFSRecoveryContext fresh;
    platform::TIniFile ini(path.string());
    fresh.StoreState(ini);
    EXPECT_EQ(ini.ReadString("Source", "Drive", "?"), "");
    EXPECT_EQ(ini.ReadInteger("Target", "ResolveConflict", 9), 0);
  }
  std::filesystem::remove(path);
  {
    TNTFSRecoveryContext ctx;
    // The file was removed again, so RestoreState finds nothing and the defaults show: drive c:\,
    // no target, tree mode and rename on conflict.
    ctx.RestoreState(platform::TIniFile(path.string()));
    EXPECT_EQ(ctx.SourceDrive(), "c:\\");
    EXPECT_EQ(ctx.GetTargetDir(), "");
    EXPECT_EQ(ctx.GetRestoreMode(), rmTree);
    EXPECT_EQ(ctx.GetResolveConflictMode(), rcmRename);

    ctx.SetSourceDrive("E:\\");
    ctx.SetTargetDir("/restore");
    ctx.SetRestoreMode(rmFlat);
    ctx.SetResolveConflictMode(rcmDontSave);
    platform::TIniFile ini(path.string());
    ctx.StoreState(ini);
    TNTFSRecoveryContext back;
    back.RestoreState(ini);
    EXPECT_EQ(back.SourceDrive(), "E:\\");
    // The target comes back with the trailing slash that SetTargetDir added.
    EXPECT_EQ(back.GetTargetDir(), "/restore/");
    EXPECT_EQ(back.GetRestoreMode(), rmFlat);
    EXPECT_EQ(back.GetResolveConflictMode(), rcmDontSave);
  }
  // Values out of range in a hand-edited file fall back to the defaults.
  std::ofstream(path) << "[Target]\nMode=7\nResolveConflict=-1\n";
  TNTFSRecoveryContext edited;
  edited.RestoreState(platform::TIniFile(path.string()));
  EXPECT_EQ(edited.GetRestoreMode(), rmTree);
  EXPECT_EQ(edited.GetResolveConflictMode(), rcmRename);
  std::filesystem::remove(path);
}

} // namespace
} // namespace velmoran
