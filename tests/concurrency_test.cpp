// Many host threads against one engine at once, while sweeps lift bans and drop failure records
// under them. The checks are invariants that hold for every interleaving: what the firewall was
// told matches the ban list file, no whitelisted address is ever inserted, and the run ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ban_file.hpp"
#include "support/ban_list_checks.hpp"
#include "support/fake_sudo.hpp"
#include "support/test_access.hpp"

namespace {

using quorvan::thornwall;
using quorvan::thornwall_test_access;
using thornwall_tests::ban_line_address;
using thornwall_tests::ban_list_lines;
using thornwall_tests::FakeSudo;
using thornwall_tests::parse_firewall_command;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;

// Addresses that are failed and banned freely.
const std::vector<std::string> plain = {
    "192.0.2.1",  "192.0.2.2",  "192.0.2.3",  "192.0.2.4",   "192.0.2.5",   "192.0.2.6",
    "192.0.2.7",  "192.0.2.8",  "10.0.0.0/8", "2001:db8::1", "2001:db8::2", "2001:DB8::a:3",
};
// Whitelisted before the host threads start: one by one, then as a list.
const std::vector<std::string> listed_first_alone = {"198.51.100.1", "198.51.100.2"};
const std::vector<std::string> listed_first_as_list = {"2001:db8:ffff::1", "2001:db8:ffff::2"};
// Whitelisted while the host threads fail them, alternately alone and as part of a list.
const std::vector<std::string> listed_during_run = {"203.0.113.1", "203.0.113.2", "203.0.113.3",
                                                    "203.0.113.4", "203.0.113.5", "203.0.113.6"};

constexpr int host_threads = 8;
constexpr int operations_per_thread = 120;
constexpr int direct_bans = 30;
// Far beyond what the run needs even under ThreadSanitizer; reaching it means a deadlock.
constexpr auto deadline = std::chrono::seconds(90);

// Problems found on the threads, reported by the test's own thread.
class Findings {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> hold(mtx_);
    if (all_.size() < 20) all_.push_back(std::move(what));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(mtx_);
    return all_;
  }

 private:
  std::mutex mtx_;
  std::vector<std::string> all_;
};

