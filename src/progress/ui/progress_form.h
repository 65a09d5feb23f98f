// The progress window: the view of the progress service that a person sees
// during every long operation. It lists the outer levels with their state,
// shows the current step, a bar, the elapsed and remaining time and a Cancel
// button, and goes away when the last level closes. It also processes
// pending window events, which keeps the program painting while work runs
// on the user-interface thread.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <memory>

#include "progress/progress_ex.h"

namespace velmoran::progress_ui {

// "%.2d:%.2d:%.2d", hours not limited to two digits.
QString FormatSeconds(std::int64_t ASeconds);
// The bar's position for a percentage: of 1000, halves rounded to even.
int BarPosition(double APercent);

class TProgressExForm final : public QWidget {
  Q_OBJECT
public:
  explicit TProgressExForm(QWidget* ACenterOver = nullptr);

  void AddItem(IProgressExInfo& AItem);
  void UpdateItem(IProgressExInfo& AItem);
  void CloseItem(IProgressExInfo& AItem);
  void Detail(IProgressExInfo& AItem, const std::string& AMessage, TProgressDetailStatus AStatus);

  bool FCanceled = false;
  std::int64_t FSubCount = 0;

  QLabel* lblDetailMessage;
  QLabel* lblElapsed;
  QLabel* lblRest;
  QProgressBar* pbProgress;
  QTreeWidget* lvItems;
  QPushButton* btnCancel;

private:
  // The window's parts, made by the constructor.
  QWidget* MakeDetail();
  QWidget* MakeItems();
  QWidget* MakeCancel();
  // Centred over ACenterOver (else the screen), and kept above it.
  void PlaceOver(QWidget* ACenterOver);
  void StartClock();
  void ShowProgress(IProgressExInfo& AItem);
  QElapsedTimer FClock;
  std::int64_t FShownElapsed = 0; // the elapsed seconds last reported
  std::int64_t FShownAt = -1;     // FClock's milliseconds then
  QTreeWidgetItem* RowOf(std::int32_t AId) const;
  void SetDetail(const QString& AText);
};

// The view registered with the progress service at program start: makes
// the window at the first level, frees it when the last one closes.
class TProgressExFormView final : public IProgressExView {
public:
  // AMainWindow: the window to centre over (looked up at each new window).
  explicit TProgressExFormView(std::function<QWidget*()> AMainWindow = {});
  ~TProgressExFormView() override;
  void AddItem(IProgressExInfo& AItem) override;
  void UpdateItem(IProgressExInfo& AItem) override;
  void CloseItem(IProgressExInfo& AItem) override;
  void Detail(IProgressExInfo& AItem, const std::string& AMessage, TProgressDetailStatus AStatus) override;

  TProgressExForm* Form() const { return FForm.get(); }
  std::int32_t ItemCount() const { return FItemCount; }

private:
  TProgressExForm& GetForm();
  std::int32_t FItemCount = 0;
  std::unique_ptr<TProgressExForm> FForm;
  std::function<QWidget*()> FMainWindow;
};

} // namespace velmoran::progress_ui
