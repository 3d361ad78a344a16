// What content-defined chunks of each average length would cost a player who updates an
// archive-like game file: the bytes to fetch, the index to read and the requests to make, against
// the bytes the release really changed and against 1 KiB blocks (zsync's), and how fast one core
// cuts. The archive is members of incompressible bytes with a table of them at its end; a release
// rewrites some members, inserts some and drops some, and its table is new.
//
// Usage: chunk_bench [MiB of the archive] (512 unless given)
#include <QSet>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "content_chunks.h"
#include "sha256.h"

namespace {

using quorrel::ChunkSizes;
using quorrel::ChunkStream;
using quorrel::ContentChunker;
using Clock = std::chrono::steady_clock;

// Each entry of a chunk index: its SHA-256, its length, its pack's number, its offset in the pack
// and its stored length.
constexpr double kIndexEntryBytes = 32 + 4 + 4 + 8 + 4;
constexpr qsizetype kTableEntryBytes = 32;

QByteArray randomBytes(std::mt19937_64& generator, qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype at = 0; at < size; at += 8) {
    const std::uint64_t value = generator();
    for (int i = 0; i < 8 && at + i < size; ++i) bytes[at + i] = char(value >> (8 * i));
  }
  return bytes;
}

struct Member {
  QByteArray bytes;
  bool fromOldRelease;
};

struct Archive {
  QByteArray bytes;
  // The stretches [begin, end) whose bytes were in the old release too, in order.
  std::vector<std::pair<qsizetype, qsizetype>> kept;
  qsizetype newBytes = 0;
};

// Members one after another, then the table naming each one's offset and length.
Archive build(const std::vector<Member>& members) {
  Archive archive;
  for (const auto& member : members) {
    const qsizetype begin = archive.bytes.size();
    archive.bytes += member.bytes;
    if (member.fromOldRelease)
      archive.kept.emplace_back(begin, archive.bytes.size());
    else
      archive.newBytes += member.bytes.size();
  }
  const qsizetype tableStart = archive.bytes.size();
  qsizetype offset = 0;
  for (const auto& member : members) {
    QByteArray entry(kTableEntryBytes, '\0');
    std::memcpy(entry.data(), &offset, sizeof offset);
    const qsizetype length = member.bytes.size();
    std::memcpy(entry.data() + 8, &length, sizeof length);
    entry.replace(16, 16, quorrel::Sha256::of(member.bytes).left(16));
    archive.bytes += entry;
    offset += length;
  }
  archive.newBytes += archive.bytes.size() - tableStart;
  return archive;
}

// Members of 2 KiB to 2 MiB, spread evenly over the logarithm of their length.
qsizetype memberLength(std::mt19937_64& generator) {
  std::uniform_real_distribution<double> exponent(11, 21);
  return qsizetype(std::pow(2.0, exponent(generator)));
}

std::vector<Member> oldRelease(std::mt19937_64& generator, qsizetype size) {
  std::vector<Member> members;
  for (qsizetype total = 0; total < size;) {
    members.push_back({randomBytes(generator, memberLength(generator)), true});
    total += members.back().bytes.size();
  }
  return members;
}

// Rewrites, inserts and drops members (two to one to one) until `share` of the size is new.
std::vector<Member> newRelease(std::vector<Member> members, double share, qsizetype size,
                               std::mt19937_64& generator) {
  qsizetype added = 0;
  while (added < qsizetype(share * double(size))) {
    const size_t at = generator() % members.size();
    switch (generator() % 4) {
      case 0:
      case 1:
        members[at] = {randomBytes(generator, memberLength(generator)), false};
        added += members[at].bytes.size();
        break;
      case 2:
        members.insert(members.begin() + qsizetype(at),
                       Member{randomBytes(generator, memberLength(generator)), false});
        added += members[at].bytes.size();
        break;
      default:
        members.erase(members.begin() + qsizetype(at));
    }
  }
  return members;
}

// The bytes of the 1 KiB blocks of the new file that no stretch kept from the old file holds
// whole: what a 1 KiB block matcher must fetch at the least.
qsizetype blockBytesToFetch(const Archive& archive, qsizetype block) {
  qsizetype fetched = 0;
  size_t stretch = 0;
  for (qsizetype begin = 0; begin < archive.bytes.size(); begin += block) {
    const qsizetype end = std::min(begin + block, archive.bytes.size());
    while (stretch < archive.kept.size() && archive.kept[stretch].second < end) ++stretch;
    const bool held = stretch < archive.kept.size() && archive.kept[stretch].first <= begin &&
                      archive.kept[stretch].second >= end;
    if (!held) fetched += end - begin;
  }
  return fetched;
}

