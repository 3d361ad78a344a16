// Writes the manifest of a patch tree: every file's path, size and SHA-256,
// at the root of the tree where the launcher looks for it. With the private
// key of tools/sign-update it signs the manifest as that tool signs a build,
// so launchers built with the key's public half trust it.
//
//   make-manifest [--release N] [--days D] [--mirror URL]... [--objects OUT]
//                 FOLDER [KEY.pem]
//
// A signed manifest (or one given --release, --days or --mirror) names its
// release: N, or one above the release of the manifest the folder holds (1
// when it holds none), trusted for D days from now (30 when not given).
// Launchers refuse a release below one they accepted, and one past its
// expiry: sign the tree again, as a new release, before it expires.
//
// Each --mirror names the base URL of a static HTTPS host that serves the
// release's objects; launchers try them in the order given, then the patch
// server. --objects writes those objects below OUT: every file once, named
// by its SHA-256 (OUT/objects/ab/abcdef…), so that a host or CDN can keep
// them for ever and the next release adds only the files that changed.
// Upload them before the manifest is published.
//
// Whoever may write the tree must not be able to publish what lies outside
// it (the update key above all): the tree is read without following a link
// out of it, a link is published only as the file inside the tree it leads
// to, and a tree with a link out of it, or with a name some launcher skips,
// is refused whole, each such path named. What is written is readable by
// everyone whatever the umask, for the web server that serves it.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "manifest.h"
#include "partial_copy.h"
#include "posix/descriptor.h"
#include "sha256.h"
#include "windows_names.h"

