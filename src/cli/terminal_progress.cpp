#include "cli/terminal_progress.h"

#include <atomic>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "cli/names.h"
#include "platform/target_files.h"

namespace velmoran::cli {
namespace {

std::atomic<int> gSignal{0};
std::atomic<bool> gResized{true};

extern "C" void OnResize(int) { gResized.store(true); }

// Columns a character takes on a terminal: two for the wide East Asian
// ranges and emoji, none for combining marks, one for the rest.
int ColumnsOf(char32_t c) {
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F) || c == 0xFE0F) return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

// The text as code points with their columns (UTF-8 in, escaped already).
struct TCell {
  std::size_t Start, Length;
  int Columns;
};
std::vector<TCell> Cells(const std::string& AText) {
  std::vector<TCell> cells;
  for (std::size_t i = 0; i < AText.size();) {
    const auto b = static_cast<unsigned char>(AText[i]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len && i + k < AText.size(); ++k)
      c = c << 6 | (static_cast<unsigned char>(AText[i + k]) & 0x3F);
    cells.push_back({i, std::min(len, AText.size() - i), ColumnsOf(c)});
    i += len;
  }
  return cells;
}

int Columns(const std::string& AText) {
  int n = 0;
  for (const auto& c : Cells(AText)) n += c.Columns;
  return n;
}

// AText in at most AColumns columns: the middle gives way to "...", so that
// both the start (what is done) and the end (the file's name) stay.
std::string Fit(const std::string& AText, int AColumns) {
  if (Columns(AText) <= AColumns) return AText;
  if (AColumns <= 3) return std::string(static_cast<std::size_t>(std::max(AColumns, 0)), '.');
  const auto cells = Cells(AText);
  const int room = AColumns - 3, headRoom = room / 2, tailRoom = room - headRoom;
  std::size_t headEnd = 0;
  for (int used = 0; headEnd < cells.size() && used + cells[headEnd].Columns <= headRoom; ++headEnd)
    used += cells[headEnd].Columns;
  std::size_t tailStart = cells.size();
  for (int used = 0; tailStart > headEnd && used + cells[tailStart - 1].Columns <= tailRoom; --tailStart)
    used += cells[tailStart - 1].Columns;
  const std::size_t headBytes = headEnd == 0 ? 0 : cells[headEnd - 1].Start + cells[headEnd - 1].Length;
  const std::size_t tailBytes = tailStart == cells.size() ? AText.size() : cells[tailStart].Start;
  return AText.substr(0, headBytes) + "..." + AText.substr(tailBytes);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnInterrupt(int ASignal) {
  int none = 0;
  if (gSignal.compare_exchange_strong(none, ASignal)) return; // the first: cancel, and clean up on the way out
  // A second one ends the program at once (a read that hangs on a failing
  // disk), still without leaving a half-written file behind.
  platform::RemoveUnfinishedFiles();
  std::signal(ASignal, SIG_DFL);
  std::raise(ASignal);
}

std::string Clock(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return buf;
}

} // namespace

TTerminalProgressView::TTerminalProgressView(std::FILE* AOut, bool ADetails)
    : FOut(AOut), FTerminal(::isatty(::fileno(AOut)) == 1), FDetails(ADetails) {}

int TTerminalProgressView::Width() {
  if (gResized.exchange(false) || FWidth <= 0) {
    winsize size{};
    FWidth = ::ioctl(::fileno(FOut), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  }
  return FWidth;
}

void TTerminalProgressView::InstallInterruptHandler() {
  // The bar is cut to the terminal's width, read again when it changes.
  struct sigaction resize {};
  resize.sa_handler = OnResize;
  sigemptyset(&resize.sa_mask);
  resize.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &resize, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (const int signal : kEndingSignals) {
    // A signal ignored by whoever started us (nohup) stays ignored.
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &sa, nullptr);
  }
}

bool TTerminalProgressView::Interrupted() { return gSignal.load() != 0; }

int TTerminalProgressView::InterruptedExitCode() { return 128 + (gSignal.load() != 0 ? gSignal.load() : SIGINT); }

void TTerminalProgressView::CheckInterrupt(IProgressExInfo& AInfo) {
  if (gSignal.load() != 0 && !AInfo.IsCanceled()) AInfo.Cancel();
}

void TTerminalProgressView::ClearLine() {
  if (FTerminal && FLineShown) {
    std::fputs("\r\033[K", FOut);
    FLineShown = false;
  }
}

void TTerminalProgressView::Draw(IProgressExInfo& AInfo, bool AForce) {
  if (!FTerminal || FQuiet) return;
  const auto now = std::chrono::steady_clock::now();
  if (!AForce && now - FLastDraw < std::chrono::milliseconds(100)) return;
  FLastDraw = now;
  const double percent = std::min(std::max(AInfo.GetProgress(), 0.0), 100.0);
  const int width = 24;
  const int filled = static_cast<int>(percent / 100.0 * width);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '-');
  const std::int64_t left = AInfo.GetEstimatedSeconds() - AInfo.GetElapsedSeconds();
  char stats[128];
  std::snprintf(stats, sizeof stats, " [%s] %5.1f%%  %s elapsed, %s left", bar.c_str(), percent,
                Clock(AInfo.GetElapsedSeconds()).c_str(), Clock(left).c_str());
  // One line whatever the width: a line that wraps leaves stale copies of
  // itself behind. The last column stays free, as some terminals wrap there.
  const int columns = Width() - 1;
  const std::string title = TerminalText(AInfo.GetTitle());
  std::string tail = stats;
  if (columns - static_cast<int>(tail.size()) < 16) {
    char shortStats[16];
    std::snprintf(shortStats, sizeof shortStats, " %5.1f%%", percent);
    tail = shortStats;
  }
  FLastText = Fit(title, columns - static_cast<int>(tail.size())) + tail;
  if (Columns(FLastText) > columns) FLastText = Fit(FLastText, columns);
  std::fprintf(FOut, "\r\033[K%s", FLastText.c_str());
  std::fflush(FOut);
  FLineShown = true;
}