struct Chunk {
  QByteArray digest;
  qsizetype length;
};

std::vector<Chunk> chunksOf(const QByteArray& bytes, const ContentChunker& chunker) {
  std::vector<Chunk> chunks;
  ChunkStream stream(chunker, [&](QByteArrayView chunk) {
    chunks.push_back({quorrel::Sha256::of(chunk), chunk.size()});
  });
  stream.add(bytes);
  stream.finish();
  return chunks;
}

struct Cost {
  qsizetype bytes = 0;
  qsizetype requests = 0;  // runs of neighbouring chunks to fetch, one range request each
  qsizetype chunks = 0;
};

Cost costOfUpdate(const std::vector<Chunk>& old, const std::vector<Chunk>& updated) {
  QSet<QByteArray> held;
  for (const auto& chunk : old) held.insert(chunk.digest);
  Cost cost;
  cost.chunks = qsizetype(updated.size());
  bool inRun = false;
  for (const auto& chunk : updated) {
    const bool fetch = !held.contains(chunk.digest);
    if (fetch) cost.bytes += chunk.length;
    if (fetch && !inRun) ++cost.requests;
    inRun = fetch;
  }
  return cost;
}

double mbPerSecond(qsizetype bytes, Clock::duration elapsed) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

double cuttingSpeed(const QByteArray& bytes, const ContentChunker& chunker) {
  qsizetype count = 0;
  const auto start = Clock::now();
  ChunkStream stream(chunker, [&](QByteArrayView) { ++count; });
  stream.add(bytes);
  stream.finish();
  return mbPerSecond(bytes.size(), Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const qsizetype size = qsizetype(argc > 1 ? std::stoll(argv[1]) : 512) << 20;
  std::mt19937_64 generator(35);
  const auto oldMembers = oldRelease(generator, size);
  const Archive old = build(oldMembers);
  const qsizetype averages[] = {4096, 8192, 16384, 32768, 65536};

  std::printf(
      "Archive of %.0f MiB, %zu members; chunks from minimum average/4 to maximum "
      "average*4\n\n",
      double(old.bytes.size()) / 1048576.0, oldMembers.size());
  std::printf(
      "| average | cutting, MB/s of one core | cutting and SHA-256, MB/s |\n|---|---|---|\n");
  std::vector<std::vector<Chunk>> oldChunks;
  for (const qsizetype average : averages) {
    const ContentChunker chunker({average / 4, average, average * 4});
    const double cutting = cuttingSpeed(old.bytes, chunker);
    const auto start = Clock::now();
    oldChunks.push_back(chunksOf(old.bytes, chunker));
    std::printf("| %lld KiB | %.0f | %.0f |\n", (long long)average / 1024, cutting,
                mbPerSecond(old.bytes.size(), Clock::now() - start));
  }

  std::printf(
      "\n| new bytes | 1 KiB blocks fetch | average | chunks fetch | index | both | both / blocks "
      "| range requests |\n|---|---|---|---|---|---|---|---|\n");
  for (const double share : {0.01, 0.03, 0.10}) {
    const Archive updated = build(newRelease(oldMembers, share, size, generator));
    const qsizetype blocks = blockBytesToFetch(updated, 1024);
    for (size_t i = 0; i < std::size(averages); ++i) {
      const ContentChunker chunker({averages[i] / 4, averages[i], averages[i] * 4});
      const Cost cost = costOfUpdate(oldChunks[i], chunksOf(updated.bytes, chunker));
      // The launcher reads the file's whole index before it knows which chunks it lacks.
      const double index = double(cost.chunks) * kIndexEntryBytes;
      const double both = double(cost.bytes) + index;
      std::printf(
          "| %.1f MB (%.1f %%) | %.1f MB | %lld KiB%s | %.1f MB | %.1f MB | %.1f MB | %.2f | "
          "%lld |\n",
          double(updated.newBytes) / 1e6,
          100.0 * double(updated.newBytes) / double(updated.bytes.size()), double(blocks) / 1e6,
          (long long)averages[i] / 1024,
          averages[i] == quorrel::kReleaseChunkSizes.average ? " (releases)" : "",
          double(cost.bytes) / 1e6, index / 1e6, both / 1e6, both / double(blocks),
          (long long)cost.requests);
    }
  }
  return 0;
}
