// Damage done to a copy of a fixture volume for the windows' tests.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

namespace velmoran::test {

// Zeroes both boot sectors of the NTFS volume in the image file APath and
// both copies of its $MFT's own record (in $MFT and $MFTMirr): nothing on
// it tells its cluster size any more. False when the file cannot be written.
inline bool EraseVolumeMetadata(const QString& APath) {
  QFile file(APath);
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  if (!file.open(QIODevice::ReadWrite)) return false;
  const QByteArray boot = file.read(512);
  if (boot.size() < 512) return false;
  const auto field = [&](int AAt) { return qFromLittleEndian<qint64>(boot.constData() + AAt); };
  const qint64 cluster = qFromLittleEndian<quint16>(boot.constData() + 0x0B) * static_cast<quint8>(boot[0x0D]);
  const qint64 last = file.size() - 512;
  for (const qint64 at : {qint64{0}, last, field(0x30) * cluster, field(0x38) * cluster}) {
    file.seek(at);
    file.write(QByteArray(at == 0 || at == last ? 512 : 1024, '\0'));
  }
  return true;
}

} // namespace velmoran::test
