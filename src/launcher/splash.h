// The splash: the product's logo with per-pixel transparency, centred on the
// screen while the update check runs.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

namespace velmoran::launcher {

// The window that shows the premultiplied picture, nothing else.
class TSplashForm final : public QWidget {
public:
  TSplashForm();
  void SetPicture(QImage APicture) { FPicture = std::move(APicture); }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QImage FPicture;
};

class TSplash {
public:
  TSplash();
  explicit TSplash(const QImage& AImage);
  ~TSplash();
  TSplash(const TSplash&) = delete;
  TSplash& operator=(const TSplash&) = delete;

  void SetImage(const QImage& AImage) { FImage = AImage.convertToFormat(QImage::Format_RGBA8888); }
  void Show(bool AStayOnTop);
  void Close();
  TSplashForm* Form() const { return SplashForm.get(); }

private:
  void UpdateLayered();
  QImage FImage;
  std::unique_ptr<TSplashForm> SplashForm;
};

} // namespace velmoran::launcher
