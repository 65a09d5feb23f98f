/*
 * Passes each progress call on to every sink in its list while holding a recursive lock, so a sink
 * may call back into the same object without deadlock. The inherited TNullProgress counter tracks
 * how deeply stages are nested, and StartProgress and CloseProgress update it before the sinks are
 * told. The destructor sends one last CloseProgress to every sink and swallows anything they
 * throw.
 */
#include "progress/progress_fanout.h"

#include <algorithm>

namespace velmoran {

void TNullProgress::StartProgress(const std::string&, std::int64_t) { ++_level; }

void TNullProgress::CloseProgress() {
  // Stays at zero when closes outnumber starts, so extra closes leave the count unharmed.
  if (_level > 0) --_level;
}

TMultiProgress::TMultiProgress(const std::vector<PProgress>& ASinks) { Add(ASinks); }

TMultiProgress::~TMultiProgress() {
  try {
    CloseProgress();
  } catch (...) {
    // a sink failing at the end changes nothing for anyone
  }
}

void TMultiProgress::Add(const std::vector<PProgress>& ASinks) {
  std::lock_guard guard(FLock);
  for (const auto& s : ASinks)
    if (s && std::find(FList.begin(), FList.end(), s) == FList.end()) FList.push_back(s);
}

void TMultiProgress::Remove(const std::vector<PProgress>& ASinks) {
  std::lock_guard guard(FLock);
  // Erase-remove drops every copy of that pointer, and a sink not in the list changes nothing.
  for (const auto& s : ASinks) FList.erase(std::remove(FList.begin(), FList.end(), s), FList.end());
}

void TMultiProgress::RemoveAll() {
  std::lock_guard guard(FLock);
  FList.clear();
}

std::size_t TMultiProgress::SinkCount() {
  std::lock_guard guard(FLock);
  return FList.size();
}

void TMultiProgress::StartProgress(const std::string& AText, std::int64_t ACount) {
  TNullProgress::StartProgress(AText, ACount);
  std::lock_guard guard(FLock);
  for (const auto& s : FList) s->StartProgress(AText, ACount);
}

void TMultiProgress::DoProgress(std::int64_t APosition) {
  std::lock_guard guard(FLock);
  for (const auto& s : FList) s->DoProgress(APosition);
}

void TMultiProgress::ShowMessage(const std::string& AText) {
  std::lock_guard guard(FLock);
  for (const auto& s : FList) s->ShowMessage(AText);
}

void TMultiProgress::ShowError(const std::string& AText) {
  std::lock_guard guard(FLock);
  for (const auto& s : FList) s->ShowError(AText);
}

void TMultiProgress::CloseProgress() {
  TNullProgress::CloseProgress();
  std::lock_guard guard(FLock);
  for (const auto& s : FList) s->CloseProgress();
}

bool TMultiProgress::IsCanceled() {
  std::lock_guard guard(FLock);
  // Reports cancelled as soon as any one sink does, and never when the list is empty.
  return std::any_of(FList.begin(), FList.end(), [](const PProgress& s) { return s->IsCanceled(); });
}

PMultiProgress GetMultiProgress() {
  // A function-local static is built once, even with concurrent first callers, and every caller
  // shares it.
  static const PMultiProgress instance = std::make_shared<TMultiProgress>();
  return instance;
}

} // namespace velmoran
