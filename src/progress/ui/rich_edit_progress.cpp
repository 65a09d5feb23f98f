/*
 * Appends each level and each detail as a paragraph at the end of a QTextEdit. Indent sets the
 * indent of the document's trailing empty block. AddLine then fills that block with text in the
 * edit's current character format and opens a new block. The edit's character format goes back to
 * the default after every line, and the view scrolls to the bottom.
 */
#include "progress/ui/rich_edit_progress.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace velmoran::progress_ui {

void RichEditHelper::AddLine(QTextEdit* re, const QString& AValue) {
  QTextCursor cursor(re->document());
  cursor.movePosition(QTextCursor::End);
  const QTextCharFormat format = re->currentCharFormat();
  // The document ends with one empty block; each line fills it and opens
  // the next.
  cursor.insertText(AValue, format);
  // The new block copies this block's format, indent included, until the next Indent call changes
  // it.
  cursor.insertBlock(cursor.blockFormat(), format);
}

void TRichEditProgressEx::Indent(int ALevel) {
  QTextCursor cursor(FRichEdit->document());
  cursor.movePosition(QTextCursor::End);
  QTextBlockFormat block = cursor.blockFormat();
  // Converts points to pixels: level 2 at 96 dpi gives 2 * 10 * 96 / 72, about 26.7 pixels.
  block.setTextIndent(ALevel * 10.0 * FRichEdit->logicalDpiX() / 72.0); // 10 points per level
  cursor.setBlockFormat(block);
}

void TRichEditProgressEx::ScrollDown() {
  QScrollBar* bar = FRichEdit->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void TRichEditProgressEx::AddItem(IProgressExInfo& AItem) {
  Indent(AItem.GetLevel());
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  FRichEdit->setCurrentCharFormat(bold);
  const QString title = QString::fromStdString(AItem.GetTitle());
  if (AItem.GetCount() != 0)
    RichEditHelper::AddLine(FRichEdit, title + QString::asprintf(" ( %lld ", static_cast<long long>(AItem.GetCount())) +
                                           QString::fromStdString(AItem.GetMeasure()) + ")");
  else
    RichEditHelper::AddLine(FRichEdit, title);
  // Reset after the title so later details do not come out bold.
  FRichEdit->setCurrentCharFormat(QTextCharFormat());
  ScrollDown();
}

void TRichEditProgressEx::CloseItem(IProgressExInfo& AItem) {
  if (AItem.IsCanceled()) Detail(AItem, "canceled", pdsError);
}

void TRichEditProgressEx::Detail(IProgressExInfo& AItem, const std::string& AMessage, TProgressDetailStatus AStatus) {
  Indent(AItem.GetLevel());
  const QString message = QString::fromStdString(AMessage);
  if (AStatus == pdsWarning || AStatus == pdsError) {
    QTextCharFormat red;
    red.setForeground(QColor(Qt::red));
    FRichEdit->setCurrentCharFormat(red);
    RichEditHelper::AddLine(FRichEdit, (AStatus == pdsWarning ? "Warning: " : "Error: ") + message);
    FRichEdit->setCurrentCharFormat(QTextCharFormat());
  } else {
    // Reset first, so bold or red left by earlier text cannot carry into an information line.
    FRichEdit->setCurrentCharFormat(QTextCharFormat());
    RichEditHelper::AddLine(FRichEdit, message);
  }
  ScrollDown();
}

} // namespace velmoran::progress_ui
