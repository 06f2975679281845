// The thornwall executable: one fixed run of the engine. It reads "thornwall.db" in the working
// directory, lets the worker lift the bans found there once they have lasted a minute, and stops
// after 100 seconds. Bans still in force stay in the firewall and in the file for the next run.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "thornwall/thornwall.hpp"

// Random IPv4 address text, for trying the engine by hand. The generator is never seeded.
std::string generateRandomIP() {
  int drawn[4];
  for (int& value : drawn) value = std::rand() % 256;
  return std::to_string(drawn[3]) + "." + std::to_string(drawn[2]) + "." +
         std::to_string(drawn[1]) + "." + std::to_string(drawn[0]);
}

#ifndef THORNWALL_NO_MAIN
int main() {
  {
    quorvan::thornwall engine(1, 30, 3, "thornwall.db");
    ::sleep(100);
  }
  return 0;
}
#endif
