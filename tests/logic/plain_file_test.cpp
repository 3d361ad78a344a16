// The launcher's own small files are read only when they are plain files:
// whatever else stands at their names is never followed or waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <QCryptographicHash>

#include "hash_cache.h"
#include "plain_file.h"
#include "release_state.h"
#include "update_keys.h"

namespace quorrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs `load` on a thread of its own; true when it returned while no one
// ever opened the pipe at `pipe` to write. A load stuck opening the pipe is
// let go by opening the other end, so that the test ends either way.
bool returnsWithoutAWriter(const std::function<void()>& load, const QString& pipe) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread thread([&] {
    load();
    done.set_value();
  });
  const bool inTime = returned.wait_for(10s) == std::future_status::ready;
  if (!inTime) ::close(::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK));
  thread.join();
  return inTime;
}

struct StateFileCase {
  const char* name;
  QString fileName;
  // Reads the state from `folder`, then writes it.
  std::function<void(const QString& folder)> loadAndSave;
};

const QString kKey = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
const QString kNextKey = QStringLiteral("yl8NXLPYv9T1v5CYmDKWs3xzd3lD5VuqXEA0R0DsFdk=");

const StateFileCase kStateFiles[] = {
    {"Releases", "releases",
     [](const QString& folder) { ReleaseState(folder).accept("patch.example.net:22 /", 4); }},
    {"UpdateKeys", "update-keys",
     [](const QString& folder) { UpdateKeys(folder, kKey).expectNext(kNextKey); }},
    // The cache of a game folder that is not there is named after the folder's path as given.
    {"DigestCache",
     QStringLiteral("hashes-%1.txt")
         .arg(QString::fromLatin1(
             QCryptographicHash::hash("/no/such/game", QCryptographicHash::Sha256)
                 .toHex()
                 .left(16))),
     [](const QString& folder) {
       HashCache cache(folder, QStringLiteral("/no/such/game"));
       cache.record(QStringLiteral("WoW.exe"), FileStamp{1, 2, 3}, QByteArray(32, 'x'));
       cache.save();
     }},
};

class StateFileTest : public ::testing::TestWithParam<StateFileCase> {};

// A pipe at the name would hold the start, beyond Close and every signal.
TEST_P(StateFileTest, PipeInItsPlaceIsNeitherWaitedOnNorKept) {
  QTemporaryDir state;
  const QString file = state.filePath(GetParam().fileName);
  ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);

  EXPECT_TRUE(returnsWithoutAWriter([&] { GetParam().loadAndSave(state.path()); }, file));
  EXPECT_TRUE(QFileInfo(file).isFile()) << "the pipe was not replaced by the state";
}

INSTANTIATE_TEST_SUITE_P(Files, StateFileTest, ::testing::ValuesIn(kStateFiles),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  std::function<void(const QString& path, const QString& elsewhere)> make;
  std::optional<QByteArray> read;
};

void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

const ReadCase kReads[] = {
    {"PlainFile", [](const QString& path, const QString&) { writeFile(path, "state"); }, "state"},
    {"EmptyFile", [](const QString& path, const QString&) { writeFile(path, ""); }, ""},
    {"AtTheBound", [](const QString& path, const QString&) { writeFile(path, "12345678"); },
     "12345678"},
    {"AboveTheBound", [](const QString& path, const QString&) { writeFile(path, "123456789"); },
     std::nullopt},
    {"Missing", [](const QString&, const QString&) {}, std::nullopt},
    {"LinkToAPlainFile",
     [](const QString& path, const QString& elsewhere) {
       writeFile(elsewhere, "planted");
       QFile::link(elsewhere, path);
     },
     std::nullopt},
    {"Folder", [](const QString& path, const QString&) { QDir().mkpath(path); }, std::nullopt},
    {"Pipe",
     [](const QString& path, const QString&) {
       ::mkfifo(QFile::encodeName(path).constData(), 0600);
     },
     std::nullopt},
};

class PlainFileReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PlainFileReadTest, ReadsOnlyAPlainFileWithinItsBound) {
  QTemporaryDir folder;
  const QString path = folder.filePath("state");
  GetParam().make(path, folder.filePath("elsewhere"));
  std::optional<QByteArray> read;
  EXPECT_TRUE(returnsWithoutAWriter([&] { read = plain_file::read(path, 8); }, path));
  EXPECT_EQ(read, GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Entries, PlainFileReadTest, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorrel::testing
