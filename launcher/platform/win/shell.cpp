#include <windows.h>
// shellapi.h needs windows.h first
#include <shellapi.h>

#include <QDir>
#include <QFileInfo>

#include "platform/shell.h"
#include "win/qt_wide_text.h"

namespace quorrel {

namespace {

using win::wide;

// Verb "open", no parameters, the working folder given (none: the launcher's
// current folder), a normal window, no owner window. ShellExecuteW reports
// success with a value above 32.
bool shellOpen(const QString& target, const QString& workingFolder = {}) {
  const QString folder = QDir::toNativeSeparators(workingFolder);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(target), nullptr,
                    folder.isEmpty() ? nullptr : wide(folder), SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace

void DesktopShell::openUrl(const QString& url) {
  shellOpen(url);
}

// A bare name is the current folder's file: the shell would look in the
// launcher's own folder first, and start the file of that name there.
bool DesktopShell::openFile(const QString& file, const QString& workingFolder) {
  return shellOpen(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath()), workingFolder);
}

}  // namespace quorrel
