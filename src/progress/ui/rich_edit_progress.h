// The restore page's log: a view of the progress service that writes every
// level (bold) and every detail ("Warning: " and "Error: " lines in red) as
// a line of a rich-text box, indented 10 points per level.
#pragma once

#include <QTextEdit>

#include "progress/progress_ex.h"

namespace velmoran::progress_ui {

class RichEditHelper {
public:
  // Appends AValue and a line break at the end, in the style set for new
  // text; nothing else changes.
  static void AddLine(QTextEdit* re, const QString& AValue);
};

class TRichEditProgressEx final : public IProgressExView {
public:
  explicit TRichEditProgressEx(QTextEdit* ARichEdit) : FRichEdit(ARichEdit) {}
  void AddItem(IProgressExInfo& AItem) override;
  void UpdateItem(IProgressExInfo&) override {}
  void CloseItem(IProgressExInfo& AItem) override;
  void Detail(IProgressExInfo& AItem, const std::string& AMessage, TProgressDetailStatus AStatus) override;

private:
  void Indent(int ALevel);
  void ScrollDown();
  QTextEdit* FRichEdit; // not owned
};

} // namespace velmoran::progress_ui
