/*
 * Turns progress events into indented text lines passed to the sink, and counts each warning and
 * error line it writes, including the "canceled" error that a canceled level adds when it closes.
 */
#include "progress/text_log_view.h"

namespace velmoran {

std::string TTextLogProgressEx::Indent(IProgressExInfo& AInfo) {
  // Two spaces per level; a negative level gives no indent, and level 3 gives six spaces.
  return std::string(static_cast<std::size_t>(std::max(AInfo.GetLevel(), 0)) * 2, ' ');
}

void TTextLogProgressEx::AddItem(IProgressExInfo& AInfo) {
  std::string line = AInfo.GetTitle();
  // A count of zero leaves the bare title; count 5 with measure "files" gives "Title ( 5 files)".
  if (AInfo.GetCount() != 0) line += " ( " + std::to_string(AInfo.GetCount()) + " " + AInfo.GetMeasure() + ")";
  FSink(Indent(AInfo) + line, pdsInformation);
}

void TTextLogProgressEx::CloseItem(IProgressExInfo& AInfo) {
  if (AInfo.IsCanceled()) Detail(AInfo, "canceled", pdsError);
}

void TTextLogProgressEx::Detail(IProgressExInfo& AInfo, const std::string& AMessage, TProgressDetailStatus AStatus) {
  switch (AStatus) {
  case pdsWarning:
    ++FWarnings;
    FSink(Indent(AInfo) + "Warning: " + AMessage, AStatus);
    break;
  case pdsError:
    ++FErrors;
    FSink(Indent(AInfo) + "Error: " + AMessage, AStatus);
    break;
  case pdsInformation: FSink(Indent(AInfo) + AMessage, AStatus); break;
  }
}

} // namespace velmoran
