// What the kernel's block4 and block6 hold, for blocklist_test.sh: run inside the test's
// namespace, it lists both sets through netlink (nft 1.0.6 takes minutes to list half a million
// intervals) and prints "COUNT4 COUNT6", then each interval outside 20.0.0.0/7 (the bulk of the
// test's list) a line, as nft names it: an address, a prefix, or a range FIRST-LAST.
#include <cstdio>
#include <string>

#include "blocklists/kernel.hpp"

namespace {

using namespace quorvan::blocklists;

template <class N>
std::string name_of(const span<N>& run, int bits) {
  const std::string whole = to_text(run);
  const std::string first = whole.substr(0, whole.find('-'));
  if (run.first == run.last) return first;
  const N size = static_cast<N>(run.last - run.first);
  if ((size & static_cast<N>(size + 1)) == 0 && (run.first & size) == 0) {
    int host = 0;
    for (N s = size; s != 0; s >>= 1) ++host;
    return first + "/" + std::to_string(bits - host);
  }
  return whole;
}

}  // namespace

int main() {
  block_table table;
  auto held = table.held();
  if (!held) {
    std::fprintf(stderr, "blocklist_probe: %s\n", held.cause().c_str());
    return 1;
  }
  std::printf("%zu %zu\n", held->v4.size(), held->v6.size());
  for (const auto& run : held->v4) {
    if ((run.first >> 25) == (20u >> 1)) continue;
    std::printf("%s\n", name_of(run, 32).c_str());
  }
  for (const auto& run : held->v6) std::printf("%s\n", name_of(run, 128).c_str());
  return 0;
}
