/*
 * Shows a picture with per-pixel transparency in a frameless splash window. TSplash keeps the
 * image as RGBA8888 and owns a TSplashForm. Show sizes that form to the image, centres it on the
 * primary screen, builds the premultiplied picture and shows it.
 */
#include "launcher/splash.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "launcher/launcher_core.h"

namespace velmoran::launcher {

TSplashForm::TSplashForm() {
  setWindowFlags(Qt::FramelessWindowHint | Qt::SplashScreen);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle("Velmoran");
}

void TSplashForm::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Source mode writes the picture's pixels, alpha included, rather than blending them over the
  // translucent background.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(0, 0, FPicture);
}

TSplash::TSplash() : SplashForm(std::make_unique<TSplashForm>()) {}

TSplash::TSplash(const QImage& AImage) : TSplash() { SetImage(AImage); }

TSplash::~TSplash() = default;

void TSplash::Show(bool AStayOnTop) {
  // The size is set before the move, because centring uses the form's rect.
  SplashForm->setFixedSize(FImage.size());
  if (AStayOnTop) SplashForm->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    SplashForm->move(screen->geometry().center() - SplashForm->rect().center());
  UpdateLayered();
  SplashForm->show();
}

void TSplash::UpdateLayered() {
  // Premultiplied BGRA is what a window with per-pixel alpha takes; as
  // 32-bit words on this machine that is Qt's premultiplied ARGB.
  const std::vector<std::uint8_t> pixels =
      MakePremultipliedBitmap(FImage.constBits(), FImage.width(), FImage.height(), static_cast<std::size_t>(FImage.bytesPerLine()));
  QImage picture(FImage.width(), FImage.height(), QImage::Format_ARGB32_Premultiplied);
  // Rows are copied one at a time because QImage scanlines may be padded, while the bitmap is read
  // at width × 4 bytes a row: row 2 of a 436-wide image starts at byte 3488.
  for (int y = 0; y < picture.height(); ++y)
    std::memcpy(picture.scanLine(y), pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width()) * 4,
                static_cast<std::size_t>(picture.width()) * 4);
  SplashForm->SetPicture(std::move(picture));
  SplashForm->update();
}

void TSplash::Close() { SplashForm->close(); }

} // namespace velmoran::launcher
