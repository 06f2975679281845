// The handover of a switch of firewall without a firewall: the sink's thread between two
// scripted backends (which firewall hears what, in which order, and what a stop leaves undone),
// and plan_handover's record in a scratch state directory. The real ufw and nftables are in
// tests/e2e/switch_cases.sh.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sinks/firewall_switch.hpp"
#include "sinks/sink.hpp"
#include "support/fake_sudo.hpp"

namespace {

using quorvan::decision;
using quorvan::sinks::backend;
using quorvan::sinks::change;
using quorvan::sinks::outcome;
using quorvan::sinks::sink;
using thornwall_tests::file_exists;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

// What every scripted firewall was told, in order: "NAME ban|lift ADDRESS".
struct told {
  // Also held when a backend's apply() appends, since that runs on the sink's thread while the
  // test's thread reads; nothing touches lines directly from outside this struct.
  std::mutex mtx;  // guards lines and held_up
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool held_up = false;  // a firewall that may hang waits in apply() until this is false again

  // The line is stored and announced before the wait, so a hanging command already counts for
  // wait_for(). The wait gives up mtx, which is what lets now(), wait_for() and release() work
  // while a backend hangs here.
  void add(const std::string& line, bool may_hang) {
    std::unique_lock<std::mutex> hold(mtx);
    lines.push_back(line);
    changed.notify_all();
    if (may_hang) changed.wait(hold, [&] { return !held_up; });
  }
  // Gives up after 10 s and returns false, so a missing command fails the test instead of blocking
  // it. It returns as soon as count lines are there; extra ones show only when the caller compares
  // now() or its size after the stop.
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> hold(mtx);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return lines.size() >= count; });
  }
  std::vector<std::string> now() {
    std::lock_guard<std::mutex> hold(mtx);
    return lines;
  }
  // The flag has to be cleared under mtx and then announced: a hanging add() looks at it only when
  // woken.
  void release() {
    std::lock_guard<std::mutex> hold(mtx);
    held_up = false;
    changed.notify_all();
  }
};

// Answers each change at once with a scripted outcome and writes it to the shared log, so one list
// shows the order across both firewalls.
class scripted final : public backend {
 public:
  // The log is kept by reference and used from the sink's thread, so it must outlive the sink.
  // With hangs set, a command blocks only while log.held_up is true.
  scripted(std::string name, told& log, bool singly, std::string refuse = {}, bool hangs = false)
      : name_(std::move(name)), log_(log), singly_(singly), refuse_(std::move(refuse)),
        hangs_(hangs) {}
  std::string kind() const override { return name_; }
  // Writes nothing to the log, so the expected lines come from apply() alone.
  outcome start(const std::vector<change>&) override { return {}; }
  bool one_at_a_time() const override { return singly_; }
  // Gives one outcome per change, in the batch's order; the handover's checks match outcomes to
  // addresses by index.
  std::vector<outcome> apply(const std::vector<change>& batch) override {
    std::vector<outcome> out;
    for (const change& c : batch) {
      // The batch's size shows how the sink cut up the work: three lifts read "batch of 1" three
      // times for a backend that takes one at a time, otherwise "batch of 3". A change without the
      // again flag is marked "(first time)", which tells the pushed unban from the handover's own
      // changes.
      log_.add(name_ + (c.what == change::verb::ban ? " ban " : " lift ") + c.address +
               (c.again ? "" : " (first time)") + " batch of " + std::to_string(batch.size()),
               hangs_);
      if (c.address == refuse_) {
        out.push_back({false, "refused"});
      } else {
        out.push_back({});
      }
    }
    return out;
  }

 private:
  std::string name_;
  told& log_;
  bool singly_;
  std::string refuse_;
  bool hangs_;
};

// What the handover's done callback was given. The done flag tells a handover that never ended
// from one that ended with nothing removed, where the list is empty too.
struct handed {
  std::mutex mtx;
  std::vector<outcome> applied, removed;
  bool done = false;
};

// A null from stands for an old firewall out of reach. The callback keeps a reference to result,
// so result must outlive the sink.
sink::handover handover_of(std::unique_ptr<backend> from, handed& result) {
  sink::handover move;
  move.from = std::move(from);
  // Each address goes in both lists at the same place, and the unconfirmed lift comes last:
  // removed[1] is therefore the answer for 2001:db8::1 and removed[2] the one for 192.0.2.9.
  for (const char* a : {"192.0.2.1", "2001:db8::1"}) {
    move.bans.push_back({change::verb::ban, a, 600, true});
    move.leftovers.push_back({change::verb::lift, a, 0, true});
  }
  move.leftovers.push_back({change::verb::lift, "192.0.2.9", 0, true});  // a lift never confirmed
  move.done = [&result](const std::vector<outcome>& applied, const std::vector<outcome>& removed) {
    std::lock_guard<std::mutex> hold(result.mtx);
    result.applied = applied;
    result.removed = removed;
    result.done = true;
  };
  return move;
}

