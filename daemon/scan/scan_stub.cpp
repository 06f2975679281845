/*
 * Scans nothing: whatever the arguments, prints a notice to stderr and returns 2.
 */
#include <cstdio>

#include "scan/scan.hpp"

namespace quorvan {

int run_scan(const std::vector<std::string>&, const std::string&, bool) {
  std::fputs("thornwalld: --scan is not built yet\n", stderr);
  return 2;
}

}  // namespace quorvan
