#include "windows_names.h"

#include <QStringList>

namespace quorrel::windows_names {

namespace {

// The part of a name Windows reads as a device: before the first dot, without
// the spaces it drops.
QString deviceBase(const QString& name) {
  return name.section('.', 0, 0).trimmed().toUpper();
}

// The names Windows keeps for devices, with or without an extension: "aux.txt" opens the device.
bool isDeviceName(const QString& name) {
  const QString base = deviceBase(name);
  static const QStringList kDevices = {QStringLiteral("CON"),    QStringLiteral("PRN"),
                                       QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                       QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
  if (kDevices.contains(base)) return true;
  static const QString kNumberedDigits = QStringLiteral("0123456789\u00b9\u00b2\u00b3");
  return base.size() == 4 &&
         (base.startsWith(QStringLiteral("COM")) || base.startsWith(QStringLiteral("LPT"))) &&
         kNumberedDigits.contains(base[3]);
}

}  // namespace

// Each of these would write another file than the one listed, or none.
QString whyCannotHold(const QString& name) {
  if (name.size() > 255) return QStringLiteral("the name is too long for the disk");
  for (const QChar character : name)
    if (character.unicode() < 32)
      return QStringLiteral("Windows does not allow control characters in a file name");
  if (name.contains(QChar(':')))
    return QStringLiteral(
        "Windows does not allow \":\" in a file name (it would write a hidden stream of the "
        "file named before it)");
  static const QString kForbidden = QStringLiteral("<>\"|?*");
  for (const QChar character : name)
    if (kForbidden.contains(character))
      return QStringLiteral("Windows does not allow \"%1\" in a file name").arg(character);
  if (name.endsWith('.') || name.endsWith(' '))
    return QStringLiteral(
        "Windows drops a dot or space at the end of a file name, so it would write another file");
  if (isDeviceName(name))
    return QStringLiteral("Windows keeps the name %1 for a device").arg(deviceBase(name));
  return QString();
}

QString nameKey(const QString& name) {
  return name.toUpper();
}

}  // namespace quorrel::windows_names
