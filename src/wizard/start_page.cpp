/*
 * Builds the first wizard page: one read-only, frameless text box that takes no focus and holds
 * the welcome text, set edge to edge inside the page.
 */
#include "wizard/start_page.h"

#include <QVBoxLayout>

namespace velmoran::wizard {

TStartPage::TStartPage() {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0); // the page's own 16-pixel margin surrounds it
  Memo1 = new QPlainTextEdit;
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setFrameShape(QFrame::NoFrame);
  Memo1->setFocusPolicy(Qt::NoFocus);
  // Base is the text area's fill, so giving it the page's Window colour makes the box read as
  // plain text on the page.
  QPalette p = Memo1->palette();
  p.setColor(QPalette::Base, palette().color(QPalette::Window));
  Memo1->setPalette(p);
  Memo1->setPlainText("Software helps to recover deleted files from Hard Disk Drives formatted under NTFS.\n"
                      "Tool can recover deleted files if subsequent operations with the disk didn't rewrite last one.\n"
                      "\n"
                      "For start recovery please press <Next> button.\n");
  box->addWidget(Memo1);
}

} // namespace velmoran::wizard
