// The command line's answer to the engine's messages and questions:
// messages go to standard error; a question is answered Yes by --yes, else
// asked on the terminal, else answered No.
#pragma once

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include "cli/names.h"
#include "cli/terminal_progress.h"
#include "recovery/user_messages.h"

namespace velmoran::cli {

class TCliMessages final : public IUserMessages {
public:
  TCliMessages(TTerminalProgressView* ABar, bool AAnswerYes) : FBar(ABar), FAnswerYes(AAnswerYes) {}
  void ShowMessage(const std::string& AText) override {
    Say("velmoran: " + AText);
    FShown = true;
  }
  bool AskYesNo(const std::string& AText) override {
    if (FAnswerYes) {
      Say(AText + " Yes (--yes).");
      return true;
    }
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) {
      Say(AText + " [y/N] ", false);
      std::string answer;
      std::getline(std::cin, answer);
      if (answer == "y" || answer == "Y" || answer == "yes") return true;
    } else {
      Say(AText + " No (give --yes to go on).");
    }
    FDeclined = true;
    return false;
  }
  bool Shown() const { return FShown; }
  bool Declined() const { return FDeclined; }

private:
  void Say(const std::string& AText, bool ANewLine = true) {
    if (FBar && ANewLine) {
      FBar->Print(stderr, AText);
    } else {
      std::fputs(TerminalText(AText).c_str(), stderr);
      if (ANewLine) std::fputc('\n', stderr);
      std::fflush(stderr);
    }
  }
  TTerminalProgressView* FBar;
  bool FAnswerYes;
  bool FShown = false;
  bool FDeclined = false;
};

} // namespace velmoran::cli
