#pragma once

#include <random>
#include <string>

namespace quorrel::testing {

// Bytes no compressor or chunker can foresee, the same on every system for a seed.
inline std::string randomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

}  // namespace quorrel::testing
