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
// server. --objects writes below OUT what such a host serves, each file
// named by the SHA-256 of its bytes and never changed, so that a host or CDN
// can keep them for ever and the next release adds only what changed:
//
//   OUT/objects/ab/abcdef…  every file once, whole
//   OUT/packs/ab/…          every file cut into chunks where its content
//                           says, each chunk once, many to a pack
//   OUT/indexes/ab/…        for each file, its chunks and where they lie
//   OUT/release/            the signed manifest and chunk list, under the
//                           same names in every release (written last)
//
// and, beside the manifest, the chunk list that names each file's index for
// this manifest (signed as the manifest is), for launchers that fetch only
// the chunks they lack; older launchers go on reading whole objects.
// Launchers built with the update key read OUT/release over HTTPS first and
// log in to the patch server only for a file no mirror serves: serve it
// uncached, and upload it after everything else. The
// indexes already below OUT tell which chunks earlier releases stored, so a
// release writes only packs of new chunks. Upload all three folders before
// the manifest is published. Without --objects an old chunk list is removed:
// it would name another manifest.
//
// Whoever may write the tree must not be able to publish what lies outside
// it (the update key above all): the tree is read without following a link
// out of it, a link is published only as the file inside the tree it leads
// to, and a tree with a link out of it, or with a name some launcher skips,
// is refused whole, each such path named. What is written is readable by
// everyone whatever the umask, for the web server that serves it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "chunk_release.h"
#include "chunk_store.h"
#include "manifest.h"
#include "partial_copy.h"
#include "posix/descriptor.h"
#include "published_files.h"
#include "sha256.h"
#include "web_release.h"
#include "windows_names.h"

