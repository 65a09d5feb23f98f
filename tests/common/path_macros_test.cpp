/*
 * Tests the table of system folder macros and the conversion between "*NAME*" macro form and real
 * paths. SetUp fixes HOME and the XDG folders, so every table entry resolves to a known path. The
 * first test checks the size, order and some entries of the table. The second expands a leading
 * macro, matching the name whatever its case. The third replaces a known path prefix with its
 * macro and checks that expanding the result gives the input back.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include "common/path_macros.h"

namespace velmoran {
namespace {

// A table resolved under a home of the test's own.
class PathMacros : public ::testing::Test {
protected:
  // SetUp runs before each test builds its TSysPaths, so the table resolves under /home/tester;
  // the overwrite flag 1 replaces the running user's own values.
  void SetUp() override {
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_DATA_HOME", "/home/tester/.local/share", 1);
    setenv("XDG_CONFIG_HOME", "/home/tester/.config", 1);
  }
};

TEST_F(PathMacros, TableOrderAndValues) {
  const TSysPaths paths;
  // The table holds 50 entries, and an entry's index matches its CSIDL, as entry 28 shows.
  ASSERT_EQ(paths.Count(), 50u);
  EXPECT_EQ(paths.Get(0).Name, "ADMINTOOLS");
  EXPECT_EQ(paths.Get(28).Name, "LOCAL_APPDATA");
  EXPECT_EQ(paths.Get(28).CSIDL, 28);
  EXPECT_EQ(paths.Get(28).Path, "/home/tester/.local/share");
  EXPECT_EQ(paths.Get(49).Name, "WINDOWS");
  EXPECT_EQ(paths.Get(22).Name, "DRIVES");
  EXPECT_EQ(paths.Get(22).Path, ""); // virtual folders have no path
}

TEST_F(PathMacros, Announce) {
  const TSysPaths paths;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"*LOCAL_APPDATA*/Velmoran", "/home/tester/.local/share/Velmoran"},
      {"*local_appdata*/Velmoran", "/home/tester/.local/share/Velmoran"},
      {"/already/expanded", "/already/expanded"},
      {"*LOCAL_APPDATA/Velmoran", ""},
      {"*NO_SUCH*/x", ""},
      {"/x/*LOCAL_APPDATA*/y", ""},
      {"*DRIVES*/name", "/name"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.AnnouncePath(c.in, '*'), c.out) << c.in;
}

TEST_F(PathMacros, Denounce) {
  const TSysPaths paths;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/tester/.local/share/Velmoran/Err.log", "*LOCAL_APPDATA*/Velmoran/Err.log"},
      {"/home/tester/Documents/a.txt", "*MYDOCUMENTS*/a.txt"}, // before PERSONAL in table order
      {"/home/tester/.local/shareLow/x", "*LOCAL_APPDATA*Low/x"},
      {"/srv/elsewhere", "/srv/elsewhere"},
  };
  // The prefix is matched by characters rather than by whole folder names, so ".local/shareLow"
  // becomes "*LOCAL_APPDATA*Low".
  for (const auto& c : cases) {
    EXPECT_EQ(paths.DenouncePath(c.in, '*'), c.out) << c.in;
    // Expanding the denounced form must give the input back, and that includes paths that hold no
    // macro.
    EXPECT_EQ(paths.AnnouncePath(paths.DenouncePath(c.in, '*'), '*'), c.in) << c.in;
  }
}

} // namespace
} // namespace velmoran