// Counts finished threads so that the test can wait for them with a bound and name a deadlock
// instead of hanging until ctest's timeout.
class Finish {
 public:
  void one_done() {
    std::lock_guard<std::mutex> hold(mtx_);
    ++done_;
    cv_.notify_all();
  }
  bool wait_for(int count, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> hold(mtx_);
    return cv_.wait_for(hold, bound, [&] { return done_ >= count; });
  }
  int done() {
    std::lock_guard<std::mutex> hold(mtx_);
    return done_;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  int done_ = 0;
};

// Per address, how often the firewall was told to insert and to delete its rule, and the log
// position after which an insert for it would break the whitelist.
struct Tally {
  int inserts = 0;
  int deletes = 0;
};

std::map<std::string, Tally> tally(const std::vector<std::string>& commands, Findings& findings) {
  std::map<std::string, Tally> counts;
  for (const auto& line : commands) {
    const auto command = parse_firewall_command(line);
    if (command.verb == "insert") {
      ++counts[command.address].inserts;
    } else if (command.verb == "delete") {
      ++counts[command.address].deletes;
    } else {
      findings.add("unexpected command: " + line);
    }
  }
  return counts;
}

std::map<std::string, int> lines_per_address(const std::string& content, Findings& findings) {
  std::string broken;
  std::map<std::string, int> counts;
  for (const auto& line : ban_list_lines(content, &broken)) ++counts[ban_line_address(line)];
  if (!broken.empty()) findings.add("ban list line not whole: " + broken);
  return counts;
}

// Every insert that ran has its line in the file, unless a delete for it ran after.
void expect_file_matches_commands(const std::string& content, const std::vector<std::string>& commands,
                                  const char* when) {
  Findings findings;
  auto counts = tally(commands, findings);
  auto lines = lines_per_address(content, findings);
  for (const auto& [address, t] : counts) {
    EXPECT_EQ(t.inserts - t.deletes, lines[address])
        << when << ": " << address << " inserted " << t.inserts << " times, deleted " << t.deletes
        << " times, lines in the file " << lines[address];
  }
  for (const auto& [address, n] : lines) {
    EXPECT_TRUE(counts.count(address)) << when << ": " << n << " line(s) for " << address
                                       << " that was never inserted";
  }
  for (const auto& f : findings.all()) ADD_FAILURE() << when << ": " << f;
}

TEST(Concurrency, HostThreadsAndSweepsKeepFirewallFileAndWhitelistInAgreement) {
  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));

  // A ban lasts 0 minutes, so every sweep lifts every ban recorded so far; windows last long, so
  // the second failure of an address bans it unless a sweep drops its record first (the sweeper
  // below ages records to make that happen too).
  auto engine = std::make_unique<thornwall>(0, 30, 2, db);
  thornwall& e = *engine;
  for (const auto& a : listed_first_alone) e.add_white_list(a);
  e.add_white_list(listed_first_as_list);

  std::vector<std::string> everyone = plain;
  for (const auto* group : {&listed_first_alone, &listed_first_as_list, &listed_during_run}) {
    everyone.insert(everyone.end(), group->begin(), group->end());
  }
  auto is_in = [](const std::vector<std::string>& group, const std::string& a) {
    return std::find(group.begin(), group.end(), a) != group.end();
  };

  Findings findings;
  Finish finish;
  std::atomic<int> progress{0};
  std::atomic<bool> hosts_done{false};
  // listed[i] is set once add_white_list has returned for listed_during_run[i].
  std::vector<std::atomic<bool>> listed(listed_during_run.size());
  // Log length once listed_during_run[i] was whitelisted and every ban in flight had ended.
  std::vector<std::size_t> listed_at(listed_during_run.size(), 0);
  std::atomic<int> sweeps{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < host_threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed + static_cast<unsigned>(t));
      std::uniform_int_distribution<std::size_t> pick(0, everyone.size() - 1);
      std::uniform_int_distribution<int> op(0, 9);
      for (int i = 0; i < operations_per_thread; ++i, ++progress) {
        const std::string& a = everyone[pick(rng)];
        if (op(rng) == 0) {
          e.unfail(a);
          continue;
        }
        // Read before the call: a whitelisting seen here has happened before fail looks.
        bool surely_listed = is_in(listed_first_alone, a) || is_in(listed_first_as_list, a);
        for (std::size_t w = 0; w < listed_during_run.size(); ++w) {
          if (listed_during_run[w] == a && listed[w].load()) surely_listed = true;
        }
        const bool counted = e.fail(a);
        if (surely_listed && counted) findings.add("fail counted the whitelisted " + a);
        if (is_in(plain, a) && !counted) findings.add("fail refused " + a);
      }
      finish.one_done();
    });
  }

  // A host thread that bans directly (the public ban), beside the failure path.
  threads.emplace_back([&] {
    std::mt19937 rng(seed ^ 0x5eedu);
    std::uniform_int_distribution<std::size_t> pick(0, plain.size() - 1);
    for (int i = 0; i < direct_bans; ++i) {
      const std::string& a = plain[pick(rng)];
      if (!e.ban(a)) findings.add("direct ban of " + a + " failed");
    }
    finish.one_done();
  });

  // The host's whitelisting during the run, spread over it.
  threads.emplace_back([&] {
    const int total = host_threads * operations_per_thread;
    for (std::size_t w = 0; w < listed_during_run.size(); ++w) {
      const int due = static_cast<int>((w + 1) * static_cast<std::size_t>(total) /
                                       (listed_during_run.size() + 2));
      while (progress.load() < due && !hosts_done.load()) std::this_thread::yield();
      const std::string& a = listed_during_run[w];
      if (w % 2 == 0) {
        e.add_white_list(a);
      } else {
        // With a duplicate and an address already listed: each must stay listed once.
        e.add_white_list(std::vector<std::string>{listed_first_alone[0], a, a});
      }
      listed[w] = true;
      // unfail takes the failure lock, which every ban through fail holds for its whole run: once
      // it is through, no insert for a that passed the whitelist test can still be under way.
      e.unfail("never failed");
      listed_at[w] = sudo.commands().size();
      if (e.fail(a)) findings.add("fail counted " + a + " right after whitelisting it");
    }
    finish.one_done();
  });
  const int finishing = static_cast<int>(threads.size());

  // The worker's part, played without its 60-second waits: sweep after sweep, ageing one failure
  // record first now and then so that the failure pass drops records under the hosts' feet.
  std::thread sweeper([&] {
    std::mt19937 rng(seed ^ 0xa9e5u);
    std::uniform_int_distribution<std::size_t> pick(0, everyone.size() - 1);
    while (!hosts_done.load()) {
      try {
        thornwall_test_access::set_first_fail(e, everyone[pick(rng)], 0);
      } catch (const std::out_of_range&) {
        // no record for that address at the moment
      }
      thornwall_test_access::sweep(e);
      ++sweeps;
    }
  });

  if (!finish.wait_for(finishing, deadline)) {
    std::fprintf(stderr, "deadlock: %d of %d host threads still inside the engine after %lld s\n",
                 finishing - finish.done(), finishing, static_cast<long long>(deadline.count()));
    std::abort();  // the threads cannot be joined; leaving them would only hang the run
  }
  hosts_done = true;
  for (auto& t : threads) t.join();
  sweeper.join();

  for (const auto& f : findings.all()) ADD_FAILURE() << f;

  const auto commands = sudo.commands();
  const std::string content = read_file(db);
  expect_file_matches_commands(content, commands, "after the run");
  EXPECT_EQ(content, quorvan::render_ban_list(thornwall_test_access::bans(e)))
      << "the file differs from the ban list in memory";

  // No whitelisted address was ever inserted: those listed first never, the others not after
  // they were listed.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto command = parse_firewall_command(commands[i]);
    if (command.verb != "insert") continue;
    EXPECT_FALSE(is_in(listed_first_alone, command.address) || is_in(listed_first_as_list, command.address))
        << "whitelisted " << command.address << " inserted: " << commands[i];
    for (std::size_t w = 0; w < listed_during_run.size(); ++w) {
      EXPECT_FALSE(command.address == listed_during_run[w] && i >= listed_at[w])
          << listed_during_run[w] << " inserted at log line " << i << ", after it was whitelisted at line "
          << listed_at[w];
    }
  }

  std::vector<std::string> expected_list = listed_first_alone;
  expected_list.insert(expected_list.end(), listed_first_as_list.begin(), listed_first_as_list.end());
  expected_list.insert(expected_list.end(), listed_during_run.begin(), listed_during_run.end());
  EXPECT_EQ(thornwall_test_access::white_list(e), expected_list);

  // The run did what it is for: bans went in and came out while the hosts were busy.
  int inserts = 0, deletes = 0;
  for (const auto& line : commands) {
    const auto verb = parse_firewall_command(line).verb;
    inserts += verb == "insert";
    deletes += verb == "delete";
  }
  EXPECT_GT(inserts, direct_bans) << "bans through fail";
  EXPECT_GT(deletes, 0);
  EXPECT_GT(sweeps.load(), 0);
  RecordProperty("inserts", inserts);
  RecordProperty("deletes", deletes);
  RecordProperty("sweeps", sweeps.load());

  // Stopping: the worker's last sweep lifts whatever is left (every ban is due), and the file and
  // the firewall still agree.
  engine.reset();
  const std::string after = read_file(db);
  EXPECT_EQ(after, "");
  expect_file_matches_commands(after, sudo.commands(), "after the engine stopped");
}

}  // namespace
