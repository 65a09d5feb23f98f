// The browse tree from small hand-made item sets.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "common/text.h"
#include "ntfs/ntfs_utils.h"
#include "recovery/browse_tree.h"

namespace velmoran {
namespace {

class BuildTreeTest : public ::testing::Test {
protected:
  BuildTreeTest() {
    roots.Add(MakeMFTRef(5), MFT_REF{0}, u"C:", true, false);
    roots.Add(MakeMFTRef(1), MFT_REF{0}, u"???", true, true);
  }
  PItemInfo Dir(std::int64_t record, std::int64_t parent, const char16_t* name, bool deleted = true) {
    return items.Add(MakeMFTRef(record), MFT_REF{parent | (std::int64_t{3} << 48)}, name, true, deleted);
  }
  PItemInfo File(std::int64_t record, std::int64_t parent, const char16_t* name) {
    return items.Add(MakeMFTRef(record), MakeMFTRef(parent), name, false, true);
  }
  // Every node's full path, depth first.
  std::vector<std::string> Paths(const std::u16string& mask = u"*.*") {
    tree.Build(roots, items, mask);
    std::vector<std::string> out;
    Collect(tree.Nodes(), out);
    return out;
  }
  void Collect(const PExList& list, std::vector<std::string>& out) {
    ForEachPointer<PTreeItemInfo>(list, [&](PTreeItemInfo t, TExListBookmark) {
      out.push_back(ToUtf8(GetFullName(t, true)));
      if (t->SubItems) Collect(t->SubItems, out);
    });
  }

  TItemList roots;
  TItemList items;
  TBrowseTree tree; // last: its nodes point into the items
};

TEST_F(BuildTreeTest, FilesUnderTheirFormerFolders) {
  Dir(30, 5, u"Docs", false);
  Dir(31, 30, u"Old");
  File(40, 31, u"a.txt");
  File(41, 5, u"root.txt");
  Dir(32, 5, u"Empty");
  Dir(33, 32, u"EmptyToo");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"C:", "C:\\Docs", "C:\\Docs\\Old", "C:\\Docs\\Old\\a.txt",
                                               "C:\\root.txt"}));
}

TEST_F(BuildTreeTest, LostParentsGoBelowTheLostRoot) {
  File(40, 77, u"orphan.txt");      // parent record gone
  File(41, 42, u"child.txt");       // parent record is now a file
  File(42, 5, u"file.txt");
  PItemInfo self = File(43, 43, u"self.txt"); // names itself as parent
  EXPECT_EQ(Paths(), (std::vector<std::string>{"C:", "C:\\file.txt", "???", "???\\orphan.txt", "???\\child.txt",
                                               "???\\self.txt"}));
  // The tree places items and changes none of them.
  EXPECT_EQ(MFTRefNumber(self->DirREF), 43);
}

TEST_F(BuildTreeTest, ParentCyclesAreBroken) {
  Dir(30, 31, u"A");
  Dir(31, 30, u"B");
  File(40, 30, u"in-a.txt");
  File(41, 31, u"in-b.txt");
  // A is walked first and goes below B; B would close a cycle and goes to ???.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"???", "???\\B", "???\\B\\A", "???\\B\\A\\in-a.txt",
                                               "???\\B\\in-b.txt"}));
}

TEST_F(BuildTreeTest, MaskFiltersFilesAndPrunesFolders) {
  Dir(30, 5, u"Docs");
  File(40, 30, u"Report.TXT");
  File(41, 30, u"Report.doc");
  Dir(31, 5, u"Pics");
  File(42, 31, u"x.jpg");
  EXPECT_EQ(Paths(u"*.txt"), (std::vector<std::string>{"C:", "C:\\Docs", "C:\\Docs\\Report.TXT"}));
  // Nothing matches: both roots go.
  EXPECT_TRUE(Paths(u"*.none").empty());
  EXPECT_THROW(Paths(u"[x"), Exception);
}

TEST_F(BuildTreeTest, FullNamesWithAndWithoutRoot) {
  Dir(30, 5, u"Docs");
  File(40, 30, u"Report.doc");
  Paths();
  PTreeItemInfo root = nullptr;
  auto top = tree.Nodes()->GetItems();
  ASSERT_TRUE(top->MoveNext());
  top->ReadData(&root);
  PTreeItemInfo docs = nullptr, report = nullptr;
  root->SubItems->GetItems()->MoveNext();
  auto sub = root->SubItems->GetItems();
  sub->MoveNext();
  sub->ReadData(&docs);
  auto leaf = docs->SubItems->GetItems();
  leaf->MoveNext();
  leaf->ReadData(&report);
  EXPECT_EQ(GetFullName(report, false), u"Docs\\Report.doc");
  EXPECT_EQ(GetFullName(report, true), u"C:\\Docs\\Report.doc");
  EXPECT_EQ(GetFullName(root, false), u"C:");
}

TEST_F(BuildTreeTest, FoldersNestedHundredsOfThousandsDeep) {
  // Legal on NTFS, and far deeper than any stack: building, ticking,
  // listing, pruning and freeing the tree all work without recursion. Half
  // the chain is listed before its parents, half after.
  constexpr std::int64_t kDepth = 200000;
  for (std::int64_t n = kDepth / 2; n < kDepth; ++n) Dir(100 + n, n == 0 ? 5 : 99 + n, u"d");
  for (std::int64_t n = 0; n < kDepth / 2; ++n) Dir(100 + n, n == 0 ? 5 : 99 + n, u"d");
  File(100 + kDepth, 99 + kDepth, u"deep.txt");
  Dir(50, 5, u"empty"); // pruned
  tree.Build(roots, items, u"*.*");
  std::int32_t deepest = 0;
  std::int64_t nodes = 0;
  ForEachTreeNode(tree.Nodes(), [&](PTreeItemInfo, std::int32_t depth) {
    deepest = std::max(deepest, depth);
    ++nodes;
  });
  EXPECT_EQ(deepest, kDepth + 1);
  EXPECT_EQ(nodes, kDepth + 2); // drive root, folders, file; empty folders are pruned

  PTreeItemInfo root = nullptr;
  ForEachPointer<PTreeItemInfo>(tree.Nodes(), [&](PTreeItemInfo t, TExListBookmark) {
    if (!root) root = t;
  });
  ToggleChecked(tree, root);
  std::int64_t checked = 0;
  ForEachTreeNode(tree.Nodes(), [&](PTreeItemInfo t, std::int32_t) { checked += t->Data->Checked ? 1 : 0; });
  EXPECT_EQ(checked, kDepth + 2);
  tree.SmartCheck(tree.Nodes());
}

} // namespace
} // namespace velmoran