void TTerminalProgressView::AddItem(IProgressExInfo& AInfo) {
  CheckInterrupt(AInfo);
  // Thousands of small files open a level each: the bar follows at most
  // ten times a second.
  Draw(AInfo, AInfo.GetLevel() == 0);
}

void TTerminalProgressView::UpdateItem(IProgressExInfo& AInfo) {
  CheckInterrupt(AInfo);
  Draw(AInfo, false);
}

void TTerminalProgressView::CloseItem(IProgressExInfo& AInfo) {
  CheckInterrupt(AInfo);
  ClearLine();
  FLastText.clear();
}

void TTerminalProgressView::Print(std::FILE* AStream, const std::string& ALine) {
  const bool redraw = FLineShown;
  ClearLine();
  std::fputs(TerminalText(ALine).c_str(), AStream);
  std::fputc('\n', AStream);
  std::fflush(AStream);
  if (redraw && FTerminal && !FLastText.empty()) {
    std::fprintf(FOut, "\r\033[K%s", FLastText.c_str());
    std::fflush(FOut);
    FLineShown = true;
  }
}

void TTerminalProgressView::Detail(IProgressExInfo& AInfo, const std::string& AMessage, TProgressDetailStatus AStatus) {
  CheckInterrupt(AInfo);
  if (AStatus != pdsInformation) ++FProblems;
  // After a Ctrl-C every level closes as cancelled: the command says so once.
  if (gSignal.load() != 0 && AStatus == pdsError && AMessage == "canceled") return;
  if (!FDetails || (AStatus == pdsInformation && !FTerminal) || (FQuiet && AStatus != pdsError)) {
    if (FTerminal && FLineShown) ClearLine();
    return;
  }
  const char* prefix = AStatus == pdsError ? "error: " : AStatus == pdsWarning ? "warning: " : "";
  Print(FOut, prefix + AMessage);
}

} // namespace velmoran::cli
