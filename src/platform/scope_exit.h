// Runs a piece of code when a scope is left, whichever way: the one scope
// guard of the tree. The code must not throw.
#pragma once

#include <utility>

namespace velmoran {

template <class F>
class TScopeExit {
public:
  explicit TScopeExit(F AOnExit) : FOnExit(std::move(AOnExit)) {}
  ~TScopeExit() {
    if (FArmed) FOnExit();
  }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  // Leaves the scope without running the code.
  void Release() noexcept { FArmed = false; }

private:
  F FOnExit;
  bool FArmed = true;
};

} // namespace velmoran