namespace {

using quorrel::Exception;
using quorrel::Sha256;
using quorrel::posix::Descriptor;
namespace chunk_release = quorrel::chunk_release;
namespace manifest = quorrel::manifest;
namespace web_release = quorrel::web_release;

using quorrel::make_manifest::checkStored;
using quorrel::make_manifest::failed;
using quorrel::make_manifest::Found;
using quorrel::make_manifest::joined;
using quorrel::make_manifest::namesIn;
using quorrel::make_manifest::openBelow;
using quorrel::make_manifest::OutFolders;
using quorrel::make_manifest::OutPlace;
using quorrel::make_manifest::PublicFile;
using quorrel::make_manifest::readUpTo;
using quorrel::make_manifest::topFolder;
using quorrel::make_manifest::writePublic;

bool isSameOrBelow(const QByteArray& path, const QByteArray& folder) {
  return path == folder || path.startsWith(folder.endsWith('/') ? folder : folder + '/');
}

// The patch tree as launchers take it, and the file in the tree that each
// entry's bytes are read from: its own, or for a link the file it leads to.
struct PatchTree {
  std::vector<manifest::Entry> entries;
  std::map<QString, QByteArray> sources;
};

// Reads the tree as the launcher's walk lists it: files, and links to files,
// never through a link to a folder, and not the lists beside it at its root.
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

// The manifest, the chunk list and their signatures at the root of the tree:
// the launcher reads them, and never fetches them as game files.
bool isReleaseListName(const QByteArray& relative, const QByteArray& name) {
  return relative.isEmpty() && (name == QFile::encodeName(manifest::kFileName) ||
                                name == QFile::encodeName(manifest::kSignatureFileName) ||
                                name == QFile::encodeName(chunk_release::kFileName) ||
                                name == QFile::encodeName(chunk_release::kSignatureFileName));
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
    if (!isReleaseListName(relative, name)) take(folder, relative, name);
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
    if (!isReleaseListName(relative, name))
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

// OUT, refused when it, or a folder in it that mirrors serve, and the tree
// overlap: objects, packs or indexes inside the tree would be game files of
// the next release, and the tree inside them could be written over. Links
// are resolved, so no other name for the same place slips through.
QByteArray outsideTheTree(const QString& out, const QByteArray& realRoot,
                          const QByteArray& shownRoot) {
  const QByteArray outPath = QFile::encodeName(out);
  const QByteArray anyDigest(32, '\0');
  for (const QByteArray& folder : {QByteArray(), topFolder(manifest::objectPath(anyDigest)),
                                   topFolder(chunk_release::packPath(anyDigest)),
                                   topFolder(chunk_release::indexPath(anyDigest))}) {
    const QByteArray place = placeOf(joined(outPath, folder));
    if (isSameOrBelow(place, realRoot))
      throw Exception("the objects, packs and indexes cannot be written inside " +
                      shownRoot.toStdString() + " (" + place.toStdString() + " is in it)");
    if (!folder.isEmpty() && isSameOrBelow(realRoot, place))
      throw Exception(shownRoot.toStdString() + " lies inside the folder " + place.toStdString() +
                      ", which the tool would write into");
  }
  return outPath;
}

// The objects below OUT that mirrors serve. One already there is trusted
// only with the size and digest its name promises, and replaced whole
// otherwise: a damaged object would stay damaged for every later release.
class ObjectStore {
 public:
  explicit ObjectStore(OutFolders& out) : out_(out) {}

  void put(const manifest::Entry& entry, int tree, const QByteArray& source,
           const QByteArray& shownSource);
  void report() const {
    std::printf("%s/%s: %d written, %d there already, %d replaced\n", out_.path().constData(),
                topFolder(manifest::objectPath(QByteArray(32, '\0'))).constData(), written_, kept_,
                replaced_);
  }

 private:
  OutFolders& out_;
  std::set<QByteArray> checked_;
  int written_ = 0;
  int kept_ = 0;
  int replaced_ = 0;
};

void ObjectStore::put(const manifest::Entry& entry, int tree, const QByteArray& source,
                      const QByteArray& shownSource) {
  // Another file of the same bytes: its object was checked or written already.
  if (!checked_.insert(entry.sha256).second) {
    ++kept_;
    return;
  }
  const OutPlace place = out_.placeOf(manifest::objectPath(entry.sha256));
  const Found found = checkStored(place.folder, place.name, place.path, entry.size, entry.sha256);
  if (found == Found::kIntact) {
    ++kept_;
    return;
  }
  const Descriptor in = openBelow(tree, source, O_RDONLY);
  if (in.get() < 0) failed("Cannot read " + shownSource);
  PublicFile object(place.folder, place.name, place.path);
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

void writeObjects(const PatchTree& patch, int tree, const QByteArray& shownRoot, OutFolders& out) {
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

// The signature of `data` with the key in `keyFile`; none without a key.
std::optional<QByteArray> signedWith(const QString& keyFile, const QByteArray& data) {
  if (keyFile.isEmpty()) return std::nullopt;
  return signatureFile(keyFile, data);
}

// Writes `content` as the file `name` at the root of the tree; without
// content, removes the one an earlier run wrote, which belongs to another
// manifest and would make launchers refuse this one or apply that one.
void publishAtRoot(int tree, const QByteArray& shownRoot, const QString& name,
                   const std::optional<QByteArray>& content, const char* what) {
  const QByteArray encoded = QFile::encodeName(name);
  const QByteArray path = joined(shownRoot, encoded);
  if (content) {
    writePublic(tree, encoded, path, *content);
    std::printf("%s\n", path.constData());
  } else if (::unlinkat(tree, encoded.constData(), 0) == 0) {
    std::fprintf(stderr, "removed the old %s %s\n", what, path.constData());
  } else if (errno != ENOENT) {
    failed("Cannot remove the old " + QByteArray(what) + ' ' + path);
  }
}

// What --objects publishes beside the manifest.
struct ChunkList {
  std::optional<QByteArray> text;
  std::optional<QByteArray> signature;
};

// The signed release below OUT/release, for launchers that read it over
// HTTPS and log in to the patch server only for what no mirror serves.
void publishOnTheWeb(OutFolders& folders, const QByteArray& text, const QByteArray& signature,
                     const ChunkList& chunks) {
  const std::pair<QString, QByteArray> files[] = {
      {web_release::kChunks, *chunks.text},
      {web_release::kChunksSignature, *chunks.signature},
      {web_release::kManifestSignature, signature},
      {web_release::kManifest, text}};
  for (const auto& [name, content] : files) {
    const OutPlace place = folders.placeOf(name);
    writePublic(place.folder, place.name, place.path, content);
    std::printf("%s\n", place.path.constData());
  }
}

// The packs, the indexes and the objects below OUT, and the chunk list that
// names the indexes for the manifest `text`: everything it names is written
// before it is. A signed release is published below OUT/release last.
ChunkList writeBelowOut(const PatchTree& patch, int tree, const QByteArray& shownRoot,
                        const QByteArray& out, const QByteArray& text,
                        const std::optional<QByteArray>& signature, const QString& keyFile) {
  OutFolders folders(out);
  const std::vector<chunk_release::ChunkedFile> chunked =
      quorrel::make_manifest::writeChunks(patch.entries, patch.sources, tree, shownRoot, folders);
  ChunkList list;
  list.text = chunk_release::format(chunked, Sha256::of(text), quorrel::kReleaseChunkSizes);
  list.signature = signedWith(keyFile, *list.text);
  writeObjects(patch, tree, shownRoot, folders);
  if (signature) publishOnTheWeb(folders, text, *signature, list);
  return list;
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
                             : outsideTheTree(options.objectsFolder, realRoot, shownRoot);
  const QByteArray manifestPath = joined(shownRoot, QFile::encodeName(manifest::kFileName));
  std::optional<manifest::Release> release;
  if (options.namesRelease())
    release = manifest::Release{
        options.release ? *options.release : nextRelease(tree.get(), manifestPath),
        QDateTime::currentDateTimeUtc().addDays(options.days.value_or(kDefaultDays))};
  const PatchTree patch = TreeReader(tree.get(), realRoot, shownRoot).read();
  const QByteArray text = manifest::format(patch.entries, release, options.mirrors);
  // Signed before anything is written: a key that cannot sign leaves the tree as it was.
  const std::optional<QByteArray> signature = signedWith(options.keyFile, text);
  // What mirrors serve first: a manifest never names an object that is not written.
  const ChunkList chunks = out.isEmpty() ? ChunkList{}
                                         : writeBelowOut(patch, tree.get(), shownRoot, out, text,
                                                         signature, options.keyFile);
  publishAtRoot(tree.get(), shownRoot, manifest::kFileName, text, "manifest");
  if (release)
    std::printf("release %lld, trusted until %s\n", static_cast<long long>(release->version),
                qPrintable(manifest::expiryText(release->expires)));
  publishAtRoot(tree.get(), shownRoot, manifest::kSignatureFileName, signature, "signature");
  publishAtRoot(tree.get(), shownRoot, chunk_release::kFileName, chunks.text, "chunk list");
  publishAtRoot(tree.get(), shownRoot, chunk_release::kSignatureFileName, chunks.signature,
                "signature");
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: make-manifest [--release N] [--days D] [--mirror URL]... [--objects OUT]\n"
               "                     FOLDER [KEY.pem]\n"
               "  --release N    the release the manifest names (one above the last by default)\n"
               "  --days D       how long launchers trust it (30 by default)\n"
               "  --mirror URL   an https:// host that serves what --objects writes\n"
               "  --objects OUT  write below OUT every file whole (objects/), its chunks in\n"
               "                 packs (packs/) and where they lie (indexes/), and beside\n"
               "                 the manifest the chunk list that names the indexes\n");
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
