// The pieces of the keyed hashes that the daemon's tables use for keys a client chooses (its
// address, its port): a strong 64-bit mix at a multiply's cost, and a random seed of the table's
// own, so that nobody can choose keys that crowd one place of a table.
#ifndef THORNWALL_KEYED_HASH_HPP
#define THORNWALL_KEYED_HASH_HPP

#include <cstdint>
#include <random>

namespace quorvan {

// The 128-bit product folded to 64 bits (GCC's and clang's 128-bit integers, on every 64-bit
// target).
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  __extension__ using wide = unsigned __int128;
  const wide product = static_cast<wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// 64 random bits, for a seed.
inline std::uint64_t random_word() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace quorvan

#endif  // THORNWALL_KEYED_HASH_HPP
