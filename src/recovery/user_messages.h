// How the engine speaks to the person using it when an operation as a whole
// fails or needs a decision: the GUI answers with dialogs, the command line
// with standard error and its flags. The engine never shows a window itself.
#pragma once

#include <string>

namespace velmoran {

class IUserMessages {
public:
  virtual ~IUserMessages() = default;
  // An error or notice that ends an operation (a message box in the GUI).
  virtual void ShowMessage(const std::string& AText) = 0;
  // A yes/no question; true for yes.
  virtual bool AskYesNo(const std::string& AText) = 0;
};

} // namespace velmoran
