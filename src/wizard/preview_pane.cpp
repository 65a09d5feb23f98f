/*
 * Shows a chosen file's first bytes and its story without making the window wait for the disk.
 * ShowItem gives each request a rising generation number and posts it to a worker object living in
 * FThread. The worker reads through the shared reader while holding the FReading mutex, runs
 * DecodePreview and posts the result back to the window's thread. Show drops any result whose
 * generation is no longer the latest, then picks the picture, text, hex or message view and fills
 * the notes and the story table. Reset and the destructor bump the generation, raise the stop flag
 * and wait on the mutex, so the reader is released only when no read is running. DecodePreview
 * tries a picture, then a PDF page, then text, and ends in hex.
 */
#include "wizard/preview_pane.h"

#include "wizard/preview_text.h"

#include <QBuffer>
#include <QDateTime>
#include <QFontDatabase>
#include <QHash>
#include <QImageReader>
#include <QLocale>
#include <QMutexLocker>
#include <QPainter>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#ifdef VELMORAN_HAVE_POPPLER
#include <poppler-qt6.h>
#endif

#include "common/text.h"
#include "ntfs/ntfs_utils.h"

namespace velmoran::wizard {
namespace {

// 1 << 20 is 1 MiB: longer data are decoded as text only up to here and are treated as cut.
constexpr int kTextBytes = 1 << 20; // shown as text at most
constexpr int kPictureSide = 2048;  // pictures are decoded no larger

QString Html(const QString& AText) { return AText.toHtmlEscaped(); }

// The singular is used only for exactly 1, so 0 gives "0 bytes"; the number uses the locale's
// digit grouping.
QString Bytes(std::int64_t AValue) {
  return QLocale().toString(static_cast<qlonglong>(AValue)) + (AValue == 1 ? " byte" : " bytes");
}

// Dividing the difference from the Unix epoch by 10000 gives milliseconds, so AFileTime counts
// 100-nanosecond ticks; zero, negative or invalid times show as "-".
QString Time(std::int64_t AFileTime) {
  if (AFileTime <= 0) return "-";
  const auto since = AFileTime - kUnixEpochFileTime;
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(since / 10000, Qt::UTC).toLocalTime();
  return at.isValid() ? at.toString("yyyy-MM-dd HH:mm:ss") : "-";
}

} // namespace

// Sets Content from the first 64 bytes, then fills one of Picture, Text or HexText, or only Why
// when nothing was read. Runs on the worker thread.
void DecodePreview(TPreviewResult& AResult) {
  const auto& bytes = AResult.Preview.Bytes;
  AResult.Content = KindOfContent(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 64)));
  // A problem reported by the reader wins: the kind is still known for the title, but nothing is
  // decoded.
  if (!AResult.Preview.Problem.empty()) {
    AResult.Why = QString::fromStdString(AResult.Preview.Problem);
    return;
  }
  if (bytes.empty()) {
    // A Size of 0 means an empty file; any other size with no bytes means the read delivered
    // nothing.
    AResult.Why = AResult.Preview.Size == 0 ? "The file is empty." : "Nothing of the file could be read.";
    return;
  }
  // fromRawData wraps the vector's bytes without copying them, so data is valid only while
  // AResult.Preview.Bytes stays unchanged.
  const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<qsizetype>(bytes.size()));
  // True when fewer bytes were read than the file holds, so the data may end in the middle of a
  // picture or a character.
  const bool cut = static_cast<std::int64_t>(bytes.size()) < AResult.Preview.Size;
  const TFileKind kind = AResult.Content ? AResult.Content->Kind : TFileKind::Other;
  const std::string_view format = AResult.Content ? AResult.Content->Format : "";
  if (kind == TFileKind::Pictures) {
    // QBuffer takes a non-const QByteArray, hence the local copy of the wrapper.
    QByteArray copy = data;
    QBuffer buffer(&copy);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // Large pictures are scaled while decoding, keeping their proportions: 8000×4000 becomes
    // 2048×1024, and smaller pictures are decoded as they are.
    if (const QSize size = reader.size(); size.isValid() && (size.width() > kPictureSide || size.height() > kPictureSide))
      reader.setScaledSize(size.scaled(kPictureSide, kPictureSide, Qt::KeepAspectRatio));
    AResult.PictureKind = QString::fromLatin1(reader.format()).toUpper();
    AResult.Picture = reader.read();
    if (!AResult.Picture.isNull()) return;
    // A failed picture keeps Why and goes on to the later branches; unless its format starts with
    // PDF or RTF, it ends in hex, with Why shown as a note.
    AResult.Why = (cut ? "Only the first " + QLocale().formattedDataSize(static_cast<qint64>(bytes.size())) +
                             " are read for a preview, and the picture cannot be decoded from them: its bytes are shown."
                       : QString("The picture cannot be decoded (damaged, cut short or of a kind without a reader "
                                 "here): its bytes are shown."));
  }
