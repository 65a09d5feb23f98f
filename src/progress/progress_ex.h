// The process-wide progress service: nested levels of work with counts,
// percentages, time estimates, detail messages and a cancel flag per level.
// Long operations report to it; views (a progress window, a log, a terminal
// bar) register to hear of every change. The service draws nothing itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmoran {

enum TProgressDetailStatus { pdsInformation, pdsWarning, pdsError };

struct TProgressExRec {
  std::int32_t Id = 0;
  std::int32_t ParentId = 0;
  std::int64_t Index = 0;
  std::int32_t Level = 0;
  std::string Title;
  std::int64_t Progress = 0;
  std::int64_t Count = 0;
  std::string Measure;
  double StartTime = 0; // local date-time when the level started (days)
  // Set from a view (a Cancel button, Ctrl-C), read by the work: atomic, as
  // a view may run on another thread.
  std::atomic<bool> Canceled{false};
  double _UpdateStepKoef = 0;
  std::int64_t _LastUpdateNum = 0;
  double _ProgressPercent = 0;
  std::int64_t _ElapsedSeconds = 0;
  std::int64_t _EstimatedSeconds = 0;
  double _StartSeconds = 0; // the service clock at start, for elapsed time
};
using PProgressExRec = TProgressExRec*;

// Read access to the level on top of the stack, for views. It lives as long
// as the service and always describes the current top level.
class IProgressExInfo {
public:
  virtual std::int32_t GetId() const = 0;
  virtual std::int32_t GetParentId() const = 0;
  virtual std::int64_t GetIndex() const = 0;
  virtual std::int32_t GetLevel() const = 0;
  virtual std::string GetTitle() const = 0;
  virtual std::int64_t GetCount() const = 0;
  virtual std::string GetMeasure() const = 0;
  virtual double GetProgress() const = 0; // percent
  virtual std::int64_t GetElapsedSeconds() const = 0;
  virtual std::int64_t GetEstimatedSeconds() const = 0;
  virtual bool IsCanceled() const = 0;
  virtual void Cancel() = 0;

protected:
  ~IProgressExInfo() = default; // never owned through this interface
};

class IProgressExView {
public:
  virtual ~IProgressExView() = default;
  virtual void AddItem(IProgressExInfo& AInfo) = 0;
  virtual void UpdateItem(IProgressExInfo& AInfo) = 0;
  virtual void CloseItem(IProgressExInfo& AInfo) = 0;
  virtual void Detail(IProgressExInfo& AInfo, const std::string& AMessage, TProgressDetailStatus AStatus) = 0;
};
using PProgressExView = std::shared_ptr<IProgressExView>;

class ProgressEx {
public:
  static void Start(const std::string& ATitle, std::int64_t ACount, const std::string& AMeasure,
                    std::int32_t AUpdatesCount);
  // False when the current level is cancelled, or none is open.
  static bool DoProgress(std::int64_t AProgress);
  // False when cancelled; true (and dropped) with no open level.
  static bool Detail(TProgressDetailStatus AStatus, const std::string& AMessage);
  static bool IsCanceled();
  // Never raises: safe in destructors.
  static void Close() noexcept;
  static void Cancel();
  static void AddView(PProgressExView AView);
  static void RemoveView(const PProgressExView& AView);

  // Closes every level still open, telling the views; for program end.
  static void Shutdown();
  // Number of open levels.
  static std::int32_t Depth();
  // The clock behind elapsed times, in seconds from any fixed point. Tests
  // replace it; nullptr restores the steady clock.
  static void SetClock(std::function<double()> AClock);
  // Hears of a view that raised an exception while it was told of a change.
  // The service goes on (the level stack stays as the work made it, and the
  // other views are told); nullptr restores the default, a line on
  // standard error.
  using TViewErrorHandler = std::function<void(const std::string& AMessage)>;
  static void SetViewErrorHandler(TViewErrorHandler AHandler);

  // While finishing (see TProgressFinishing), DoProgress goes on though the
  // level is cancelled; IsCanceled still tells.
  static void BeginFinishing();
  static void EndFinishing() noexcept;
};

// For a scope, the work goes on though a view cancels it: the short work
// that turns what a cancelled long search found into a result the user can
// browse.
class TProgressFinishing {
public:
  TProgressFinishing() { ProgressEx::BeginFinishing(); }
  ~TProgressFinishing() { ProgressEx::EndFinishing(); }
  TProgressFinishing(const TProgressFinishing&) = delete;
  TProgressFinishing& operator=(const TProgressFinishing&) = delete;
};

// Opens a level for a scope and closes it on every way out.
class TProgressLevel {
public:
  TProgressLevel(const std::string& ATitle, std::int64_t ACount, const std::string& AMeasure,
                 std::int32_t AUpdatesCount = 100) {
    ProgressEx::Start(ATitle, ACount, AMeasure, AUpdatesCount);
  }
  ~TProgressLevel() { ProgressEx::Close(); }
  TProgressLevel(const TProgressLevel&) = delete;
  TProgressLevel& operator=(const TProgressLevel&) = delete;
};

} // namespace velmoran
