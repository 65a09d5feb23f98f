#include "wizard/artwork.h"

#include <QPainter>
#include <QSvgRenderer>

// The pictures live in a static library: their resources are registered
// by hand, once, before the first use.
static void InitArtResources() { Q_INIT_RESOURCE(art); }

namespace velmoran::wizard {
namespace {

void EnsureArt() {
  static const bool done = [] {
    InitArtResources();
    return true;
  }();
  (void)done;
}

} // namespace

QFont ProgramFont(int APixelSize) {
  QFont f("Sans Serif");
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(APixelSize);
  return f;
}

QPixmap ArtPixmap(const QString& AName, QSize ASize) {
  EnsureArt();
  QSvgRenderer renderer(":/art/" + AName + ".svg");
  QPixmap pixmap(ASize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return pixmap;
}

QIcon ArtIcon(const QString& AName) {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(ArtPixmap(AName, QSize(size, size)));
  return icon;
}

} // namespace velmoran::wizard
