// A small host of the thornwall engine: it whitelists one address, reports failures of that
// address and of another one, and stops. Neither reaches the failure limit of 3 (a whitelisted
// address is never counted), so it bans nothing and runs no firewall command. Its ban list file,
// thornwall.db, lives in the working directory. Exits 0 when the engine answered as expected.
#include <cstdio>
#include <string>

#include <thornwall/thornwall.hpp>

namespace {

bool expect(bool answer, bool expected, const char* what, const std::string& address) {
  std::printf("%-9s %-14s -> %s%s\n", what, address.c_str(), answer ? "true" : "false",
              answer == expected ? "" : "  (unexpected)");
  return answer == expected;
}

}  // namespace

int main() {
  std::printf("thornwall %s\n", THORNWALL_VERSION);
  const std::string office = "192.0.2.10";     // a trusted address: whitelisted
  const std::string client = "198.51.100.7";   // an ordinary client
  bool ok = true;
  {
    // Bans last 60 minutes; 3 failures within a window of 10 minutes ban an address.
    quorvan::thornwall engine(60, 10, 3, "thornwall.db");
    engine.add_white_list(office);
    ok &= expect(engine.is_in_white_list(office), true, "whitelist", office);

    // The host decides what a failure is (a bad password, say) and reports each one.
    for (int i = 0; i < 3; ++i) ok &= expect(engine.fail(office), false, "fail", office);
    for (int i = 0; i < 2; ++i) ok &= expect(engine.fail(client), true, "fail", client);
    // The client logged in after all: its failures are forgotten.
    ok &= expect(engine.unfail(client), true, "unfail", client);
  }  // stopping the engine takes up to a second: its worker wakes once a second
  std::printf("%s\n", ok ? "stopped" : "stopped, with unexpected answers");
  return ok ? 0 : 1;
}