#ifdef VELMORAN_HAVE_POPPLER
  if (format.starts_with("PDF")) {
    if (auto document = Poppler::Document::loadFromData(data); document && !document->isLocked()) {
      if (auto page = document->page(0)) {
        const QSizeF points = page->pageSizeF();
        // The page is rendered about 900 pixels wide, capped at 150 dpi: a 612-point-wide page
        // gets 900 / 612 × 72 ≈ 106 dpi. A page with no width gets 72 dpi.
        const double dpi = points.width() > 0 ? std::min(150.0, 900.0 / points.width() * 72.0) : 72.0;
        AResult.Picture = page->renderToImage(dpi, dpi);
        AResult.PictureKind = "PDF, first page";
        if (!AResult.Picture.isNull()) return;
      }
    }
    // This is also reached when a locked document, a missing page or a null render stops the PDF;
    // the bytes then go on to the text or hex branch.
    AResult.Why = "The PDF cannot be opened (damaged or cut short): its bytes are shown.";
  }
#endif
  // Text is tried only for unknown kinds and for RTF; other known kinds go straight to hex.
  if (kind == TFileKind::Other || format.starts_with("RTF")) {
    const QByteArrayView head = QByteArrayView(data).first(std::min<qsizetype>(data.size(), kTextBytes));
    // The cut flag lets DecodeText drop a character split at the end, and damaged byte ranges
    // become ranges of the text.
    if (auto text = DecodeText(head, cut || data.size() > kTextBytes, AResult.Preview.Damaged)) {
      AResult.Text = std::move(text->Text);
      AResult.Encoding = text->Encoding;
      AResult.TextDamage = std::move(text->Damage);
      return;
    }
  }
  // Anything else, including data that did not look like text, shows as hex of at most kHexBytes.
  AResult.HexText = HexLines(bytes, kHexBytes);
}

void TPictureView::SetPicture(const QImage& APicture, std::vector<std::pair<double, double>> ADamage) {
  FPicture = APicture;
  FDamage = std::move(ADamage);
  update();
}

void TPictureView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (FPicture.isNull()) return;
  QSize size = FPicture.size();
  // The picture is only ever shrunk: one smaller than the view keeps its own size and is centred.
  if (size.width() > width() || size.height() > height()) size.scale(this->size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, FPicture);
  for (const auto& [from, to] : FDamage) {
    const int top = target.top() + static_cast<int>(from * target.height());
    // Each band is at least 2 pixels tall so a tiny range stays visible: 0.5 to 0.5001 on a
    // 400-pixel picture gives rows 200 to 202.
    const int bottom = std::max(top + 2, target.top() + static_cast<int>(to * target.height()));
    const QRect band(target.left(), top, target.width(), bottom - top);
    painter.fillRect(band, QBrush(QColor(200, 0, 0, 200), Qt::BDiagPattern));
    painter.setPen(QPen(QColor(200, 0, 0), 2));
    painter.drawLine(band.topLeft(), band.topRight());
    painter.drawLine(band.bottomLeft(), band.bottomRight());
  }
}

