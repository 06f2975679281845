#include "sinks/connections.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "address/address.hpp"
#include "address/prefix_set.hpp"
#include "sinks/program.hpp"

namespace quorvan::sinks {
namespace {

// The address or prefix again in canonical text (host bits cleared), or nothing unless the text is
// exactly an address or a prefix; an IPv4-mapped one becomes IPv4.
std::optional<std::string> checked(std::string_view text) {
  const auto p = address::parse_prefix(text);
  if (!p) return std::nullopt;
  return address::to_text(*p);
}

}  // namespace

outcome drop_connections(const std::string& address, const teardown_programs& programs) {
  std::optional<std::string> target = checked(address);
  if (!target) return {false, "not an address or prefix: \"" + address + "\""};

  auto done = run_program({programs.sudo, "-n", programs.conntrack, "-D", "-s", *target});
  if (!done) return {false, done.cause()};
  if (done->exited && done->code == 0) return {};
  // conntrack exits 1 when nothing matched: the address had no connection to end.
  if (done->exited && done->code == 1 && done->said.find(" 0 flow entries have been deleted") != std::string::npos) {
    return {};
  }
  return {false, "conntrack -D -s " + *target + " failed (" + done->how() + "): " + one_line(done->said)};
}

}  // namespace quorvan::sinks
