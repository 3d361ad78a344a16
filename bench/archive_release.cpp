/*
 * Builds the benchmark's archive-like files on disk, one member at a time, so a multi-gigabyte
 * file is never held in memory whole. A member is kept only as a seed and a length. bytesOf turns
 * that seed back into bytes when the file is written, so a member a release keeps has the same
 * bytes in both files. oldArchive draws the members and newArchive changes them. writeArchive then
 * writes each member's bytes, followed by a table of 32-byte entries.
 */
#include "archive_release.h"

#include <QByteArray>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sha256.h"

namespace quorrel::bench {

namespace {

constexpr std::size_t kTableEntryBytes = 32;

// Member lengths are 2 to the power of an exponent drawn evenly from 11 to 21. For example, an
// exponent of 15.5 gives 46341 bytes. The member's seed is the generator's next value.
ArchiveMember freshMember(std::mt19937_64& generator, bool fromOldRelease) {
  std::uniform_real_distribution<double> exponent(11, 21);
  const auto length = static_cast<std::uint64_t>(std::pow(2.0, exponent(generator)));
  return {generator(), length, fromOldRelease};
}

QByteArray bytesOf(const ArchiveMember& member) {
  std::mt19937_64 generator(member.seed);
  // For a length of 2050, the loop copies 256 whole 64-bit words and then the first 2 bytes of one
  // more.
  QByteArray bytes(static_cast<qsizetype>(member.length), Qt::Uninitialized);
  for (qsizetype at = 0; at < bytes.size(); at += 8) {
    const std::uint64_t value = generator();
    const auto count = static_cast<std::size_t>(std::min<qsizetype>(8, bytes.size() - at));
    std::memcpy(bytes.data() + at, &value, count);
  }
  return bytes;
}

// Each member's offset, length and the first half of its SHA-256.
QByteArray tableEntry(std::uint64_t offset, std::uint64_t length, const QByteArray& digest) {
  // Entry layout: offset in bytes 0–7, length in bytes 8–15 (both in native byte order), and the
  // digest's first 16 bytes in bytes 16–31.
  QByteArray entry(kTableEntryBytes, '\0');
  std::memcpy(entry.data(), &offset, sizeof offset);
  std::memcpy(entry.data() + 8, &length, sizeof length);
  entry.replace(16, 16, digest.left(16));
  return entry;
}

}  // namespace

std::vector<ArchiveMember> oldArchive(std::uint64_t bytes, std::mt19937_64& generator) {
  std::vector<ArchiveMember> members;
  // This stops once the total reaches `bytes`, so the archive can overshoot by up to one member. A
  // `bytes` of zero gives no members.
  for (std::uint64_t total = 0; total < bytes; total += members.back().length)
    members.push_back(freshMember(generator, true));
  return members;
}

std::vector<ArchiveMember> newArchive(std::vector<ArchiveMember> members, double share,
                                      std::uint64_t bytes, std::mt19937_64& generator) {
  // Every member counts as old again, so only this release's rewrites and inserts count as new.
  for (auto& member : members) member.fromOldRelease = true;
  const auto wanted = static_cast<std::uint64_t>(share * static_cast<double>(bytes));
  for (std::uint64_t added = 0; added < wanted;) {
    // Rewrite, insert and drop come in a two-to-one-to-one ratio. A drop adds nothing to `added`,
    // so only rewrites and inserts move the loop toward `wanted`.
    const std::size_t at = generator() % members.size();
    switch (generator() % 4) {
      case 0:
      case 1:
        members[at] = freshMember(generator, false);
        added += members[at].length;
        break;
      case 2:
        members.insert(members.begin() + static_cast<std::ptrdiff_t>(at),
                       freshMember(generator, false));
        // The insert puts the new member at `at`, so this reads the new member's length.
        added += members[at].length;
        break;
      default:
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return members;
}

WrittenArchive writeArchive(const std::vector<ArchiveMember>& members,
                            const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  WrittenArchive written;
  QByteArray table;
  for (const ArchiveMember& member : members) {
    const QByteArray bytes = bytesOf(member);
    out.write(bytes.constData(), bytes.size());
    // The offset is taken before this member's length is added. For example, with members of 4096
    // and 2048 bytes, their offsets are 0 and 4096.
    table += tableEntry(written.bytes, member.length, Sha256::of(bytes));
    written.bytes += member.length;
    if (!member.fromOldRelease) written.newBytes += member.length;
  }
  out.write(table.constData(), table.size());
  written.bytes += static_cast<std::uint64_t>(table.size());
  // The table is new in every release, so it counts toward the new bytes.
  written.newBytes += static_cast<std::uint64_t>(table.size());
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  return written;
}

}  // namespace quorrel::bench