TPreviewPane::TPreviewPane(std::function<std::unique_ptr<TItemReader>()> AOpenReader, QWidget* AParent)
    : QWidget(AParent), FOpenReader(std::move(AOpenReader)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(4, 4, 0, 0);
  lblPreviewTitle = new QLabel;
  lblPreviewTitle->setObjectName("lblPreviewTitle");
  lblPreviewTitle->setWordWrap(true);
  lblPreviewTitle->setTextFormat(Qt::RichText);
  box->addWidget(lblPreviewTitle);
  auto* splitter = new QSplitter(Qt::Vertical);
  stkPreview = new QStackedWidget;
  stkPreview->setObjectName("stkPreview");
  lblPreviewMessage = new QLabel;
  lblPreviewMessage->setObjectName("lblPreviewMessage");
  lblPreviewMessage->setAlignment(Qt::AlignCenter);
  lblPreviewMessage->setWordWrap(true);
  lblPreviewMessage->setMargin(12);
  imgPreview = new TPictureView;
  imgPreview->setObjectName("imgPreview");
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  txtPreview = new QPlainTextEdit;
  txtPreview->setObjectName("txtPreview");
  txtPreview->setReadOnly(true);
  hexPreview = new QPlainTextEdit;
  hexPreview->setObjectName("hexPreview");
  hexPreview->setReadOnly(true);
  hexPreview->setLineWrapMode(QPlainTextEdit::NoWrap);
  hexPreview->setFont(fixed);
  // The stack holds, in order, the message, picture, text and hex views; the code switches between
  // them by widget, not by index.
  for (QWidget* w : std::initializer_list<QWidget*>{lblPreviewMessage, imgPreview, txtPreview, hexPreview})
    stkPreview->addWidget(w);
  auto* top = new QWidget;
  auto* topBox = new QVBoxLayout(top);
  topBox->setContentsMargins(0, 0, 0, 0);
  topBox->addWidget(stkPreview, 1);
  lblDamage = new QLabel;
  lblDamage->setObjectName("lblDamage");
  lblDamage->setWordWrap(true);
  topBox->addWidget(lblDamage);
  splitter->addWidget(top);
  txtStory = new QTextBrowser;
  txtStory->setObjectName("txtStory");
  // Links in the story are not followed, so clicking one leaves the story in place.
  txtStory->setOpenLinks(false);
  txtStory->setPlaceholderText("The chosen file's story shows here: its MFT record, sizes, attributes, named streams, "
                               "times, and which later files took its clusters.");
  splitter->addWidget(txtStory);
  splitter->setSizes({250, 250});
  box->addWidget(splitter, 1);

  // The worker has no parent so that it can move to FThread; it is deleted in that thread once the
  // thread finishes.
  auto* worker = new QObject;
  worker->moveToThread(&FThread);
  connect(&FThread, &QThread::finished, worker, &QObject::deleteLater);
  FWorker = worker;
  FThread.setObjectName("preview");
  FThread.start();
  // Starts with the prompt to choose a file.
  ShowItem(nullptr, {});
}

// Reset runs first, so the thread quits only after any read has let go of the mutex and the reader
// has been dropped.
TPreviewPane::~TPreviewPane() {
  Reset();
  FThread.quit();
  FThread.wait();
}

void TPreviewPane::Reset() {
  // Bumping the generation makes every queued request and every posted result stale, and the stop
  // flag cuts short a read in progress.
  ++*FLatest;
  if (FStop) *FStop = true;
  // The worker stops at its next step; nothing it does after this touches
  // the reader's files.
  { QMutexLocker wait(FReading.get()); }
  // The next ShowItem opens a new reader through FOpenReader.
  FReader.reset();
  FResult.reset();
}

void TPreviewPane::ShowMessage(const QString& AText) {
  lblPreviewMessage->setText(AText);
  stkPreview->setCurrentWidget(lblPreviewMessage);
  // The damage notes belong to a shown result, so they go when a message replaces it.
  lblDamage->clear();
}

