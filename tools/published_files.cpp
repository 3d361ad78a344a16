/*
 * Gives make-manifest its file-system steps: bounded reads, opening paths below an open folder
 * without following links, sorted listings, and public files written to a temporary and renamed
 * into place. OutFolders makes OUT at construction and keeps one open descriptor per folder below
 * it, so placeOf can hand PublicFile a folder, a name and a path for errors. checkStored opens an
 * existing copy through openBelow, compares its size and, when given, its SHA-256 read through
 * readUpTo. Each failure throws through failed.
 */
#include "published_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "exception.h"
#include "sha256.h"

namespace quorrel::make_manifest {

using posix::Descriptor;

namespace {

// The largest single read readUpTo makes: 1 MiB.
constexpr qint64 kReadBlock = 1 << 20;

struct ListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// Makes the folder `path` and each missing one above it; those it makes everyone may read.
void makeFolders(const QByteArray& path) {
  // Starting the search at index 1 keeps the leading slash of an absolute path from yielding an
  // empty folder name; "a/b/c" tries "a", "a/b", then "a/b/c".
  for (qsizetype slash = path.indexOf('/', 1);; slash = path.indexOf('/', slash + 1)) {
    const QByteArray folder = slash < 0 ? path : path.left(slash);
    // The umask may strip bits from the mode given to mkdir, so a folder made here is set again;
    // folders that already existed keep their mode.
    if (::mkdir(folder.constData(), kPublicFolder) == 0) {
      if (::chmod(folder.constData(), kPublicFolder) != 0)
        failed("Cannot make the folder " + folder + " readable");
    } else if (errno != EEXIST) {
      failed("Cannot create the folder " + folder);
    }
    if (slash < 0) return;
  }
}

// Makes the folder `path` when it is missing; either way everyone may read it.
void makePublicFolder(const QByteArray& path) {
  if (::mkdir(path.constData(), kPublicFolder) != 0 && errno != EEXIST)
    failed("Cannot create the folder " + path);
  struct stat facts {};
  if (::stat(path.constData(), &facts) != 0) failed("Cannot read the folder " + path);
  constexpr mode_t kEveryoneEnters = 0555;
  // Adds read and enter for everyone and keeps every other bit, special ones included; a folder
  // that already has all of 0555 is left untouched.
  if ((facts.st_mode & kEveryoneEnters) != kEveryoneEnters &&
      ::chmod(path.constData(), (facts.st_mode & 07777) | kEveryoneEnters) != 0)
    failed("Cannot make the folder " + path + " readable");
}

}  // namespace

void failed(const QByteArray& attempt) {
  // errno is copied before building the message, which may call into code that changes it.
  const int error = errno;
  throw Exception(attempt.toStdString() + ": " + std::strerror(error));
}

QByteArray joined(const QByteArray& folder, const QByteArray& name) {
  return folder.isEmpty() ? name : folder + '/' + name;
}

qint64 readUpTo(int file, qint64 limit, const QByteArray& path,
                const std::function<void(QByteArrayView)>& take) {
  QByteArray block(kReadBlock, Qt::Uninitialized);
  qint64 done = 0;
  // Reads up to limit + 1 bytes: with limit 10 and an 11-byte file it returns 11, so the caller
  // sees the growth without reading further.
  while (done <= limit) {
    const ssize_t got =
        ::read(file, block.data(), std::min<qint64>(block.size(), limit + 1 - done));
    // An interrupted read is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed("Cannot read " + path);
    if (got == 0) break;
    take(QByteArrayView(block.constData(), got));
    done += got;
  }
  return done;
}

Descriptor openBelow(int folder, const QByteArray& relative, int flags) {
  const QList<QByteArray> names = relative.split('/');
  Descriptor parent;
  int at = folder;
  // Every name but the last must be a real folder; a link there fails with ELOOP. On failure the
  // negative descriptor is returned with errno from openat.
  for (qsizetype i = 0; i + 1 < names.size(); ++i) {
    parent = Descriptor(
        ::openat(at, names[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.get() < 0) return parent;
    at = parent.get();
  }
  return Descriptor(
      ::openat(at, names.last().constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::vector<QByteArray> namesIn(int folder, const QByteArray& path) {
  // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate is listed
  // and the caller's folder stays open.
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  const std::unique_ptr<DIR, ListingCloser> listing(listed < 0 ? nullptr : ::fdopendir(listed));
  if (!listing) {
    if (listed >= 0) ::close(listed);
    failed("Cannot list " + path);
  }
  std::vector<QByteArray> names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) failed("Cannot list " + path);
  std::sort(names.begin(), names.end());
  return names;
}

PublicFile::PublicFile(int folder, QByteArray name, QByteArray path)
    : PublicFile(folder, std::move(name), std::move(path), {}) {}

std::unique_ptr<PublicFile> PublicFile::nameless(int folder, const QByteArray& folderPath,
                                                 const QByteArray& prefix) {
  return std::unique_ptr<PublicFile>(new PublicFile(folder, prefix, {}, folderPath));
}

PublicFile::PublicFile(int folder, QByteArray name, QByteArray path, const QByteArray& namelessIn)
    : folder_(folder), name_(std::move(name)), path_(std::move(path)) {
  // A random suffix that collides with an existing name is retried; O_EXCL never reuses a file,
  // and the ninth collision is reported.
  for (int attempt = 0; file_.get() < 0; ++attempt) {
    temporary_ = name_ + ".new-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
    // A nameless file's errors name its temporary until commitAs.
    if (!namelessIn.isEmpty()) path_ = namelessIn + '/' + temporary_;
    file_ = Descriptor(::openat(folder_, temporary_.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPublicFile));
    if (file_.get() < 0 && (errno != EEXIST || attempt == 8)) {
      // Cleared so the destructor does not unlink a name this object never created.
      temporary_.clear();
      failed("Cannot write " + path_);
    }
  }
  // The umask may have narrowed kPublicFile at creation.
  if (::fchmod(file_.get(), kPublicFile) != 0) failed("Cannot write " + path_);
}

PublicFile::~PublicFile() {
  // An uncommitted temporary is removed, so a failed write leaves nothing behind.
  if (!temporary_.isEmpty()) ::unlinkat(folder_, temporary_.constData(), 0);
}

void PublicFile::write(QByteArrayView bytes) {
  if (posix::writeAll(file_.get(), bytes.data(), bytes.size()) != bytes.size())
    failed("Cannot write " + path_);
}

void PublicFile::commitAs(int folder, const QByteArray& name, const QByteArray& path) {
  // fsync comes before the rename so the new name never points at bytes not yet on the disk.
  if (::fsync(file_.get()) != 0 || ::close(file_.release()) != 0) failed("Cannot write " + path_);
  if (::renameat(folder_, temporary_.constData(), folder, name.constData()) != 0)
    failed("Cannot write " + path);
  // The temporary name no longer exists, so the destructor must not unlink it.
  temporary_.clear();
}

void writePublic(int folder, const QByteArray& name, const QByteArray& path,
                 const QByteArray& content) {
  PublicFile file(folder, name, path);
  file.write(content);
  file.commit();
}

QByteArray topFolder(const QString& storedPath) {
  return QFile::encodeName(storedPath.section(QChar('/'), 0, 0));
}

OutFolders::OutFolders(QByteArray out) : out_(std::move(out)) {
  makeFolders(out_);
  root_ = Descriptor(::open(out_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_.get() < 0) failed("Cannot open the folder " + out_);
}

OutPlace OutFolders::placeOf(const QString& relative) {
  const QByteArray path = QFile::encodeName(relative);
  const qsizetype slash = path.lastIndexOf('/');
  return {folderOf(path.left(slash)), path.mid(slash + 1), out_ + '/' + path};
}

int OutFolders::folderOf(const QByteArray& relative) {
  if (const auto open = folders_.find(relative); open != folders_.end()) return open->second.get();
  QByteArray path = out_;
  // For "objects/ab" this makes OUT/objects, then OUT/objects/ab, leaving path as the full folder.
  for (const QByteArray& name : relative.split('/')) makePublicFolder(path += '/' + name);
  Descriptor folder(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) failed("Cannot open the folder " + path);
  return folders_.emplace(relative, std::move(folder)).first->second.get();
}

Found checkStored(int folder, const QByteArray& relative, const QByteArray& path, qint64 size,
                  const QByteArray& sha256) {
  const Descriptor file = openBelow(folder, relative, O_RDONLY);
  if (file.get() < 0 && errno == ENOENT) return Found::kNone;
  // A link as the last name (ELOOP) or a non-folder above it (ENOTDIR) is a damaged copy, not a
  // fatal error.
  if (file.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) return Found::kDamaged;
  struct stat facts {};
  if (file.get() < 0 || ::fstat(file.get(), &facts) != 0) failed("Cannot read " + path);
  if (!S_ISREG(facts.st_mode) || facts.st_size != size) return Found::kDamaged;
  if (!sha256.isEmpty()) {
    Sha256 hash;
    // A file grown since fstat feeds an extra byte into the hash, so it cannot match.
    readUpTo(file.get(), size, path, [&](QByteArrayView bytes) { hash.addData(bytes); });
    if (hash.result() != sha256) return Found::kDamaged;
  }
  // Only a file missing some read bit is changed, and then to exactly kPublicFile.
  if ((facts.st_mode & 0444) != 0444 && ::fchmod(file.get(), kPublicFile) != 0)
    failed("Cannot make " + path + " readable");
  return Found::kIntact;
}

}  // namespace quorrel::make_manifest
