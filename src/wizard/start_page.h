// The first page: what the program does, beside the logo.
#pragma once

#include <QPlainTextEdit>

#include "wizard/wizard.h"

namespace velmoran::wizard {

class TStartPage final : public TWizardPage {
  Q_OBJECT
public:
  TStartPage();
  QString GetTitle() override { return "Velmoran"; }
  QString GetDescription() override { return "Description of recovery steps"; }
  bool GetLogoVisible() override { return true; }
  bool GetAllowNext() override { return true; }

  QPlainTextEdit* Memo1;
};

} // namespace velmoran::wizard