namespace {

using quorrel::Exception;
using quorrel::Sha256;
using quorrel::posix::Descriptor;
namespace manifest = quorrel::manifest;

constexpr mode_t kPublicFile = 0644;
constexpr mode_t kPublicFolder = 0755;
constexpr qint64 kReadBlock = 1 << 20;

// What was attempted and the system's reason for its failure.
[[noreturn]] void failed(const QByteArray& attempt) {
  const int error = errno;
  throw Exception(attempt.toStdString() + ": " + std::strerror(error));
}

QByteArray joined(const QByteArray& folder, const QByteArray& name) {
  return folder.isEmpty() ? name : folder + '/' + name;
}

bool isSameOrBelow(const QByteArray& path, const QByteArray& folder) {
  return path == folder || path.startsWith(folder.endsWith('/') ? folder : folder + '/');
}

// Hands `file`'s bytes to `take` block by block, at most `limit` and one more:
// returns how many it read, so that a file that grew since it was measured is
// seen without reading it whole.
qint64 readUpTo(int file, qint64 limit, const QByteArray& path,
                const std::function<void(QByteArrayView)>& take) {
  QByteArray block(kReadBlock, Qt::Uninitialized);
  qint64 done = 0;
  while (done <= limit) {
    const ssize_t got =
        ::read(file, block.data(), std::min<qint64>(block.size(), limit + 1 - done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed("Cannot read " + path);
    if (got == 0) break;
    take(QByteArrayView(block.constData(), got));
    done += got;
  }
  return done;
}

// Opens `relative` below the open folder `folder` one name at a time, never
// through a link: whatever the folder holds by now, nothing outside it is read.
Descriptor openBelow(int folder, const QByteArray& relative, int flags) {
  const QList<QByteArray> names = relative.split('/');
  Descriptor parent;
  int at = folder;
  for (qsizetype i = 0; i + 1 < names.size(); ++i) {
    parent = Descriptor(
        ::openat(at, names[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.get() < 0) return parent;
    at = parent.get();
  }
  // Not blocking: a file swapped for a pipe must not hold the tool.
  return Descriptor(
      ::openat(at, names.last().constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// A file of the publication, written whole or not at all and readable by
// everyone whatever the umask: a temporary beside it, renamed over it once
// every byte is on the disk. A reader of the file it replaces never sees a
// mixture of the two.
class PublicFile {
 public:
  PublicFile(int folder, QByteArray name, QByteArray path)
      : folder_(folder), name_(std::move(name)), path_(std::move(path)) {
    for (int attempt = 0; file_.get() < 0; ++attempt) {
      temporary_ = name_ + ".new-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
      file_ =
          Descriptor(::openat(folder_, temporary_.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPublicFile));
      if (file_.get() < 0 && (errno != EEXIST || attempt == 8)) {
        temporary_.clear();
        failed("Cannot write " + path_);
      }
    }
    if (::fchmod(file_.get(), kPublicFile) != 0) failed("Cannot write " + path_);
  }
  PublicFile(const PublicFile&) = delete;
  PublicFile& operator=(const PublicFile&) = delete;
  ~PublicFile() {
    if (!temporary_.isEmpty()) ::unlinkat(folder_, temporary_.constData(), 0);
  }

  void write(QByteArrayView bytes) {
    if (quorrel::posix::writeAll(file_.get(), bytes.data(), bytes.size()) != bytes.size())
      failed("Cannot write " + path_);
  }
  void commit() {
    if (::fsync(file_.get()) != 0 || ::close(file_.release()) != 0 ||
        ::renameat(folder_, temporary_.constData(), folder_, name_.constData()) != 0)
      failed("Cannot write " + path_);
    temporary_.clear();
  }

 private:
  int folder_;
  QByteArray name_;
  QByteArray path_;
  QByteArray temporary_;
  Descriptor file_;
};

void writePublic(int folder, const QByteArray& name, const QByteArray& path,
                 const QByteArray& content) {
  PublicFile file(folder, name, path);
  file.write(content);
  file.commit();
}

// The patch tree as launchers take it, and the file in the tree that each
// entry's bytes are read from: its own, or for a link the file it leads to.
struct PatchTree {
  std::vector<manifest::Entry> entries;
  std::map<QString, QByteArray> sources;
};

// Reads the tree as the launcher's walk lists it: files, and links to files,
// never through a link to a folder, and not the manifest and its signature.
// Nothing outside the tree is read: its folders are entered without
// following links, a link counts only where it leads inside the tree, and
// every file is read by its place inside the tree.
class TreeReader {
 public:
  TreeReader(int root, QByteArray realRoot, QByteArray shownRoot)
      : root_(root), realRoot_(std::move(realRoot)), shownRoot_(std::move(shownRoot)) {}

  // Exception naming every path that launchers could not take.
  PatchTree read();

 private:
  void readFolder(int folder, const QByteArray& relative);
  void take(int folder, const QByteArray& relative, const QByteArray& name);
  void takeLink(const QByteArray& path);
  void refuseCaseTwins(const QByteArray& relative, const std::vector<QByteArray>& names);
  manifest::Entry hashed(const QByteArray& path) const;
  void refuse(const QByteArray& path, const QString& why) {
    problems_ << QString::fromUtf8(path) + QStringLiteral(": ") + why;
  }
  QByteArray shown(const QByteArray& relative) const { return joined(shownRoot_, relative); }

  int root_;
  QByteArray realRoot_;
  QByteArray shownRoot_;
  std::set<QByteArray> files_;
  std::map<QByteArray, QByteArray> links_;  // each link's path, and the file's it leads to
  QStringList problems_;
  QStringList notes_;
};

bool isManifestName(const QByteArray& relative, const QByteArray& name) {
  return relative.isEmpty() && (name == QFile::encodeName(manifest::kFileName) ||
                                name == QFile::encodeName(manifest::kSignatureFileName));
}

struct ListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// The names in the open folder, in byte order.
std::vector<QByteArray> namesIn(int folder, const QByteArray& path) {
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  const std::unique_ptr<DIR, ListingCloser> listing(listed < 0 ? nullptr : ::fdopendir(listed));
  if (!listing) {
    if (listed >= 0) ::close(listed);
    failed("Cannot list " + path);
  }
  std::vector<QByteArray> names;
  for (;;) {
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

// Why some launcher skips the entry at `path`, or empty when every launcher takes it.
QString whyLaunchersSkip(const QByteArray& path, const QByteArray& name) {
  if (const QString problem = manifest::pathProblem(path); !problem.isEmpty()) return problem;
  if (quorrel::partial_copy::isPartialCopyName(name))
    return QStringLiteral("the launcher keeps its partial copies under such names");
  return quorrel::windows_names::whyCannotHold(QString::fromUtf8(name));
}

PatchTree TreeReader::read() {
  readFolder(root_, {});
  for (const QString& note : notes_) std::fprintf(stderr, "make-manifest: %s\n", qPrintable(note));
  for (const auto& [link, target] : links_)
    if (!files_.count(target))
      refuse(link,
             QStringLiteral("a link to %1, which is not published").arg(QString::fromUtf8(target)));
  if (!problems_.isEmpty()) {
    problems_.sort();
    throw Exception(shownRoot_.toStdString() + " holds " + std::to_string(problems_.size()) +
                    (problems_.size() == 1 ? " path" : " paths") +
                    " that launchers cannot take; nothing was written:\n  " +
                    problems_.join(QStringLiteral("\n  ")).toStdString());
  }
  PatchTree tree;
  std::map<QByteArray, manifest::Entry> byPath;
  for (const QByteArray& path : files_) {
    byPath[path] = hashed(path);
    tree.entries.push_back(byPath[path]);
    tree.sources[tree.entries.back().path] = path;
  }
  for (const auto& [link, target] : links_) {
    manifest::Entry entry = byPath.at(target);
    entry.path = QString::fromUtf8(link);
    tree.sources[entry.path] = target;
    tree.entries.push_back(std::move(entry));
  }
  return tree;
}

void TreeReader::readFolder(int folder, const QByteArray& relative) {
  const std::vector<QByteArray> names = namesIn(folder, shown(relative));
  refuseCaseTwins(relative, names);
  for (const QByteArray& name : names)
    if (!isManifestName(relative, name)) take(folder, relative, name);
}

void TreeReader::take(int folder, const QByteArray& relative, const QByteArray& name) {
  const QByteArray path = joined(relative, name);
  if (const QString why = whyLaunchersSkip(path, name); !why.isEmpty()) return refuse(path, why);
  struct stat facts {};
  if (::fstatat(folder, name.constData(), &facts, AT_SYMLINK_NOFOLLOW) != 0)
    failed("Cannot read " + shown(path));
  if (S_ISREG(facts.st_mode)) {
    files_.insert(path);
  } else if (S_ISLNK(facts.st_mode)) {
    takeLink(path);
  } else if (S_ISDIR(facts.st_mode)) {
    const Descriptor inner(
        ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) failed("Cannot read the folder " + shown(path));
    readFolder(inner.get(), path);
  } else {
    refuse(path, QStringLiteral("neither a file, a folder nor a link"));
  }
}

// Where the link leads, every link on the way resolved: a file inside the
// tree is published under the link's name, a folder inside the tree is not
// walked (the launcher does not follow such links, so no circle is walked
// either), anything else refuses the tree.
void TreeReader::takeLink(const QByteArray& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(joined(realRoot_, path).constData(), nullptr), &std::free);
  if (!resolved)
    return refuse(path, QStringLiteral("a link that leads nowhere (%1)").arg(std::strerror(errno)));
  const QByteArray target(resolved.get());
  if (!isSameOrBelow(target, realRoot_))
    return refuse(
        path,
        QStringLiteral("a link that leads out of the tree, to %1").arg(QString::fromUtf8(target)));
  struct stat facts {};
  if (::stat(target.constData(), &facts) != 0) failed("Cannot read " + target);
  if (S_ISDIR(facts.st_mode)) {
    notes_ << QString::fromUtf8(path) +
                  QStringLiteral(
                      ": a link to a folder; launchers do not follow such links, so "
                      "nothing below it is published");
  } else if (S_ISREG(facts.st_mode)) {
    links_[path] = target.mid(realRoot_.endsWith('/') ? realRoot_.size() : realRoot_.size() + 1);
  } else {
    refuse(path, QStringLiteral("a link to neither a file nor a folder"));
  }
}

// Windows holds names that differ only in case as one file: a launcher there
// takes one of them and skips the others.
void TreeReader::refuseCaseTwins(const QByteArray& relative, const std::vector<QByteArray>& names) {
  std::map<QString, std::vector<QByteArray>> byKey;
  for (const QByteArray& name : names)
    if (!isManifestName(relative, name))
      byKey[quorrel::windows_names::nameKey(QString::fromUtf8(name))].push_back(name);
  for (const auto& [key, twins] : byKey) {
    for (const QByteArray& name : twins) {
      QStringList others;
      for (const QByteArray& other : twins)
        if (other != name) others << QString::fromUtf8(other);
      if (!others.isEmpty())
        refuse(joined(relative, name),
               QStringLiteral("another name in this folder differs from it only in case (%1), and "
                              "Windows holds them as one file")
                   .arg(others.join(QStringLiteral(", "))));
    }
  }
}

// The entry of the file at `path`, read by its place inside the tree.
manifest::Entry TreeReader::hashed(const QByteArray& path) const {
  const Descriptor file = openBelow(root_, path, O_RDONLY);
  struct stat facts {};
  if (file.get() < 0 || ::fstat(file.get(), &facts) != 0) failed("Cannot read " + shown(path));
  Sha256 hash;
  if (!S_ISREG(facts.st_mode) ||
      readUpTo(file.get(), facts.st_size, shown(path),
               [&](QByteArrayView bytes) { hash.addData(bytes); }) != facts.st_size)
    throw Exception(shown(path).toStdString() + " changed while the manifest was made");
  return {QString::fromUtf8(path), facts.st_size, hash.result()};
}

// Where `path` is, or would be once made: its deepest existing part with
// every link resolved, and below it the names still to be made.
QByteArray placeOf(const QByteArray& path) {
  QByteArray existing =
      path.startsWith('/') ? path : QFile::encodeName(QDir::currentPath()) + '/' + path;
  QList<QByteArray> missing;
  for (;;) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(existing.constData(), nullptr), &std::free);
    if (resolved) {
      QByteArray place(resolved.get());
      for (const QByteArray& name : missing) {
        if (name == "..")
          place.truncate(std::max<qsizetype>(place.lastIndexOf('/'), 1));
        else if (!name.isEmpty() && name != ".")
          place += (place.endsWith('/') ? "" : "/") + name;
      }
      return place;
    }
    if (errno != ENOENT) failed("Cannot reach " + path);
    const qsizetype slash = existing.lastIndexOf('/');
    missing.prepend(existing.mid(slash + 1));
    existing = slash == 0 ? QByteArray("/") : existing.left(slash);
  }
}

// The folder below OUT that holds the objects, as manifest::objectPath names it.
QByteArray objectsFolderName() {
  return QFile::encodeName(manifest::objectPath(QByteArray(32, '\0')).section('/', 0, 0));
}

// OUT, refused when its objects folder and the tree overlap: objects inside
// the tree would be game files of the next release, and the tree inside the
// objects could be written over. Links are resolved, so no other name for
// the same place slips through.
QByteArray objectsOutside(const QString& out, const QByteArray& realRoot,
                          const QByteArray& shownRoot) {
  const QByteArray outPath = QFile::encodeName(out);
  const QByteArray place = placeOf(outPath + '/' + objectsFolderName());
  if (isSameOrBelow(place, realRoot))
    throw Exception("the objects cannot be written inside " + shownRoot.toStdString() + " (" +
                    place.toStdString() + " is in it)");
  if (isSameOrBelow(realRoot, place))
    throw Exception(shownRoot.toStdString() + " lies inside the objects folder " +
                    place.toStdString() + ", which the objects would be written into");
  return outPath;
}

// Makes the folder `path` and each missing one above it; those it makes
// everyone may read.
void makeFolders(const QByteArray& path) {
  for (qsizetype slash = path.indexOf('/', 1);; slash = path.indexOf('/', slash + 1)) {
    const QByteArray folder = slash < 0 ? path : path.left(slash);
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
  if ((facts.st_mode & kEveryoneEnters) != kEveryoneEnters &&
      ::chmod(path.constData(), (facts.st_mode & 07777) | kEveryoneEnters) != 0)
    failed("Cannot make the folder " + path + " readable");
}

// The objects below OUT that mirrors serve. One already there is trusted
// only with the size and digest its name promises, and replaced whole
// otherwise: a damaged object would stay damaged for every later release.
class ObjectStore {
 public:
  explicit ObjectStore(QByteArray out) : out_(std::move(out)) { makeFolders(out_); }

  void put(const manifest::Entry& entry, int tree, const QByteArray& source,
           const QByteArray& shownSource);
  void report() const {
    std::printf("%s/%s: %d written, %d there already, %d replaced\n", out_.constData(),
                objectsFolderName().constData(), written_, kept_, replaced_);
  }

 private:
  enum class Found { kNone, kIntact, kDamaged };

  int folderOf(const QByteArray& relative);
  static Found check(int folder, const QByteArray& name, const manifest::Entry& entry,
                     const QByteArray& path);

  QByteArray out_;
  std::map<QByteArray, Descriptor> folders_;
  std::set<QByteArray> checked_;
  int written_ = 0;
  int kept_ = 0;
  int replaced_ = 0;
};

int ObjectStore::folderOf(const QByteArray& relative) {
  if (const auto open = folders_.find(relative); open != folders_.end()) return open->second.get();
  QByteArray path = out_;
  for (const QByteArray& name : relative.split('/')) makePublicFolder(path += '/' + name);
  Descriptor folder(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) failed("Cannot open the folder " + path);
  return folders_.emplace(relative, std::move(folder)).first->second.get();
}

ObjectStore::Found ObjectStore::check(int folder, const QByteArray& name,
                                      const manifest::Entry& entry, const QByteArray& path) {
  // A link is no object: a copy to a mirror would carry the link, not the bytes.
  const Descriptor object(
      ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (object.get() < 0 && errno == ENOENT) return Found::kNone;
  if (object.get() < 0 && errno == ELOOP) return Found::kDamaged;
  struct stat facts {};
  if (object.get() < 0 || ::fstat(object.get(), &facts) != 0) failed("Cannot read " + path);
  if (!S_ISREG(facts.st_mode) || facts.st_size != entry.size) return Found::kDamaged;
  Sha256 hash;
  readUpTo(object.get(), entry.size, path, [&](QByteArrayView bytes) { hash.addData(bytes); });
  if (hash.result() != entry.sha256) return Found::kDamaged;
  if ((facts.st_mode & 0444) != 0444 && ::fchmod(object.get(), kPublicFile) != 0)
    failed("Cannot make " + path + " readable");
  return Found::kIntact;
}

void ObjectStore::put(const manifest::Entry& entry, int tree, const QByteArray& source,
                      const QByteArray& shownSource) {
  // Another file of the same bytes: its object was checked or written already.
  if (!checked_.insert(entry.sha256).second) {
    ++kept_;
    return;
  }
  const QByteArray relative = QFile::encodeName(manifest::objectPath(entry.sha256));
  const qsizetype slash = relative.lastIndexOf('/');
  const int folder = folderOf(relative.left(slash));
  const QByteArray name = relative.mid(slash + 1);
  const QByteArray path = out_ + '/' + relative;
  const Found found = check(folder, name, entry, path);
  if (found == Found::kIntact) {
    ++kept_;
    return;
  }
  const Descriptor in = openBelow(tree, source, O_RDONLY);
  if (in.get() < 0) failed("Cannot read " + shownSource);
  PublicFile object(folder, name, path);
  Sha256 hash;
  const qint64 read = readUpTo(in.get(), entry.size, shownSource, [&](QByteArrayView bytes) {
    hash.addData(bytes);
    object.write(bytes);
  });
  // A file changed since it was read into the manifest must not be
  // published under the old file's name.
  if (read != entry.size || hash.result() != entry.sha256)
    throw Exception(shownSource.toStdString() + " changed while the manifest was made");
  object.commit();
  if (found == Found::kNone)
    ++written_;
  else
    ++replaced_;
}

void writeObjects(const PatchTree& patch, int tree, const QByteArray& shownRoot,
                  const QByteArray& out) {
  ObjectStore store(out);
  for (const manifest::Entry& entry : patch.entries) {
    const QByteArray& source = patch.sources.at(entry.path);
    store.put(entry, tree, source, joined(shownRoot, source));
  }
  store.report();
}

// The Ed25519 signature of `data` in base64 and a line break: what
// `tools/sign-update sign` writes.
QByteArray signatureFile(const QString& keyFile, const QByteArray& data) {
  const std::unique_ptr<FILE, decltype(&std::fclose)> in(
      std::fopen(QFile::encodeName(keyFile).constData(), "rb"), &std::fclose);
  if (!in) throw Exception("Cannot read the key " + keyFile.toStdString());
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw Exception(keyFile.toStdString() + " is not an Ed25519 private key in PEM");
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(data.constData()), data.size()) != 1)
    throw Exception("Cannot sign with " + keyFile.toStdString());
  return QByteArray(reinterpret_cast<const char*>(signature), length).toBase64() + '\n';
}

constexpr int kDefaultDays = 30;

struct Options {
  QString root;
  QString keyFile;
  std::optional<std::int64_t> release;
  std::optional<int> days;
  QStringList mirrors;
  QString objectsFolder;
  // Signed manifests name their release; so does one given any of its lines.
  bool namesRelease() const { return !keyFile.isEmpty() || release || days || !mirrors.isEmpty(); }
};

// One above the release of the manifest the folder holds, 1 when it holds
// none or one without a release. A manifest that cannot be read gives no
// number to go on from: the operator names one.
std::int64_t nextRelease(int tree, const QByteArray& path) {
  const Descriptor last(::openat(tree, QFile::encodeName(manifest::kFileName).constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (last.get() < 0 && errno == ENOENT) return 1;
  QByteArray text;
  try {
    if (last.get() < 0) failed("Cannot read " + path);
    if (readUpTo(last.get(), manifest::kMaxBytes, path,
                 [&](QByteArrayView bytes) { text += bytes; }) > manifest::kMaxBytes)
      throw Exception(path.toStdString() + " is larger than a manifest can be");
  } catch (const Exception& error) {
    throw Exception(std::string(error.what()) + "; give --release");
  }
  try {
    const manifest::Manifest parsed = manifest::Manifest::parse(text);
    if (!parsed.release()) return 1;
    if (parsed.release()->version == std::numeric_limits<std::int64_t>::max())
      throw Exception("the release is the highest there is");
    return parsed.release()->version + 1;
  } catch (const Exception& error) {
    throw Exception(path.toStdString() + ": " + error.what() + "; give --release");
  }
}

void makeManifest(const Options& options) {
  const QByteArray shownRoot = QFile::encodeName(options.root);
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(shownRoot.constData(), nullptr), &std::free);
  const Descriptor tree(resolved ? ::open(resolved.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (tree.get() < 0) throw Exception(options.root.toStdString() + " is not a folder");
  const QByteArray realRoot(resolved.get());
  const QByteArray out = options.objectsFolder.isEmpty()
                             ? QByteArray()
                             : objectsOutside(options.objectsFolder, realRoot, shownRoot);
  const QByteArray manifestName = QFile::encodeName(manifest::kFileName);
  const QByteArray manifestPath = joined(shownRoot, manifestName);
  std::optional<manifest::Release> release;
  if (options.namesRelease())
    release = manifest::Release{
        options.release ? *options.release : nextRelease(tree.get(), manifestPath),
        QDateTime::currentDateTimeUtc().addDays(options.days.value_or(kDefaultDays))};
  const PatchTree patch = TreeReader(tree.get(), realRoot, shownRoot).read();
  const QByteArray text = manifest::format(patch.entries, release, options.mirrors);
  const QByteArray signatureName = QFile::encodeName(manifest::kSignatureFileName);
  const QByteArray signaturePath = joined(shownRoot, signatureName);
  // Signed before anything is written: a key that cannot sign leaves the tree as it was.
  const QByteArray signature =
      options.keyFile.isEmpty() ? QByteArray() : signatureFile(options.keyFile, text);
  // The objects first: a manifest never names an object that is not written.
  if (!out.isEmpty()) writeObjects(patch, tree.get(), shownRoot, out);
  writePublic(tree.get(), manifestName, manifestPath, text);
  std::printf("%s\n", manifestPath.constData());
  if (release)
    std::printf("release %lld, trusted until %s\n", static_cast<long long>(release->version),
                qPrintable(manifest::expiryText(release->expires)));
  if (!options.keyFile.isEmpty()) {
    writePublic(tree.get(), signatureName, signaturePath, signature);
    std::printf("%s\n", signaturePath.constData());
  } else if (::unlinkat(tree.get(), signatureName.constData(), 0) == 0) {
    // An old signature no longer matches: launchers with a key would refuse the tree.
    std::fprintf(stderr, "removed the old signature %s\n", signaturePath.constData());
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: make-manifest [--release N] [--days D] [--mirror URL]... [--objects OUT]\n"
               "                     FOLDER [KEY.pem]\n");
  std::exit(2);
}

// A whole number from 1 on, or the usage.
std::int64_t positiveNumber(const char* text) {
  bool ok = false;
  const std::int64_t number = QByteArray(text).toLongLong(&ok);
  if (!ok || number < 1) usage();
  return number;
}

Options parseArguments(int argc, char** argv) {
  Options options;
  QStringList positional;
  for (int i = 1; i < argc; ++i) {
    const QByteArray argument(argv[i]);
    if (argument == "--release" || argument == "--days") {
      if (++i == argc) usage();
      const std::int64_t number = positiveNumber(argv[i]);
      if (argument == "--release")
        options.release = number;
      else if (number <= 36500)
        options.days = static_cast<int>(number);
      else
        usage();
    } else if (argument == "--mirror" || argument == "--objects") {
      if (++i == argc) usage();
      if (argument == "--mirror")
        options.mirrors << QString::fromUtf8(argv[i]);
      else
        options.objectsFolder = QFile::decodeName(argv[i]);
    } else {
      positional << QFile::decodeName(argv[i]);
    }
  }
  if (positional.isEmpty() || positional.size() > 2) usage();
  options.root = positional.value(0);
  options.keyFile = positional.value(1);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseArguments(argc, argv);
  try {
    makeManifest(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make-manifest: %s\n", error.what());
    return 1;
  }
  return 0;
}