void TPreviewPane::ShowItem(const TItemInfo* AItem, const QString& AName) {
  // Each call takes the next generation, and only the worker run and the result that carry it may
  // still show.
  const quint64 generation = ++*FLatest;
  if (FStop) *FStop = true;
  FResult.reset();
  FName = AName;
  // For no item or a folder, only the title and a prompt show; nothing is read.
  if (!AItem || AItem->IsDirectory) {
    lblPreviewTitle->setText(AItem ? "<b>" + Html(AName) + "</b>" : QString());
    ShowMessage(AItem ? "A folder: choose a file in it to look inside." : "Choose a file to look inside it.");
    txtStory->clear();
    return;
  }
  FSize = AItem->DataSize;
  lblPreviewTitle->setText("<b>" + Html(AName) + "</b>");
  // The reader is opened on the first file after a start or a Reset. If opening fails, the message
  // shows and FReader stays empty, so the next file tries again.
  if (!FReader) {
    try {
      FReader = FOpenReader();
    } catch (const std::exception& e) {
      ShowMessage("The drive cannot be read for a preview: " + QString::fromStdString(e.what()));
      return;
    }
  }
  // The previous picture or text stays until this one is read; a slow read
  // says so.
  QTimer::singleShot(250, this, [this, generation] {
    // Shows "Reading..." only if this request is still the latest and no result has arrived;
    // otherwise the earlier view stays.
    if (*FLatest == generation && !FResult) ShowMessage("Reading...");
  });
  // The closure gets its own copies of the shared pointers, so the reader, counter and mutex
  // outlive a Reset that drops FReader.
  std::shared_ptr<TItemReader> reader = FReader;
  std::shared_ptr<std::atomic<quint64>> latest = FLatest;
  std::shared_ptr<QMutex> reading = FReading;
  // A later request, or a reset, stops this one between reads.
  if (FStop) *FStop = true;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  FStop = stop;
  TPreviewPane* pane = this;
  QMetaObject::invokeMethod(
      FWorker,
      [=] {
        // The generation is checked before and after taking the lock and after each slow step, so
        // a request overtaken while waiting or reading stops without posting anything.
        if (*latest != generation) return;
        QMutexLocker lock(reading.get());
        if (*latest != generation) return;
        auto result = std::make_shared<TPreviewResult>();
        result->Generation = generation;
        result->Item = AItem;
        // At most kPreviewBytes are read, and the stop flag lets a later request end the read
        // early.
        result->Preview = reader->Preview(*AItem, kPreviewBytes, stop.get());
        if (*latest != generation) return;
        result->Story = reader->Story(*AItem);
        DecodePreview(*result);
        if (*latest != generation) return;
        // Posted under the lock: the pane waits for it before it goes.
        // (A pane gone by the time it arrives drops it.)
        QMetaObject::invokeMethod(pane, [pane, result] { pane->Show(result); }, Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

void TPreviewPane::Show(std::shared_ptr<TPreviewResult> AResult) {
  // Results from older generations are ignored, so clicking quickly through a list shows only the
  // last file.
  if (AResult->Generation != *FLatest) return;
  FResult = AResult;
  const TPreviewResult& r = *AResult;
  QString title = "<b>" + Html(FName) + "</b>";
  if (r.Content) title += " &mdash; " + Html(QString::fromLatin1(r.Content->Format));
  if (!r.Encoding.isEmpty()) title += " &mdash; text, " + Html(r.Encoding);
  lblPreviewTitle->setText(title);
  const std::int64_t read = static_cast<std::int64_t>(r.Preview.Bytes.size());
  std::int64_t taken = 0;
  // Sums the lengths of the ranges that later files took, for the red note below.
  for (const auto& [at, length] : r.Preview.Damaged) taken += length;
  if (!r.Picture.isNull()) {
    std::vector<std::pair<double, double>> bands;
    // Bands are placed by file offset over the file size, which is at least 1 to avoid dividing by
    // zero: a range at 1000 of length 500 in a 4000-byte file covers 0.25 to 0.375 of the height.
    const double whole = static_cast<double>(std::max<std::int64_t>(r.Preview.Size, 1));
    for (const auto& [at, length] : r.Preview.Damaged) bands.emplace_back(at / whole, (at + length) / whole);
    imgPreview->SetPicture(r.Picture, std::move(bands));
    stkPreview->setCurrentWidget(imgPreview);
  } else if (!r.Text.isEmpty()) {
    txtPreview->setPlainText(r.Text);
    QList<QTextEdit::ExtraSelection> marks;
    // TextDamage is already in text characters, so its ranges map straight onto cursor positions.
    for (const auto& [from, length] : r.TextDamage) {
      QTextEdit::ExtraSelection mark;
      mark.cursor = QTextCursor(txtPreview->document());
      mark.cursor.setPosition(from);
      mark.cursor.setPosition(from + length, QTextCursor::KeepAnchor);
      mark.format.setBackground(QBrush(QColor(255, 200, 200)));
      mark.format.setForeground(QColor(140, 0, 0));
      marks << mark;
    }
    txtPreview->setExtraSelections(marks);
    stkPreview->setCurrentWidget(txtPreview);
  } else if (!r.HexText.isEmpty()) {
    hexPreview->setPlainText(r.HexText);
    QList<QTextEdit::ExtraSelection> marks;
    // Every full hex line has the same length (76 characters), so line n starts at n × lineLength.
    const int lineLength = static_cast<int>(r.HexText.indexOf('\n')) + 1;
    for (const auto& [at, length] : r.Preview.Damaged) {
      if (at >= kHexBytes) continue;
      const int first = static_cast<int>(at / 16);
      const int last = static_cast<int>(std::min<std::int64_t>(at + length - 1, kHexBytes - 1) / 16);
      QTextEdit::ExtraSelection mark;
      mark.cursor = QTextCursor(hexPreview->document());
      mark.cursor.setPosition(first * lineLength);
      // The end is limited to the text's size because the last line can be shorter than the
      // others.
      mark.cursor.setPosition(std::min<int>((last + 1) * lineLength - 1, static_cast<int>(r.HexText.size())),
                              QTextCursor::KeepAnchor);
      mark.format.setBackground(QBrush(QColor(220, 60, 60, 90), Qt::BDiagPattern));
      mark.format.setForeground(QColor(140, 0, 0));
      marks << mark;
    }
    hexPreview->setExtraSelections(marks);
    stkPreview->setCurrentWidget(hexPreview);
  } else {
    ShowMessage(r.Why);
  }
  QStringList notes;
  // Why becomes a note only when another view shows, because the message view already shows Why.
  if (!r.Why.isEmpty() && stkPreview->currentWidget() != lblPreviewMessage) notes << Html(r.Why);
  if (taken > 0)
    notes << "<span style='color:#a00000'>Later files took " + Html(QLocale().formattedDataSize(taken)) +
                 " of what is shown (marked red): there it shows their bytes, not this file's.</span>";
  if (r.Preview.DamagedAt >= 0)
    notes << "<span style='color:#a00000'>Its compressed data are damaged from byte " +
                 QLocale().toString(static_cast<qlonglong>(r.Preview.DamagedAt)) + " on.</span>";
  if (r.Preview.UnreadAt >= 0)
    notes << "<span style='color:#a00000'>The disk did not deliver its bytes from byte " +
                 QLocale().toString(static_cast<qlonglong>(r.Preview.UnreadAt)) + " on.</span>";
  // A cut read is noted only when the reader reported no problem; otherwise the hex view notes
  // when only the first kHexBytes of a longer read are shown.
  if (read < r.Preview.Size && r.Preview.Problem.empty())
    notes << "The first " + Html(QLocale().formattedDataSize(read)) + " of " +
                 Html(QLocale().formattedDataSize(r.Preview.Size)) + " are read for the preview.";
  else if (stkPreview->currentWidget() == hexPreview && read > kHexBytes)
    notes << "The first " + Html(QLocale().formattedDataSize(kHexBytes)) + " are shown.";
  lblDamage->setText(notes.join("<br>"));
  txtStory->setHtml(StoryHtml(r));
  // OnShown runs last, after every widget holds the new result.
  if (OnShown) OnShown(r);
}

QString TPreviewPane::StoryHtml(const TPreviewResult& AResult) const {
  const TFileStory& s = AResult.Story;
  // A story problem replaces the whole table.
  if (!s.Problem.empty()) return "<p>" + Html(QString::fromStdString(s.Problem)) + "</p>";
  QString html = "<table cellspacing='0' cellpadding='2'>";
  // row escapes the name but not the value, so callers escape each value themselves, which lets a
  // value carry markup.
  const auto row = [&html](const QString& AName, const QString& AValue) {
    html += "<tr><td valign='top'><b>" + Html(AName) + "</b>&nbsp;</td><td>" + AValue + "</td></tr>";
  };
  row("MFT record", QLocale().toString(static_cast<qlonglong>(s.Record)) + ", sequence " + QString::number(s.Sequence) +
                        (s.Found ? Html(" (a record the deep scan found; numbered among those)") : QString()));
  row("Size", Html(Bytes(s.Size)) + (s.Resident ? Html(", kept inside its MFT record")
                                                 : Html("; allocated " + Bytes(s.Allocated) + ", written " +
                                                        Bytes(s.Initialized))));
  QStringList flags;
  if (s.Compressed) flags << "compressed";
  if (s.Sparse) flags << "sparse";
  if (s.Encrypted) flags << "encrypted (EFS)";
  static const QHash<QString, QString> kWords = {
      {"RO", "read-only"}, {"HI", "hidden"},        {"SYS", "system"},        {"ARC", "archive"},
      {"DEV", "device"},   {"NORM", "normal"},      {"TMP", "temporary"},     {"SPS", "sparse"},
      {"RPS", "reparse point"}, {"COMP", "compressed"}, {"OFF", "offline"}, {"NIDX", "not indexed"},
      {"ENC", "encrypted"}, {"DIR", "folder"}};
  QStringList words;
  // Each short attribute word is turned into a plain word, and a word missing from kWords is shown
  // as it stands.
  for (const QString& w : QString::fromStdString(NTFSUtils::FileAttributesToString(s.Attributes)).split(' ', Qt::SkipEmptyParts))
    words << kWords.value(w, w);
  row("Attributes", Html(words.isEmpty() ? QString("none") : words.join(", ")) +
                        (flags.isEmpty() ? QString() : Html("; the data are " + flags.join(", "))));
  // Runs and fragments are listed only for non-resident data, the only data with clusters on the
  // disk.
  if (!s.Resident)
    row("Data", Html(s.Runs == 0 ? QString("no clusters on the disk")
                                 : QString("%1 run%2 on the disk in %3 fragment%4")
                                       .arg(s.Runs)
                                       .arg(s.Runs == 1 ? "" : "s")
                                       .arg(s.Fragments)
                                       .arg(s.Fragments == 1 ? "" : "s")));
  QStringList streams;
  for (const auto& [name, size] : s.Streams)
    streams << Html(QString::fromStdU16String(name)) + " (" + Html(Bytes(size)) + ")";
  row("Named streams", streams.isEmpty() ? QString("none") : streams.join(", "));
  row("Overwritten", Html(QLocale().toString(s.OverwritePercent, 'f', 2) + "%"));
  html += "</table><table cellspacing='0' cellpadding='2'><tr><th></th><th align='left'>Standard information</th>"
          "<th align='left'>File name</th></tr>";
  // Each time shows twice, side by side: once from standard information and once from the file
  // name attribute.
  const auto times = [&](const QString& AName, std::int64_t ATheir, std::int64_t AName2) {
    html += "<tr><td><b>" + Html(AName) + "</b>&nbsp;</td><td>" + Time(ATheir) + "&nbsp;&nbsp;</td><td>" +
            Time(AName2) + "</td></tr>";
  };
  times("Created", s.Standard.Created, s.FileName.Created);
  times("Modified", s.Standard.Modified, s.FileName.Modified);
  times("Record changed", s.Standard.RecordChanged, s.FileName.RecordChanged);
  times("Accessed", s.Standard.Accessed, s.FileName.Accessed);
  html += "</table>";
  if (!s.Taken.empty()) {
    html += "<p><b>Taken by later files</b></p><table cellspacing='0' cellpadding='2'>";
    // The end of each range is inclusive: offset 4096 with length 4096 shows as 4096–8191.
    for (const TTakenStretch& t : s.Taken)
      html += "<tr><td>bytes " + QLocale().toString(static_cast<qlonglong>(t.Offset)) + "&ndash;" +
              QLocale().toString(static_cast<qlonglong>(t.Offset + t.Length - 1)) + "&nbsp;</td><td>" +
              Html(QString::fromStdString(t.Owner)) + (t.OwnerDeleted ? " <i>(deleted since)</i>" : "") +
              "</td></tr>";
    html += "</table>";
  }
  return html;
}

} // namespace velmoran::wizard
