// The command line's answer to the engine's messages and questions: messages
// go to standard error, questions are answered by a flag given beforehand.
#pragma once

#include <cstdio>
#include <string>

#include "recovery/user_messages.h"

namespace velmoran::cli {

class TCliMessages final : public IUserMessages {
public:
  explicit TCliMessages(bool AAnswerYes = false) : FAnswerYes(AAnswerYes) {}
  void ShowMessage(const std::string& AText) override {
    std::fprintf(stderr, "velmoran: %s\n", AText.c_str());
    FShown = true;
  }
  bool AskYesNo(const std::string& AText) override {
    std::fprintf(stderr, "%s %s\n", AText.c_str(), FAnswerYes ? "Yes (--yes)." : "No (give --yes to go on).");
    return FAnswerYes;
  }
  bool Shown() const { return FShown; }

private:
  bool FAnswerYes;
  bool FShown = false;
};

} // namespace velmoran::cli
