#pragma once

// Archive-like game files and their releases, as chunk_bench makes them, but
// written to disk member by member, so that a file of gigabytes never sits in
// memory: members of incompressible bytes one after another, then a table of
// their offsets, lengths and digests. A release rewrites some members,
// inserts some and drops some (two to one to one), and its table is new.
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace quorrel::bench {

// A member's bytes come from its own seed: a member a release keeps has the
// same bytes in both files.
struct ArchiveMember {
  std::uint64_t seed = 0;
  std::uint64_t length = 0;
  bool fromOldRelease = true;
};

struct WrittenArchive {
  std::uint64_t bytes = 0;
  // The members the old release did not hold, and the table.
  std::uint64_t newBytes = 0;
};

// Members of 2 KiB to 2 MiB, spread evenly over the logarithm of their
// length, until they hold `bytes`.
std::vector<ArchiveMember> oldArchive(std::uint64_t bytes, std::mt19937_64& generator);

// The members of a release with `share` of `bytes` new.
std::vector<ArchiveMember> newArchive(std::vector<ArchiveMember> members, double share,
                                      std::uint64_t bytes, std::mt19937_64& generator);

WrittenArchive writeArchive(const std::vector<ArchiveMember>& members,
                            const std::filesystem::path& path);

}  // namespace quorrel::bench