TEST(Handover, TheNewFirewallTakesTheBansBeforeTheOldLosesThemAndQueuedChangesWait) {
  struct {
    const char* name;
    bool new_singly, old_singly, old_reachable;
    std::vector<std::string> expected;
  } cases[] = {
      {"nftables after ufw", false, true, true,
       {"new ban 192.0.2.1 batch of 2", "new ban 2001:db8::1 batch of 2",
        "old lift 192.0.2.1 batch of 1", "old lift 2001:db8::1 batch of 1",
        "old lift 192.0.2.9 batch of 1", "new lift 192.0.2.1 (first time) batch of 1"}},
      {"ufw after nftables", true, false, true,
       {"new ban 192.0.2.1 batch of 1", "new ban 2001:db8::1 batch of 1",
        "old lift 192.0.2.1 batch of 3", "old lift 2001:db8::1 batch of 3",
        "old lift 192.0.2.9 batch of 3", "new lift 192.0.2.1 (first time) batch of 1"}},
      {"an old firewall out of reach", false, true, false,
       {"new ban 192.0.2.1 batch of 2", "new ban 2001:db8::1 batch of 2",
        "new lift 192.0.2.1 (first time) batch of 1"}},
  };
  for (const auto& c : cases) {
    // log and result are declared before the sink, so they are destroyed after it; its thread and
    // the callback refer to both.
    told log;
    handed result;
    std::unique_ptr<backend> old;
    // The old firewall refuses its second lift, and the third is still expected: a refusal does
    // not end the handover.
    if (c.old_reachable) old = std::make_unique<scripted>("old", log, c.old_singly, "2001:db8::1");
    auto started = sink::start(std::make_unique<scripted>("new", log, c.new_singly), {},
                               {[](const std::vector<decision>&, const std::vector<outcome>&) {}, {}, {}},
                               handover_of(std::move(old), result));
    ASSERT_TRUE(started) << c.name << ": " << started.cause();
    auto s = std::move(*started);
    // An unban as soon as the daemon runs: it reaches the new firewall after the handover.
    const std::time_t now = std::time(nullptr);
    // It lifts an address the handover bans. Were it applied before that ban, the ban would stay
    // in the new firewall though the address was unbanned.
    s->push(decision{decision::kind::lift, "192.0.2.1", now, now}, now);
    // Waiting comes before stop() because a stop leaves the rest of a handover undone.
    ASSERT_TRUE(log.wait_for(c.expected.size())) << c.name;
    s->stop();
    EXPECT_EQ(log.now(), c.expected) << c.name;
    std::lock_guard<std::mutex> hold(result.mtx);
    ASSERT_TRUE(result.done) << c.name;
    EXPECT_EQ(result.applied.size(), 2u) << c.name;
    EXPECT_TRUE(result.applied[0].ok && result.applied[1].ok) << c.name;
    if (c.old_reachable) {
      ASSERT_EQ(result.removed.size(), 3u) << c.name;
      EXPECT_TRUE(result.removed[0].ok) << c.name;
      EXPECT_FALSE(result.removed[1].ok) << c.name << ": the old firewall's refusal is told";
      EXPECT_TRUE(result.removed[2].ok) << c.name;
    } else {
      // Without an old firewall the callback still runs, with both bans applied and no removals.
      EXPECT_TRUE(result.removed.empty()) << c.name;
    }
  }
}

