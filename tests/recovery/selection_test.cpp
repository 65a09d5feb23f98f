/*
 * Exercises a recovery context's tick logic on a small hand-made tree and checks every node's tick
 * state after each action. The fixture constructor adds root C: (record 5) and a second root, then
 * folders A and B and four files with set overwritten shares and sizes, and runs a search so the
 * tree exists before any test body runs. Node finds a tree node by its full path, and States walks
 * the tree depth first into one "name=state" string. In the expected strings 0 means unticked, 1
 * ticked and 2 partly ticked.
 */
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/text.h"
#include "recovery/recovery_context.h"

namespace velmoran {
namespace {

using Ctx = TNTFSRecoveryContext;

// C:\A\B\{f1 0 %, f2 4.99 %}, C:\A\g 5 %, C:\h 100 %.
class SelectionTest : public ::testing::Test {
public:
  SelectionTest() {
    ctx.ScanResult().Roots.Add(MakeMFTRef(5), MFT_REF{0}, u"C:", true, false);
    // No item has this root as parent, and it never appears in an expected state string.
    ctx.ScanResult().Roots.Add(MakeMFTRef(1), MFT_REF{0}, u"???", true, true);
    Add(30, 5, u"A", true, 0);
    Add(31, 30, u"B", true, 0);
    Add(40, 31, u"f1", false, 0.0, 100);
    Add(41, 31, u"f2", false, 4.99, 200);
    // The shares 4.99 and 5.0 sit on either side of SmartCheck's line: from a fully ticked tree,
    // "good files only" keeps f1 and f2 and unticks g and h.
    Add(42, 30, u"g", false, 5.0, 300);
    Add(43, 5, u"h", false, 100.0, 400);
    // Builds the tree that Node and States walk, so every test body starts from an unticked tree.
    Search(u"*");
  }
  void Search(const char16_t* mask) {
    ctx.SetMask(mask);
    ctx.Search();
  }
  void Add(std::int64_t rec, std::int64_t parent, const char16_t* name, bool dir, double pct, std::int64_t size = 0) {
    PItemInfo i = ctx.ScanResult().Items.Add(MakeMFTRef(rec), MakeMFTRef(parent), name, dir, true);
    i->OverwritePercent = pct;
    i->DataSize = size;
  }
  PTreeItemInfo Node(const std::string& path) { return Find(ctx.TreeItems(), path); }
  // Recursive search in which the first match wins. The found guards stop any later match from
  // replacing it while ForEachPointer finishes its pass. The result is nullptr when no node's full
  // name equals path.
  PTreeItemInfo Find(const PExList& list, const std::string& path) {
    PTreeItemInfo found = nullptr;
    ForEachPointer<PTreeItemInfo>(list, [&](PTreeItemInfo t, TExListBookmark) {
      if (!found && ToUtf8(Ctx::GetFullName(t, true)) == path) found = t;
      if (!found && t->SubItems) found = Find(t->SubItems, path);
    });
    return found;
  }
  // "path=state" for every node, depth first.
  std::string States() {
    std::string out;
    Collect(ctx.TreeItems(), out);
    return out;
  }
  void Collect(const PExList& list, std::string& out) {
    ForEachPointer<PTreeItemInfo>(list, [&](PTreeItemInfo t, TExListBookmark) {
      // The root is printed as "C" so the expected strings stay short.
      out += t->Data->Name() == u"C:" ? "C" : ToUtf8(t->Data->Name());
      out += "=" + std::to_string(GetCheckState(ctx, t)) + " ";
      // The context's own count agrees with the walk.
      EXPECT_EQ(Ctx::CheckStateOf(t), GetCheckState(ctx, t)) << ToUtf8(t->Data->Name());
      if (t->SubItems) Collect(t->SubItems, out);
    });
  }
  Ctx ctx;
};

// Each step acts on the shared fixture, so the steps depend on running in order. After each step
// the tree's states are compared, and CountChecked must agree with GetCheckedList. For example,
// after "tick a deep file" the list's byte total is 100 and it holds one file, f1.
TEST_F(SelectionTest, TicksSpreadUpAndDown) {
  struct Step {
    const char* what;
    std::function<void(SelectionTest&)> act;
    const char* states;
  } steps[] = {
      {"tick a deep file", [](SelectionTest& t) { ToggleChecked(t.ctx, t.Node("C:\\A\\B\\f1")); },
       "C=2 A=2 B=2 f1=1 f2=0 g=0 h=0 "},
      {"tick its sibling", [](SelectionTest& t) { ToggleChecked(t.ctx, t.Node("C:\\A\\B\\f2")); },
       "C=2 A=2 B=1 f1=1 f2=1 g=0 h=0 "},
      {"untick both", [](SelectionTest& t) {
         ToggleChecked(t.ctx, t.Node("C:\\A\\B\\f1"));
         ToggleChecked(t.ctx, t.Node("C:\\A\\B\\f2"));
       }, "C=0 A=0 B=0 f1=0 f2=0 g=0 h=0 "},
      {"tick a folder", [](SelectionTest& t) { ToggleChecked(t.ctx, t.Node("C:\\A")); },
       "C=2 A=1 B=1 f1=1 f2=1 g=1 h=0 "},
      {"select all ticks a partly ticked root wholly", [](SelectionTest& t) { t.ctx.CheckAll(t.ctx.TreeItems(), true); },
       "C=1 A=1 B=1 f1=1 f2=1 g=1 h=1 "},
      {"untick all", [](SelectionTest& t) { t.ctx.CheckAll(t.ctx.TreeItems(), false); },
       "C=0 A=0 B=0 f1=0 f2=0 g=0 h=0 "},
      {"select all", [](SelectionTest& t) { t.ctx.CheckAll(t.ctx.TreeItems(), true); },
       "C=1 A=1 B=1 f1=1 f2=1 g=1 h=1 "},
      {"good files only", [](SelectionTest& t) { t.ctx.SmartCheck(t.ctx.TreeItems()); },
       "C=2 A=2 B=1 f1=1 f2=1 g=0 h=0 "},
      {"every child ticked, one of them partly: the folder is partly ticked", [](SelectionTest& t) {
         // Starts from an empty selection so that only f1 and g are ticked. A then holds a partly
         // ticked B and a ticked g, so A is 2.
         t.ctx.CheckAll(t.ctx.TreeItems(), false);
         ToggleChecked(t.ctx, t.Node("C:\\A\\B\\f1"));
         ToggleChecked(t.ctx, t.Node("C:\\A\\g"));
       }, "C=2 A=2 B=2 f1=1 f2=0 g=1 h=0 "},
  };
  for (const auto& s : steps) {
    s.act(*this);
    EXPECT_EQ(States(), s.states) << s.what;
    // The quick count agrees with the list in every state.
    std::int64_t listed = 0, files = 0, bytes = 0, listedFiles = 0;
    // GetCheckedList returns the byte total of the ticked items through its argument, and bytes is
    // compared against it.
    const PExList list = ctx.GetCheckedList(listed);
    ForEachPointer<PTreeItemInfo>(list, [&](PTreeItemInfo t, TExListBookmark) { listedFiles += t->Data->IsDirectory ? 0 : 1; });
    ctx.CountChecked(files, bytes);
    EXPECT_EQ(bytes, listed) << s.what;
    EXPECT_EQ(files, listedFiles) << s.what;
  }
  // The last step leaves f1 and g ticked.
  EXPECT_TRUE(ctx.HasChecked());
}

TEST_F(SelectionTest, ASearchStartsWithoutTicksAndNoTickHides) {
  // The same mask again: nothing stays ticked, roots included, and Select
  // All ticks everything.
  ToggleChecked(ctx, Node("C:\\h"));
  Search(u"*");
  EXPECT_EQ(States(), "C=0 A=0 B=0 f1=0 f2=0 g=0 h=0 ");
  EXPECT_FALSE(ctx.HasChecked());
  ctx.CheckAll(ctx.TreeItems(), true);
  EXPECT_EQ(States(), "C=1 A=1 B=1 f1=1 f2=1 g=1 h=1 ");
  // A mask that leaves a ticked file out: no tick hides outside the tree.
  Search(u"g");
  EXPECT_FALSE(ctx.HasChecked());
  // Both start at -1 so that a call leaving them untouched fails the check on files.
  std::int64_t files = -1, bytes = -1;
  ctx.CountChecked(files, bytes);
  EXPECT_EQ(files, 0);
  ctx.CheckAll(ctx.TreeItems(), true);
  ctx.CheckAll(ctx.TreeItems(), false);
  EXPECT_FALSE(ctx.HasChecked());
}

TEST_F(SelectionTest, CheckedListIsDepthFirstWithFoldersFirst) {
  // Ticking f1 lists its ancestors ahead of it. The size is f1's 100 bytes alone, because the
  // folders were added with size 0.
  ToggleChecked(ctx, Node("C:\\A\\B\\f1"));
  std::int64_t size = 0;
  const PExList list = ctx.GetCheckedList(size);
  std::vector<std::string> names;
  ForEachPointer<PTreeItemInfo>(list, [&](PTreeItemInfo t, TExListBookmark) { names.push_back(ToUtf8(t->Data->Name())); });
  EXPECT_EQ(names, (std::vector<std::string>{"C:", "A", "B", "f1"}));
  EXPECT_EQ(size, 100);
}

TEST_F(SelectionTest, NilIsHarmlessAndNothingTickedAtFirst) {
  EXPECT_FALSE(ctx.HasChecked());
  // Every call here gets a null node and must leave the empty selection as it was.
  SetCheckedState(ctx, nullptr, true, true, true);
  EXPECT_EQ(GetCheckState(ctx, nullptr), 0);
  EXPECT_EQ(ctx.GetChildrenCount(nullptr), 0);
  ctx.CheckAll(nullptr, true);
  ctx.SmartCheck(nullptr);
  EXPECT_FALSE(ctx.HasChecked());
}

} // namespace
} // namespace velmoran
