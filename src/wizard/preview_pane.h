// The browser page's look inside a deleted file before it is restored: the
// file's first bytes as a picture, a text or hex, with what later files took
// marked, and the file's story below. The bytes are read and decoded on a
// worker thread through the engine's read-only reader, so that the window
// never waits for a disk.
#pragma once

#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QThread>
#include <QWidget>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "recovery/file_story.h"
#include "recovery/item_filter.h"

namespace velmoran::wizard {

// What the worker made of one file.
struct TPreviewResult {
  quint64 Generation = 0;
  const TItemInfo* Item = nullptr;
  TFilePreview Preview;
  TFileStory Story;
  std::optional<TContentKind> Content;
  QImage Picture;  // a picture, or a PDF's first page
  QString PictureKind;
  QString Text;    // the bytes as text, when they are text
  QString Encoding;
  std::vector<std::pair<int, int>> TextDamage; // ranges of Text (start, length) later files took
  QString HexText; // the first kHexBytes as hex, when neither
  QString Why;     // why neither a picture nor a text shows
};

// Bytes read for a preview, and those shown as hex.
constexpr std::int64_t kPreviewBytes = 8 << 20;
constexpr int kHexBytes = 64 << 10;

// Decodes what was read: a picture (Qt's readers; a PDF's first page when
// the build has Poppler), a text in its encoding, or hex. Thread-safe.
void DecodePreview(TPreviewResult& AResult);

// A picture scaled to fit, with bands over the rows that later files took
// (where they fall in the file, in proportion: exact for a bitmap, where the
// damage begins for compressed formats).
class TPictureView final : public QWidget {
  Q_OBJECT
public:
  using QWidget::QWidget;
  void SetPicture(const QImage& APicture, std::vector<std::pair<double, double>> ADamage);
  const std::vector<std::pair<double, double>>& Damage() const { return FDamage; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QImage FPicture;
  std::vector<std::pair<double, double>> FDamage; // fractions of the height
};

class TPreviewPane final : public QWidget {
  Q_OBJECT
public:
  // AOpenReader makes the reader the first preview after a scan needs.
  explicit TPreviewPane(std::function<std::unique_ptr<TItemReader>()> AOpenReader, QWidget* AParent = nullptr);
  ~TPreviewPane() override;

  // Shows AItem (named AName): at once what the list knows, the bytes and
  // the story once the worker has them. Null shows nothing.
  void ShowItem(const TItemInfo* AItem, const QString& AName);
  // Stops any reading and lets go of the reader: before a scan or a clear
  // frees what it reads.
  void Reset();
  // The last result shown, for tests and pictures.
  const TPreviewResult* Result() const { return FResult.get(); }
  // Told on the window's thread when a result shows.
  std::function<void(const TPreviewResult&)> OnShown;

  // The pane's widgets (each named like its field, for tests and tools).
  QLabel* lblPreviewTitle;
  QStackedWidget* stkPreview;
  QLabel* lblPreviewMessage;
  TPictureView* imgPreview;
  QPlainTextEdit* txtPreview;
  QPlainTextEdit* hexPreview;
  QLabel* lblDamage;
  QTextBrowser* txtStory;

private:
  void Show(std::shared_ptr<TPreviewResult> AResult);
  void ShowMessage(const QString& AText);
  QString StoryHtml(const TPreviewResult& AResult) const;
  std::function<std::unique_ptr<TItemReader>()> FOpenReader;
  std::shared_ptr<TItemReader> FReader;
  QThread FThread;
  QObject* FWorker; // lives in FThread
  // Held by the worker while it reads: Reset waits for it.
  std::shared_ptr<QMutex> FReading = std::make_shared<QMutex>();
  // The request the worker should serve; older ones stop.
  std::shared_ptr<std::atomic<quint64>> FLatest = std::make_shared<std::atomic<quint64>>(0);
  std::shared_ptr<std::atomic<bool>> FStop; // the running request's

  std::shared_ptr<TPreviewResult> FResult;
  QString FName;
  std::int64_t FSize = 0;
};

} // namespace velmoran::wizard
