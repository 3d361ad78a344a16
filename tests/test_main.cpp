#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include "resources.h"
#include "test_program_end.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifndef Q_OS_WIN
  // Qt keeps what its own dialogs remember (the file dialog's last folder) in the user's
  // configuration folder: a test run leaves nothing there.
  const QTemporaryDir configHome;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
#endif
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  quorrel::registerBundledFonts();
  return quorrel::testing::endTestProgram(RUN_ALL_TESTS());
}