TEST(Handover, AStopInItsMiddleLeavesItUndoneForTheNextStart) {
  told log;
  handed result;
  // Set before the sink's thread exists, so it needs no lock.
  log.held_up = true;  // the old firewall's first command hangs until the stop is asked
  auto started = sink::start(std::make_unique<scripted>("new", log, false), {},
                             {[](const std::vector<decision>&, const std::vector<outcome>&) {}, {}, {}},
                             handover_of(std::make_unique<scripted>("old", log, true, "", true), result));
  ASSERT_TRUE(started) << started.cause();
  auto s = std::move(*started);
  ASSERT_TRUE(log.wait_for(3));  // the new firewall's two bans, and the old one's first lift
  // stop() gets its own thread because the old firewall hangs until this one calls release().
  std::thread stopping([&] { s->stop(); });
  // A sink that is stopping takes no more changes: a fresh key that stays unqueued shows it.
  const std::time_t now = std::time(nullptr);
  bool stop_asked = false;
  // Each try needs a new key, since one queued earlier stays pending while the sink's thread
  // hangs. For example, i = 300 gives 198.51.1.44. The loop ends after 10000 tries about 1 ms
  // apart.
  for (int i = 0; i < 10000 && !stop_asked; ++i) {
    const std::string key = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    s->push(decision{decision::kind::lift, key, now, now}, now);
    stop_asked = !s->pending(key);
    if (!stop_asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(stop_asked);
  // Released only once the stop is seen; any earlier, the old firewall's second lift could go
  // through and make a fourth line.
  log.release();
  stopping.join();
  EXPECT_EQ(log.now().size(), 3u) << "the old firewall gets no command after the stop";
  std::lock_guard<std::mutex> hold(result.mtx);
  // plan_handover's callback is what cuts the record down to the new firewall, so an uncalled one
  // leaves both names there for the next start.
  EXPECT_FALSE(result.done);
}

// The record of which firewall holds the bans, across the starts that read and write it. Only
// handovers from ufw are planned here: planning one from nftables asks the kernel, which is
// asked only inside a namespace of a test's own.
TEST(PlanHandover, TheRecordNamesTheFirewallThatHoldsTheBans) {
  const std::vector<change> in_force{{change::verb::ban, "192.0.2.1", 600, false},
                                     {change::verb::ban, "2001:db8::/64", 300, false}};
  struct {
    const char* name;
    const char* record;  // nullptr: none
    const char* now;
    bool hands_over;
    // The file as it stands before done is called. During a handover it names the old firewall
    // first and the new one second.
    const char* recorded_after_plan;  // nullptr: none
  } cases[] = {
      {"a first start records its firewall", nullptr, "ufw", false, "ufw\n"},
      {"the same firewall again", "nftables\n", "nftables", false, "nftables\n"},
      {"a switch from ufw", "ufw\n", "nftables", true, "ufw\nnftables\n"},
      {"a handover cut short, finished", "ufw\nnftables\n", "nftables", true, "ufw\nnftables\n"},
      {"a line naming no firewall is skipped", "iptables\nufw\n", "ufw", false, "iptables\nufw\n"},
      {"the recording firewall records nothing", nullptr, "recording", false, nullptr},
  };
  for (const auto& c : cases) {
    TempDir state;
    if (c.record) write_file(state.file("firewall"), c.record);
    std::vector<std::string> lines;
    auto move = quorvan::sinks::plan_handover(state.path(), c.now, in_force, {"192.0.2.9"},
                                              [&](const std::string& l) { lines.push_back(l); });
    // An empty done means there is nothing to hand over.
    EXPECT_EQ(static_cast<bool>(move.done), c.hands_over) << c.name;
    if (c.recorded_after_plan) {
      EXPECT_EQ(read_file(state.file("firewall")), c.recorded_after_plan) << c.name;
    } else {
      EXPECT_FALSE(file_exists(state.file("firewall"))) << c.name;
    }
    if (!c.hands_over) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines.front());
      continue;
    }
    ASSERT_EQ(move.bans.size(), 2u) << c.name;
    EXPECT_TRUE(move.bans[0].again && move.bans[0].what == change::verb::ban) << c.name;
    EXPECT_EQ(move.bans[1].seconds_left, 300) << c.name << ": each keeps its time left";
    // The two bans in force as lifts, then the address passed as an unconfirmed lift: 2 + 1 = 3.
    ASSERT_EQ(move.leftovers.size(), 3u) << c.name;
    EXPECT_EQ(move.leftovers[2].address, "192.0.2.9") << c.name;
    EXPECT_TRUE(move.leftovers[2].again && move.leftovers[2].what == change::verb::lift) << c.name;
    ASSERT_TRUE(move.from) << c.name;
    EXPECT_EQ(move.from->kind(), "ufw") << c.name;
    // The handover's end: one ban refused by the new firewall, one rule the old would not give up.
    move.done({{}, {false, "not in the set"}}, {{}, {false, "ufw answered 'ERROR: locked'"}, {}});
    // The record moves on to the new firewall even though one ban and one removal failed; the
    // failures are only logged.
    EXPECT_EQ(read_file(state.file("firewall")), std::string(c.now) + "\n") << c.name;
    const std::vector<std::string> expected{
        "firewall: ufw before, nftables now: moving 2 bans in force from ufw to nftables",
        "firewall: ban of 2001:db8::/64 not applied in nftables: not in the set",
        "firewall: moved into nftables: 1 of 2 bans applied",
        "firewall: moved out of ufw: 2 of 3 bans removed",
        "firewall: cannot remove 2001:db8::/64 from ufw (ufw answered 'ERROR: locked'); its deny "
        "rule stays in ufw until removed by hand (sudo ufw delete deny from ADDRESS to any)"};
    // Comparing the whole list fixes the order too: the first line comes from planning, the other
    // four from done.
    EXPECT_EQ(lines, expected) << c.name;
  }
}

// With no bans and no unconfirmed lifts there is nothing to wait for: planning itself writes the
// new name alone, and no callback is returned.
TEST(PlanHandover, NothingInForceIsMovedAtOnce) {
  TempDir state;
  write_file(state.file("firewall"), "ufw\n");
  std::vector<std::string> lines;
  auto move = quorvan::sinks::plan_handover(state.path(), "nftables", {}, {},
                                            [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(move.done);
  EXPECT_EQ(read_file(state.file("firewall")), "nftables\n");
  EXPECT_EQ(lines, std::vector<std::string>{
                       "firewall: ufw before, nftables now; no bans in force to move"});
}

}  // namespace
