#include "progress/progress_ex.h"

#include <algorithm>
#include <time.h>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace velmoran {
namespace {

// Only whole seconds are ever used, and DoProgress runs once per record:
// the coarse monotonic clock is precise enough and costs a few nanoseconds.
double SteadySeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // Days since 1899-12-30 of the local wall-clock time.
  const std::time_t asUtc = timegm(&local);
  return static_cast<double>(asUtc) / 86400.0 + 25569.0;
}

class TProgressInfo final : public IProgressExInfo {
public:
  PProgressExRec FRec = nullptr;

  std::int32_t GetId() const override { return FRec ? FRec->Id : 0; }
  std::int32_t GetParentId() const override { return FRec ? FRec->ParentId : 0; }
  std::int64_t GetIndex() const override { return FRec ? FRec->Index : 0; }
  std::int32_t GetLevel() const override { return FRec ? FRec->Level : 0; }
  std::string GetTitle() const override { return FRec ? FRec->Title : std::string(); }
  std::int64_t GetCount() const override { return FRec ? FRec->Count : 0; }
  std::string GetMeasure() const override { return FRec ? FRec->Measure : std::string(); }
  double GetProgress() const override { return FRec ? FRec->_ProgressPercent : 0; }
  std::int64_t GetElapsedSeconds() const override { return FRec ? FRec->_ElapsedSeconds : 0; }
  std::int64_t GetEstimatedSeconds() const override { return FRec ? FRec->_EstimatedSeconds : 0; }
  bool IsCanceled() const override { return FRec && FRec->Canceled; }
  void Cancel() override {
    if (FRec) FRec->Canceled = true;
  }
};

struct TService {
  std::vector<std::unique_ptr<TProgressExRec>> stack;
  std::recursive_mutex viewLock; // views may report from inside a notification
  std::vector<PProgressExView> views;
  TProgressInfo info;
  std::int32_t idCounter = 1;
  std::int32_t finishing = 0; // scopes in which a cancel does not stop the work
  std::function<double()> clock = SteadySeconds;
  double lastNotify = 0; // the clock at the last UpdateItem

  TProgressExRec* Top() { return stack.empty() ? nullptr : stack.back().get(); }

  ProgressEx::TViewErrorHandler onViewError;

  // Tells every view; a view that raises is reported and the others are
  // told all the same, so no exception leaves a level half opened or closed.
  template <class F>
  void Notify(F&& f) noexcept {
    try {
      std::lock_guard guard(viewLock);
      // A copy: a view may add or remove views while it is told.
      const auto snapshot = views;
      for (const auto& v : snapshot) {
        try {
          f(*v);
        } catch (const std::exception& e) {
          ViewFailed(e.what());
        } catch (...) {
          ViewFailed("unknown error");
        }
      }
    } catch (...) {
    }
  }
  void ViewFailed(const std::string& AWhat) noexcept {
    try {
      if (onViewError)
        onViewError(AWhat);
      else
        std::fprintf(stderr, "A progress view failed: %s\n", AWhat.c_str());
    } catch (...) {
    }
  }
};

constexpr double kQuietSeconds = 0.2;

TService& Service() {
  static TService service;
  return service;
}

} // namespace

void ProgressEx::Start(const std::string& ATitle, std::int64_t ACount, const std::string& AMeasure,
                       std::int32_t AUpdatesCount) {
  auto& s = Service();
  auto rec = std::make_unique<TProgressExRec>();
  if (TProgressExRec* parent = s.Top()) {
    rec->ParentId = parent->Id;
    rec->Index = parent->Progress + 1;
  } else {
    rec->ParentId = 0;
    rec->Index = 1;
  }
  rec->Id = ++s.idCounter;
  rec->Title = ATitle;
  rec->Measure = AMeasure;
  rec->Count = ACount == 0 ? 1 : ACount;
  rec->Level = static_cast<std::int32_t>(s.stack.size());
  rec->StartTime = LocalNow();
  rec->_StartSeconds = s.clock();
  s.lastNotify = rec->_StartSeconds;
  rec->_UpdateStepKoef = static_cast<double>(rec->Count) / (AUpdatesCount == 0 ? 101 : AUpdatesCount + 1);
  s.stack.push_back(std::move(rec));
  s.info.FRec = s.Top();
  s.Notify([&](IProgressExView& v) { v.AddItem(s.info); });
}

