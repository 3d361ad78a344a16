// One start of the launcher's self-update without a window, for the test that
// kills the hand-over at each of its renames. Its file, with a mark appended
// ("\nbuild:old" or "\nbuild:new"), stands for a launcher build.
//
//   selfupdate_child WEB_URL CA_FILE UPDATE_KEY STATE_FOLDER
//
// It runs the hand-over's steps for its own file name in its own folder,
// then notes in "started.log" there "<file name> <mark> <library>", the
// library being the content of its SFTP library (or "missing"): a build runs
// only with the library that goes with it. The old build then checks for
// the signed release and hands over to it. The program it would start is
// noted in "next" instead, for the test to start, under strace or not.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <iostream>

#include "engine_fakes.h"
#include "fakes.h"
#include "launcher_update.h"
#include "self_update_files.h"

namespace quorrel::testing {
namespace {

const QString kLibrary = QStringLiteral("libqsshlib.so");

QByteArray contentOf(const QString& file) {
  QFile in(file);
  return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("missing");
}

void append(const QString& file, const QByteArray& line) {
  QFile out(file);
  if (out.open(QIODevice::WriteOnly | QIODevice::Append)) out.write(line + '\n');
}

// Notes the program instead of starting it.
struct NotingShell : FakeShell {
  bool openFile(const QString& file, const QString& workingFolder) override {
    QFile next(workingFolder + QStringLiteral("/next"));
    return next.open(QIODevice::WriteOnly) && next.write(QFileInfo(file).fileName().toUtf8()) > 0;
  }
};

int run(const QStringList& arguments) {
  LauncherConfig config;
  config.webUrl = arguments[1];
  config.updatePublicKey = arguments[3];
  FakeSettingsStore settings;
  FakeDialogs dialogs;
  NotingShell shell;
  FakeMessageBox messageBox;
  FakeApplication application;
  FakeSleeper sleeper;
  CurlHttpClient http({.caFile = arguments[2]});
  FakeClock clock;
  SupportLog log(arguments[4] + QStringLiteral("/launcher.log"));
  Platform platform{settings,    dialogs, shell, messageBox,
                    application, sleeper, http,  QsshlibBinding::instance(),
                    clock,       log};
  LauncherUpdate update(config, platform,
                        [](const QString& line) { std::cerr << line.toStdString() << '\n'; });

  const bool ending = update.finishHandOver();
  const QString folder = launcherFolder(application.executablePath());
  const QByteArray own = contentOf(application.executablePath());
  const QByteArray mark = own.mid(own.lastIndexOf("\nbuild:") + 7);
  append(folder + QStringLiteral("/started.log"),
         ownProgramName(application.executablePath()).toUtf8() + ' ' + mark + ' ' +
             contentOf(folder + '/' + kLibrary));
  if (ending || mark != "old") return 0;
  try {
    if (update.newerVersion() && update.download()) update.handOver();
  } catch (const Exception& error) {
    std::cerr << error.what() << '\n';
  }
  return 0;
}

}  // namespace
}  // namespace quorrel::testing

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 5) {
    std::cerr << "usage: selfupdate_child WEB_URL CA_FILE UPDATE_KEY STATE_FOLDER\n";
    return 2;
  }
  return quorrel::testing::run(arguments);
}
