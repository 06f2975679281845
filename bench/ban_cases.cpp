// Recording one ban with n bans in force: the whole ban() through the stand-in sudo, the durable
// rewrite of the ban list alone, and their floors, a write + fsync of a file of the same size and
// the same with the rename and directory fsync a crash-safe replace needs. The stand-in command
// alone is timed too, so that the whole ban() can be read without it.
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/test_access.hpp"

namespace thornwall_bench {
namespace {

using quorvan::thornwall;
using access = quorvan::thornwall_test_access;
using thornwall_tests::TempDir;

struct BanEngine {
  TempDir& dir;
  thornwall& engine;
  std::size_t in_force;
  std::uint32_t next;  // the next address to ban
  std::string floor_content;
  explicit BanEngine(std::size_t n)
      : dir(pool().dir()),
        engine((thornwall_tests::write_file(dir.file("thornwall.db"),
                                            ban_list_text(n, std::time(nullptr))),
                pool().engine(dir.file("thornwall.db")))),
        in_force(n),
        next(static_cast<std::uint32_t>(n)),
        floor_content(ban_list_text(n + 1, std::time(nullptr))) {}
};

// The whole ban(): the stand-in firewall command, the record and the durable rewrite. The record
// is lifted again untimed, so that every iteration finds n bans in force.
void ban_thornwall(benchmark::State& state, std::size_t n) {
  BanEngine& b = cached<BanEngine>(n);
  for (auto _ : state) {
    const bool ok = b.engine.ban(banned_ipv4(b.next++));
    state.PauseTiming();
    const bool lifted = access::unban(b.engine, b.in_force);
    state.ResumeTiming();
    if (!ok || !lifted) {
      state.SkipWithError("ban or unban failed");
      break;
    }
  }
}

// The stand-in firewall command alone: the shell, the stand-in script and its own children.
void command_stand_in(benchmark::State& state) {
  BanEngine& b = cached<BanEngine>(100);
  for (auto _ : state) {
    if (!access::ufw_ban(b.engine, banned_ipv4(b.next++))) {
      state.SkipWithError("ufw_ban failed");
      break;
    }
  }
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The durable rewrite alone, as ban() makes it after appending its record, beside its floors.
void rewrite_side_by_side(benchmark::State& state, std::size_t n) {
  BanEngine& b = cached<BanEngine>(n);
  const std::string path = b.dir.file("floor.db");
  const std::string temporary = path + ".tmp";
  bool ok = true;
  auto write_synced = [&](const std::string& target) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = fd >= 0 && write_all(fd, b.floor_content) && ::fsync(fd) == 0 && ok;
    if (fd >= 0) ::close(fd);
  };
  side_by_side(
      state,
      {{"thornwall", [&](std::size_t, std::size_t) { ok = access::update_db(b.engine) && ok; }},
       {"write_fsync", [&](std::size_t, std::size_t) { write_synced(path); }},
       {"replace_durably",
        [&](std::size_t, std::size_t) {
          write_synced(temporary);
          ok = ::rename(temporary.c_str(), path.c_str()) == 0 && ok;
          int dir = ::open(b.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ok = dir >= 0 && ::fsync(dir) == 0 && ok;
          if (dir >= 0) ::close(dir);
        }}},
      1);
  if (!ok) state.SkipWithError("a rewrite failed");
}

}  // namespace

void register_ban_cases(std::vector<Row>& rows) {
  for (std::size_t n : {100u, 10'000u, 100'000u}) {
    const std::string arg = "/in_force:" + std::to_string(n);
    const std::string rewrite = "ban/rewrite_side_by_side" + arg;
    benchmark::RegisterBenchmark(("ban/thornwall_ban" + arg).c_str(), ban_thornwall, n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(rewrite.c_str(), rewrite_side_by_side, n)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    const Floor write_fsync{"write + fsync of a file of the same size",
                            side(rewrite, "write_fsync")};
    Row whole{"record one ban, " + count_text(n) + " in force: whole ban(), stand-in sudo",
              key("ban/thornwall_ban" + arg),
              false,
              {write_fsync},
              {}};
    Row alone{"record one ban, " + count_text(n) + " in force: durable rewrite alone",
              side(rewrite, "thornwall"),
              false,
              {write_fsync,
               {"the same + rename + fsync of the directory", side(rewrite, "replace_durably")}},
              {}};
    if (n == 10'000) {
      whole.target = {Target::max_time_ns, 15e6, "≤ 15 ms (5% of one ufw command)"};
      alone.target = whole.target;
    }
    rows.push_back(whole);
    rows.push_back(alone);
  }
  benchmark::RegisterBenchmark("ban/stand_in_command", command_stand_in)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  rows.push_back({"stand-in firewall command alone (sh + stand-in script)",
                  key("ban/stand_in_command"),
                  false,
                  {},
                  {}});
}

}  // namespace thornwall_bench