bool ProgressEx::DoProgress(std::int64_t AProgress) {
  auto& s = Service();
  TProgressExRec* rec = s.Top();
  if (!rec) return false;
  rec->Progress = AProgress;
  const double now = s.clock(); // read once: this runs for every record of a scan
  const auto elapsed = static_cast<std::int64_t>(std::floor(now - rec->_StartSeconds));
  const double rate = AProgress != 0 ? static_cast<double>(elapsed) / static_cast<double>(AProgress) : 0.0;
  rec->_EstimatedSeconds = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(rec->Count) * rate));
  rec->_ProgressPercent = static_cast<double>(AProgress) / static_cast<double>(rec->Count) * 100.0;
  rec->_ElapsedSeconds = elapsed;
  const auto n = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(AProgress) / rec->_UpdateStepKoef));
  // Views also hear of a level that has not reached its next step for a
  // while: they repaint, and a cancel request reaches the work within a
  // fraction of a second however large the count.
  if (n != rec->_LastUpdateNum || now - s.lastNotify >= kQuietSeconds) {
    rec->_LastUpdateNum = n;
    s.lastNotify = now;
    s.Notify([&](IProgressExView& v) { v.UpdateItem(s.info); });
  }
  // A cancel that a view passed on just now counts at once.
  return !rec->Canceled || s.finishing > 0;
}

void ProgressEx::BeginFinishing() { ++Service().finishing; }

void ProgressEx::EndFinishing() noexcept {
  auto& s = Service();
  if (s.finishing > 0) --s.finishing;
}

bool ProgressEx::Detail(TProgressDetailStatus AStatus, const std::string& AMessage) {
  auto& s = Service();
  TProgressExRec* rec = s.Top();
  if (!rec) return true;
  s.Notify([&](IProgressExView& v) { v.Detail(s.info, AMessage, AStatus); });
  return !rec->Canceled;
}

bool ProgressEx::IsCanceled() {
  TProgressExRec* rec = Service().Top();
  return rec && rec->Canceled;
}

void ProgressEx::Cancel() {
  if (TProgressExRec* rec = Service().Top()) rec->Canceled = true;
}

void ProgressEx::Close() noexcept {
  auto& s = Service();
  if (s.stack.empty()) return;
  s.Notify([&](IProgressExView& v) { v.CloseItem(s.info); });
  std::unique_ptr<TProgressExRec> closed = std::move(s.stack.back());
  s.stack.pop_back();
  s.info.FRec = s.Top();
  if (TProgressExRec* top = s.Top()) {
    s.Notify([&](IProgressExView& v) { v.UpdateItem(s.info); });
    top->Canceled = closed->Canceled.load();
  }
}

void ProgressEx::AddView(PProgressExView AView) {
  auto& s = Service();
  std::lock_guard guard(s.viewLock);
  s.views.push_back(std::move(AView));
}

void ProgressEx::RemoveView(const PProgressExView& AView) {
  auto& s = Service();
  std::lock_guard guard(s.viewLock);
  const auto it = std::find(s.views.begin(), s.views.end(), AView);
  if (it != s.views.end()) s.views.erase(it);
}

void ProgressEx::Shutdown() {
  while (!Service().stack.empty()) Close();
}

std::int32_t ProgressEx::Depth() { return static_cast<std::int32_t>(Service().stack.size()); }

void ProgressEx::SetViewErrorHandler(TViewErrorHandler AHandler) { Service().onViewError = std::move(AHandler); }

void ProgressEx::SetClock(std::function<double()> AClock) {
  Service().clock = AClock ? std::move(AClock) : std::function<double()>(SteadySeconds);
}

} // namespace velmoran
