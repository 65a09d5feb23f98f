// A progress view that writes the log of an operation as plain text lines:
// each level as "Title ( count measure)", each detail as "Warning: …",
// "Error: …" or the message itself, indented by level, and "Error: canceled"
// for a level closed after a cancel. Intermediate progress is not logged.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "progress/progress_ex.h"

namespace velmoran {

class TTextLogProgressEx final : public IProgressExView {
public:
  using TLineSink = std::function<void(const std::string& ALine, TProgressDetailStatus AStatus)>;
  explicit TTextLogProgressEx(TLineSink ASink) : FSink(std::move(ASink)) {}

  void AddItem(IProgressExInfo& AInfo) override;
  void UpdateItem(IProgressExInfo&) override {}
  void CloseItem(IProgressExInfo& AInfo) override;
  void Detail(IProgressExInfo& AInfo, const std::string& AMessage, TProgressDetailStatus AStatus) override;

  int Errors() const { return FErrors; }
  int Warnings() const { return FWarnings; }

private:
  static std::string Indent(IProgressExInfo& AInfo);
  TLineSink FSink;
  int FErrors = 0;
  int FWarnings = 0;
};

} // namespace velmoran
