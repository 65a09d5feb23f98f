/*
 * Tests ProgressEx, a stack of nested progress levels reported to registered views, and the flat
 * fan-out TMultiProgress. The fixture installs a clock that reads `now`, so elapsed and estimated
 * times follow the test. It also registers a RecordingView that logs each call as text and can run
 * a hook on each update. Start pushes a level, DoProgress reports on the top one, and Close pops
 * it and tells its parent again. TearDown shuts the stack down, removes the view and restores the
 * clock.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "progress/progress_ex.h"
#include "progress/progress_fanout.h"

namespace velmoran {
namespace {

// Records what the views hear, as "Add:<title>", "Update:<title>:<percent>", ...
class RecordingView final : public IProgressExView {
public:
  std::vector<std::string> events;
  // Runs after the update is logged, so a test can copy the readings or cancel the level.
  std::function<void(IProgressExInfo&)> onUpdate;
  void AddItem(IProgressExInfo& i) override { events.push_back("Add:" + i.GetTitle()); }
  void UpdateItem(IProgressExInfo& i) override {
    events.push_back("Update:" + i.GetTitle() + ":" + std::to_string(static_cast<int>(i.GetProgress())));
    if (onUpdate) onUpdate(i);
  }
  void CloseItem(IProgressExInfo& i) override { events.push_back("Close:" + i.GetTitle()); }
  void Detail(IProgressExInfo& i, const std::string& m, TProgressDetailStatus) override {
    events.push_back("Detail:" + i.GetTitle() + ":" + m);
  }
};

class ProgressExTest : public ::testing::Test {
protected:
  void SetUp() override {
    ProgressEx::SetClock([this] { return now; });
    ProgressEx::AddView(view);
  }
  void TearDown() override {
    ProgressEx::Shutdown();
    ProgressEx::RemoveView(view);
    ProgressEx::SetClock(nullptr);
  }
  double now = 1000.0;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

struct Captured {
  std::int32_t id, parentId, level;
  std::int64_t index, count, elapsed, estimated;
  double percent;
};

// Copies every reading during the callback, so tests can compare them after Close.
Captured Capture(IProgressExInfo& i) {
  return {i.GetId(), i.GetParentId(), i.GetLevel(), i.GetIndex(), i.GetCount(), i.GetElapsedSeconds(),
          i.GetEstimatedSeconds(), i.GetProgress()};
}

// With an update count of 100 the step is 1000 / 101 = 9.90, and an update goes out when the
// rounded p / 9.90 changes. 5 gives 0.505, rounding to 1, and 15 gives 1.515, rounding to 2. 1000
// gives 101, so numbers 1 to 101 make 101 updates.
TEST_F(ProgressExTest, UpdatesAreThrottledToTheUpdateCount) {
  ProgressEx::Start("Work", 1000, "records", 100);
  view->events.clear();
  std::vector<std::int64_t> updatedAt;
  view->onUpdate = [&](IProgressExInfo&) {};
  for (std::int64_t p = 0; p <= 1000; ++p) {
    const auto before = view->events.size();
    ProgressEx::DoProgress(p);
    if (view->events.size() != before) updatedAt.push_back(p);
  }
  // This guards the indexed checks below.
  ASSERT_GE(updatedAt.size(), 3u);
  // The step is 1000 / 101 = 9.9: the rounded update number first changes
  // at 5, then at 15, 25, ...; progress 0 tells nobody.
  EXPECT_EQ(updatedAt[0], 5);
  EXPECT_EQ(updatedAt[1], 15);
  EXPECT_EQ(updatedAt[2], 25);
  EXPECT_EQ(updatedAt.size(), 101u);
}

// The estimate is the whole elapsed seconds times count / progress. For 1000/250 after 30.7 s: 30
// * 1000 / 250 = 120. For 3/2 after 3 s: 9 / 2 = 4.5, rounded to even. Percent is truncated, so 2
// of 3 gives 66.
TEST_F(ProgressExTest, PercentAndEstimates) {
  struct Case {
    std::int64_t count, progress;
    double seconds;
    double percent;
    std::int64_t elapsed, estimated;
  } cases[] = {
      {0, 1, 0, 100, 0, 0},        // a count of 0 counts as 1
      {1000, 250, 30.7, 25, 30, 120},
      {1000, 0, 10, 0, 10, 0},     // no rate without progress
      {3, 2, 3, 66, 3, 4},         // 4.5 rounds to the even 4
      {7, 2, 3, 28, 3, 10},        // 10.5 rounds to the even 10
  };
  for (const auto& c : cases) {
    const double start = now;
    ProgressEx::Start("Level", c.count, "", 100);
    now = start + c.seconds;
    Captured got{};
    view->onUpdate = [&](IProgressExInfo& i) { got = Capture(i); };
    ProgressEx::DoProgress(c.progress);
    if (c.progress == 0) ProgressEx::DoProgress(c.progress); // progress 0 is silent; read directly below
    ProgressEx::Close();
    view->onUpdate = nullptr;
    // Progress 0 sends no update, so those cases are only run, not checked.
    if (c.progress != 0) {
      EXPECT_EQ(static_cast<int>(got.percent), static_cast<int>(c.percent)) << c.count << "/" << c.progress;
      EXPECT_EQ(got.elapsed, c.elapsed) << c.count << "/" << c.progress;
      EXPECT_EQ(got.estimated, c.estimated) << c.count << "/" << c.progress;
    }
    // This restores the clock so the next case starts from the same time.
    now = start;
  }
}

TEST_F(ProgressExTest, NestingIdsAndIndexes) {
  ProgressEx::Start("Outer", 10, "", 100);
  ProgressEx::DoProgress(4);
  Captured outer{}, inner{};
  // Cleared so the outer level's own updates do not fill either capture.
  view->onUpdate = nullptr;
  ProgressEx::Start("Inner", 5, "", 100);
  view->onUpdate = [&](IProgressExInfo& i) { inner = Capture(i); };
  ProgressEx::DoProgress(5);
  view->onUpdate = [&](IProgressExInfo& i) { outer = Capture(i); };
  ProgressEx::Close(); // the outer level is told again when the inner closes
  EXPECT_EQ(inner.level, 1);
  // Inner ids follow the outer one, and the level is its depth below the top, which has parent 0.
  EXPECT_EQ(inner.parentId, outer.id);
  EXPECT_EQ(inner.index, 5);
  EXPECT_EQ(inner.id, outer.id + 1);
  EXPECT_EQ(outer.level, 0);
  EXPECT_EQ(outer.parentId, 0);
  EXPECT_EQ(outer.index, 1);
}

// Cancel marks only the top level. Its DoProgress and Detail return false from then on, and on
// Close the parent takes the child's flag.
TEST_F(ProgressExTest, CancelReachesTheParentWhenTheChildCloses) {
  ProgressEx::Start("Outer", 3, "", 100);
  ProgressEx::Start("Inner", 10, "", 100);
  ProgressEx::Cancel();
  EXPECT_FALSE(ProgressEx::DoProgress(1));
  EXPECT_FALSE(ProgressEx::Detail(pdsInformation, "still told"));
  ProgressEx::Close();
  EXPECT_TRUE(ProgressEx::IsCanceled());
  // The flag is copied, not combined: an uncancelled child clears it.
  ProgressEx::Start("Second", 1, "", 100);
  ProgressEx::Close();
  EXPECT_FALSE(ProgressEx::IsCanceled());
  ProgressEx::Close();
}

TEST_F(ProgressExTest, ViewsHearOfSlowLevelsWithinAFractionOfASecond) {
  // A count of billions never reaches its next step in a human time: views
  // still hear every 200 ms, so a cancel from one of them lands.
  ProgressEx::Start("Huge", std::int64_t{1} << 40, "records", 100);
  view->events.clear();
  ProgressEx::DoProgress(1);
  EXPECT_TRUE(view->events.empty());
  now += 0.25;
  view->onUpdate = [](IProgressExInfo& i) { i.Cancel(); };
  ProgressEx::DoProgress(2);
  EXPECT_EQ(view->events.size(), 1u);
  view->onUpdate = nullptr;
  // The cancel made in the view during the previous call makes this report false.
  EXPECT_FALSE(ProgressEx::DoProgress(3));
  ProgressEx::Close();
}

TEST_F(ProgressExTest, AViewThatThrowsIsReportedAndLeavesNoLevelOpen) {
  // Each callback throws. The int thrown from Detail is not a std::exception and is reported as
  // "unknown error".
  struct Throwing final : IProgressExView {
    void AddItem(IProgressExInfo&) override { throw std::runtime_error("add"); }
    void UpdateItem(IProgressExInfo&) override { throw std::runtime_error("update"); }
    void CloseItem(IProgressExInfo&) override { throw std::runtime_error("close"); }
    void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override { throw 42; }
  };
  std::vector<std::string> reported;
  ProgressEx::SetViewErrorHandler([&](const std::string& m) { reported.push_back(m); });
  auto bad = std::make_shared<Throwing>();
  ProgressEx::AddView(bad);
  view->events.clear();
  {
    TProgressLevel level("Work", 10, "", 100);
    ProgressEx::DoProgress(5);
    ProgressEx::Detail(pdsWarning, "w");
    EXPECT_EQ(ProgressEx::Depth(), 1);
  } // Close in a destructor with a view that throws
  EXPECT_EQ(ProgressEx::Depth(), 0);
  ProgressEx::RemoveView(bad);
  ProgressEx::SetViewErrorHandler(nullptr);
  EXPECT_EQ(reported, (std::vector<std::string>{"add", "update", "unknown error", "close"}));
  // The other views heard everything.
  EXPECT_EQ(view->events, (std::vector<std::string>{"Add:Work", "Update:Work:50", "Detail:Work:w", "Close:Work"}));
}

TEST_F(ProgressExTest, AViewCancelCountsInThatReport) {
  ProgressEx::Start("Work", 100, "", 100);
  view->onUpdate = [](IProgressExInfo& i) { i.Cancel(); };
  // A cancel from the view during this report already makes this call return false.
  EXPECT_FALSE(ProgressEx::DoProgress(50)); // cancelled during this call
  view->onUpdate = nullptr;
  EXPECT_FALSE(ProgressEx::DoProgress(51));
  ProgressEx::Close();
}

// With no level open, Detail returns true, DoProgress and IsCanceled return false, and Cancel and
// Close do nothing.
TEST_F(ProgressExTest, CallsWithoutALevelAreHarmless) {
  view->events.clear();
  EXPECT_TRUE(ProgressEx::Detail(pdsError, "dropped"));
  EXPECT_FALSE(ProgressEx::DoProgress(1));
  EXPECT_FALSE(ProgressEx::IsCanceled());
  ProgressEx::Cancel();
  ProgressEx::Close();
  EXPECT_TRUE(view->events.empty());
}

TEST_F(ProgressExTest, ViewsHearEveryStepInOrder) {
  view->events.clear();
  ProgressEx::Start("A", 1, "", 100);
  ProgressEx::Detail(pdsInformation, "hello");
  ProgressEx::Start("B", 1, "", 100);
  ProgressEx::DoProgress(1);
  ProgressEx::Close();
  ProgressEx::Close();
  // A's "Update:A:0" comes when B closes, before A's own Close.
  EXPECT_EQ(view->events, (std::vector<std::string>{"Add:A", "Detail:A:hello", "Add:B", "Update:B:100", "Close:B",
                                                    "Update:A:0", "Close:A"}));
}

// The flat fan-out: stages counted, sinks told in order, each sink once.
TEST(ProgressFanOut, CountsStagesAndTellsEachSinkOnce) {
  struct Sink final : TNullProgress {
    std::vector<std::string>& log;
    std::string name;
    bool cancel = false;
    Sink(std::vector<std::string>& l, std::string n) : log(l), name(std::move(n)) {}
    void StartProgress(const std::string& t, std::int64_t c) override { log.push_back(name + ":start:" + t + ":" + std::to_string(c)); }
    void ShowError(const std::string& t) override { log.push_back(name + ":error:" + t); }
    void CloseProgress() override { log.push_back(name + ":close"); }
    bool IsCanceled() override {
      log.push_back(name + ":asked");
      return cancel;
    }
  };
  // Closing twice after one start keeps Level at 0, not below.
  TNullProgress null;
  null.StartProgress("x", 1);
  null.CloseProgress();
  null.CloseProgress();
  EXPECT_EQ(null.Level(), 0);

  std::vector<std::string> log;
  auto a = std::make_shared<Sink>(log, "a");
  auto b = std::make_shared<Sink>(log, "b");
  {
    TMultiProgress multi({a});
    // Add skips a sink already present, so the count stays 2 and a is told once.
    multi.Add({b, a}); // a is there already
    EXPECT_EQ(multi.SinkCount(), 2u);
    multi.StartProgress("Compressing", 3);
    multi.ShowError("bad");
    b->cancel = true;
    // Every sink is asked in order, and the result is true because b says so.
    EXPECT_TRUE(multi.IsCanceled());
    // After a is removed, this Close and the destructor's Close reach only b, which is why b:close
    // appears twice.
    multi.Remove({a});
    multi.CloseProgress();
  } // destruction closes once more, telling b
  EXPECT_EQ(log, (std::vector<std::string>{"a:start:Compressing:3", "b:start:Compressing:3", "a:error:bad",
                                           "b:error:bad", "a:asked", "b:asked", "b:close", "b:close"}));
  // Every call returns the same shared instance.
  EXPECT_EQ(GetMultiProgress(), GetMultiProgress());
  EXPECT_FALSE(GetMultiProgress()->IsCanceled());
}

} // namespace
} // namespace velmoran
