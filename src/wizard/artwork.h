// The program's own pictures (SVG drawings in the resources) and its font.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velmoran::wizard {

// The desktop's sans-serif at a pixel size (the forms are laid out for it).
QFont ProgramFont(int APixelSize);
// A picture of the resources (":/art/NAME.svg") drawn at a size.
QPixmap ArtPixmap(const QString& AName, QSize ASize);
// The same as an icon, drawn for the usual sizes.
QIcon ArtIcon(const QString& AName);

} // namespace velmoran::wizard
