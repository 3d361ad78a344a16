#pragma once

// How make-manifest reads the tree and writes what it publishes: never through a link it did not
// mean to follow, every byte bounded, every file written whole or not at all and readable by
// everyone whatever the umask, for the web server that serves it.
#include <sys/types.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "posix/descriptor.h"

namespace quorrel::make_manifest {

constexpr mode_t kPublicFile = 0644;
constexpr mode_t kPublicFolder = 0755;

// Throws what was attempted and the system's reason for its failure.
[[noreturn]] void failed(const QByteArray& attempt);

QByteArray joined(const QByteArray& folder, const QByteArray& name);

// Hands `file`'s bytes to `take` block by block, at most `limit` and one more: returns how many
// it read, so that a file that grew since it was measured is seen without reading it whole.
qint64 readUpTo(int file, qint64 limit, const QByteArray& path,
                const std::function<void(QByteArrayView)>& take);

// Opens `relative` below the open folder `folder` one name at a time, never through a link:
// whatever the folder holds by now, nothing outside it is read. Not blocking: a file swapped for
// a pipe must not hold the tool.
posix::Descriptor openBelow(int folder, const QByteArray& relative, int flags);

// The names in the open folder, in byte order.
std::vector<QByteArray> namesIn(int folder, const QByteArray& path);

// A file of the publication, written whole or not at all and readable by everyone whatever the
// umask: a temporary beside it, renamed over it once every byte is on the disk. A reader of the
// file it replaces never sees a mixture of the two.
class PublicFile {
 public:
  // The file `name` in the open folder `folder`; `path` names it in errors.
  PublicFile(int folder, QByteArray name, QByteArray path);
  // A file whose name is known only once it is whole (a pack, named by the digest of its bytes):
  // its temporary, named from `prefix`, lies in the open folder `folder` at `folderPath`, and
  // errors name the temporary until commitAs() gives the file its place.
  static std::unique_ptr<PublicFile> nameless(int folder, const QByteArray& folderPath,
                                              const QByteArray& prefix);
  PublicFile(const PublicFile&) = delete;
  PublicFile& operator=(const PublicFile&) = delete;
  ~PublicFile();

  void write(QByteArrayView bytes);
  void commit() { commitAs(folder_, name_, path_); }
  // Renames the file to `name` in the open folder `folder`, on the same file system.
  void commitAs(int folder, const QByteArray& name, const QByteArray& path);

 private:
  PublicFile(int folder, QByteArray name, QByteArray path, const QByteArray& namelessIn);

  int folder_;
  QByteArray name_;
  QByteArray path_;
  QByteArray temporary_;
  posix::Descriptor file_;
};

void writePublic(int folder, const QByteArray& name, const QByteArray& path,
                 const QByteArray& content);

// The folder below OUT that holds what `storedPath` names: "objects" for "objects/ab/abcdef…".
QByteArray topFolder(const QString& storedPath);

// Where a file below OUT goes: its open folder, its name there, and its whole path.
struct OutPlace {
  int folder;
  QByteArray name;
  QByteArray path;
};

// OUT and the folders below it that mirrors serve, made on first use, readable by everyone, and
// kept open while the tool writes into them.
class OutFolders {
 public:
  explicit OutFolders(QByteArray out);

  const QByteArray& path() const { return out_; }
  int root() const { return root_.get(); }
  // The place of `relative` ("objects/ab/abcdef…"), its folders made.
  OutPlace placeOf(const QString& relative);

 private:
  int folderOf(const QByteArray& relative);

  QByteArray out_;
  posix::Descriptor root_;
  std::map<QByteArray, posix::Descriptor> folders_;
};

enum class Found { kNone, kIntact, kDamaged };

// What lies at `relative` below the open folder `folder` (shown as `path`): nothing, an intact
// file (a plain file of `size` bytes whose SHA-256 is `sha256`, or of that size alone when
// `sha256` is empty), or anything else, a link above all: a copy to a mirror would carry the link,
// not the bytes. An intact file is made readable by everyone when it was not.
Found checkStored(int folder, const QByteArray& relative, const QByteArray& path, qint64 size,
                  const QByteArray& sha256);

}  // namespace quorrel::make_manifest
