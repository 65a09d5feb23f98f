// A flat progress interface and its fan-out: TNullProgress counts stages and
// does nothing else, TMultiProgress passes every call on to a list of sinks.
// One process-wide TMultiProgress serves the sending of the error log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmoran {

class IProgress {
public:
  virtual ~IProgress() = default;
  virtual void StartProgress(const std::string& AText, std::int64_t ACount) = 0;
  virtual void DoProgress(std::int64_t APosition) = 0;
  virtual void ShowMessage(const std::string& AText) = 0;
  virtual void ShowError(const std::string& AText) = 0;
  virtual void CloseProgress() = 0;
  virtual bool IsCanceled() = 0;
};
using PProgress = std::shared_ptr<IProgress>;

class IMultiProgress : public IProgress {
public:
  virtual void Add(const std::vector<PProgress>& ASinks) = 0;
  virtual void Remove(const std::vector<PProgress>& ASinks) = 0;
  virtual void RemoveAll() = 0;
};
using PMultiProgress = std::shared_ptr<IMultiProgress>;

class TNullProgress : public IProgress {
public:
  void StartProgress(const std::string& AText, std::int64_t ACount) override;
  void DoProgress(std::int64_t) override {}
  void ShowMessage(const std::string&) override {}
  void ShowError(const std::string&) override {}
  void CloseProgress() override;
  bool IsCanceled() override { return false; }
  std::int32_t Level() const { return _level; }

protected:
  std::int32_t _level = 0; // nesting depth of started stages
};

class TMultiProgress final : public TNullProgress, public IMultiProgress {
public:
  explicit TMultiProgress(const std::vector<PProgress>& ASinks = {});
  ~TMultiProgress() override;
  TMultiProgress(const TMultiProgress&) = delete;
  TMultiProgress& operator=(const TMultiProgress&) = delete;

  void Add(const std::vector<PProgress>& ASinks) override;
  void Remove(const std::vector<PProgress>& ASinks) override;
  void RemoveAll() override;
  void StartProgress(const std::string& AText, std::int64_t ACount) override;
  void DoProgress(std::int64_t APosition) override;
  void ShowMessage(const std::string& AText) override;
  void ShowError(const std::string& AText) override;
  void CloseProgress() override;
  bool IsCanceled() override;
  std::size_t SinkCount();

private:
  std::recursive_mutex FLock;
  std::vector<PProgress> FList;
};

// The process-wide fan-out, made without sinks on first use.
PMultiProgress GetMultiProgress();

} // namespace velmoran
