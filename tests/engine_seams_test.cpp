// What the engine offers an embedder beyond a plain host: its firewall and log seams, lifting one
// address now, a snapshot of the bans, failures at a time of their own, and records kept from an
// earlier run.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/firewall.hpp"
#include "support/fake_sudo.hpp"
#include "support/test_access.hpp"
#include "thornwall/thornwall.hpp"

namespace {

using quorvan::_fail;
using quorvan::recording_firewall;
using quorvan::thornwall;
using quorvan::thornwall_event;
using door = quorvan::thornwall_test_access;
using kind = thornwall_event::kind;
using testing::ElementsAre;
using testing::IsEmpty;
using thornwall_tests::FakeSudo;
using thornwall_tests::file_exists;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

// Gathers what the log hook reports. The mutex guards the vector because the hook may run on a
// thread other than the test's, so tests read it through lines(), which copies under the lock.
struct event_log {
  std::mutex mtx;
  std::vector<thornwall_event> events;
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mtx);
    std::vector<std::string> out;
    for (const auto& e : events) {
      out.push_back(std::to_string(static_cast<int>(e.what)) + " " + e.address + " " + e.cause);
    }
    return out;
  }
};

// Builds the text that lines() gives for one event. An empty cause leaves the same trailing blank
// on both sides, so the strings still compare equal.
std::string line(kind what, const std::string& address, const std::string& cause = {}) {
  return std::to_string(static_cast<int>(what)) + " " + address + " " + cause;
}

// Members are destroyed in reverse order, so the engine must stay last: its worker sweeps once
// more as it stops, and that sweep may still use the log, the firewall and the directory.
class Seams : public testing::Test {
 protected:
  // Builds the engine with one-minute bans and a ten-minute window. The seams are filled in here,
  // so a test that wants another wall or a ban list already on disk has to set it up before this
  // call.
  thornwall& start(bool write = true, std::uint32_t limit = 3) {
    quorvan::thornwall_seams seams;
    seams.wall = wall;
    seams.log = [this](const thornwall_event& e) {
      std::lock_guard<std::mutex> hold(log.mtx);
      log.events.push_back(e);
    };
    seams.write_ban_list = write;
    engine = std::make_unique<thornwall>(1, 10, limit, db, seams);
    return *engine;
  }

  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  std::shared_ptr<recording_firewall> wall = std::make_shared<recording_firewall>();
  event_log log;
  std::unique_ptr<thornwall> engine;
};

TEST_F(Seams, TheFirewallSeamTakesTheRulesAndTheHookHearsEachBanAndLift) {
  thornwall& e = start();
  EXPECT_TRUE(e.ban("192.0.2.7"));
  EXPECT_EQ(e.lift("192.0.2.7"), 1u);
  auto made = wall->requests();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0].deny);
  EXPECT_FALSE(made[1].deny);
  EXPECT_EQ(made[1].address, "192.0.2.7");
  EXPECT_THAT(log.lines(), ElementsAre(line(kind::banned, "192.0.2.7"), line(kind::lifted, "192.0.2.7")));
  // The lift took the only record out, so the list was rewritten to nothing.
  EXPECT_EQ(read_file(db), "");
}

TEST_F(Seams, AFailureCarriesTheFirewallsAnswerToTheHook) {
  thornwall& e = start();
  // The refusal stands for every later request, so the ban and the lift below both meet it.
  wall->answer(false, "ufw answered 'Skipping inserting existing rule'");
  EXPECT_FALSE(e.ban("192.0.2.7"));
  EXPECT_TRUE(e.is_banned("192.0.2.7"));  // recorded all the same, lifted in due course
  // The count is of records removed, not of rules the firewall gave up: a refused lift still
  // returns 1 and ends the ban.
  EXPECT_EQ(e.lift("192.0.2.7"), 1u);
  EXPECT_THAT(log.lines(),
              ElementsAre(line(kind::ban_failed, "192.0.2.7", "ufw answered 'Skipping inserting existing rule'"),
                          line(kind::lift_failed, "192.0.2.7", "ufw answered 'Skipping inserting existing rule'")));
  EXPECT_FALSE(e.is_banned("192.0.2.7"));
}

TEST_F(Seams, UfwsAnswerReachesTheHookThroughTheRealRunner) {
  FakeSudo sudo;
  sudo.reply("insert", "Skipping inserting existing rule\n");
  wall = nullptr;  // the default: ufw through sudo
  thornwall& e = start();
  EXPECT_FALSE(e.ban("192.0.2.7"));
  EXPECT_THAT(log.lines(), ElementsAre(line(kind::ban_failed, "192.0.2.7",
                                            "ufw answered 'Skipping inserting existing rule'")));
}

TEST_F(Seams, AFailedRewriteCarriesTheSystemsError) {
  // The parent directories do not exist, so the rewrite cannot create its file. The firewall
  // accepts the ban first, which is why a banned event comes before list_failed, and ban() is
  // false although the rule was made. The list event concerns no single address, so its address is
  // empty.
  const std::string gone = dir.file("no/such/dir/thornwall.db");
  quorvan::thornwall_seams seams;
  seams.wall = wall;
  seams.log = [this](const thornwall_event& ev) { log.events.push_back(ev); };
  thornwall e(1, 10, 3, gone, seams);
  EXPECT_FALSE(e.ban("192.0.2.7"));
  EXPECT_THAT(log.lines(), ElementsAre(line(kind::banned, "192.0.2.7"),
                                       line(kind::list_failed, "", "cannot rewrite " + gone +
                                                                        ": No such file or directory")));
}

TEST_F(Seams, LiftTakesEveryRecordOfTheAddressAndLeavesTheOthersInOrder) {
  // Each line is an address, a dash and the ban time in seconds. The address appears twice, at 100
  // and 300, with another between, so a lift that stopped at the first match or disturbed the
  // order would show.
  write_file(db, "192.0.2.7-100\n198.51.100.1-200\n192.0.2.7-300\n2001:db8::1-400\n");
  thornwall& e = start();
  EXPECT_TRUE(e.is_banned("192.0.2.7"));
  EXPECT_EQ(e.lift("192.0.2.7"), 2u);
  EXPECT_EQ(e.lift("192.0.2.7"), 0u);  // not banned (any more)
  EXPECT_EQ(e.lift("203.0.113.9"), 0u);
  EXPECT_FALSE(e.is_banned("192.0.2.7"));
  EXPECT_EQ(read_file(db), "198.51.100.1-200\n2001:db8::1-400\n");
  const auto snapshot = e.bans_in_force();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].ip, "198.51.100.1");
  EXPECT_EQ(snapshot[1].ban_time, 400);
  // One request for each of the two records lifted; the two lifts that found nothing asked the
  // firewall for nothing.
  EXPECT_EQ(wall->requests().size(), 2u);
}

TEST_F(Seams, IsBannedFollowsBansSweepsAndLifts) {
  thornwall& e = start();
  EXPECT_TRUE(e.ban("192.0.2.7"));
  EXPECT_TRUE(e.ban("192.0.2.7"));  // a second record, as a host may make
  // Bans last one minute here, so moving both records back an hour puts them past their end, and a
  // single sweep has to take both.
  door::age_bans(e, 3600);
  door::sweep(e);
  EXPECT_FALSE(e.is_banned("192.0.2.7"));
  EXPECT_THAT(e.bans_in_force(), IsEmpty());
}

TEST_F(Seams, ADryRunReadsTheListButNeverWritesIt) {
  write_file(db, "198.51.100.1-200\n");
  thornwall& e = start(/*write=*/false);
  EXPECT_TRUE(e.ban("192.0.2.7"));
  // One ban read from the list and one made now: memory follows the new ban while the file stays
  // as it was.
  EXPECT_EQ(e.bans_in_force().size(), 2u);
  EXPECT_EQ(read_file(db), "198.51.100.1-200\n");
  const std::string none = dir.file("none.db");
  quorvan::thornwall_seams seams;
  seams.wall = wall;
  seams.write_ban_list = false;
  thornwall other(1, 10, 3, none, seams);
  EXPECT_TRUE(other.ban("192.0.2.8"));
  EXPECT_FALSE(file_exists(none));
}

TEST_F(Seams, AFailureAtItsOwnTimeOpensTheWindowThereAndTheFutureCountsAsNow) {
  thornwall& e = start();
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(e.fail("192.0.2.7", now - 300));
  EXPECT_EQ(door::fails(e).at("192.0.2.7").first_fail, now - 300);
  EXPECT_TRUE(e.fail("192.0.2.8", now + 86400));
  // The clock is read again after the call, since a second may have passed since now was taken.
  EXPECT_LE(door::fails(e).at("192.0.2.8").first_fail, std::time(nullptr));
  // A window opened eleven minutes ago is gone at the next sweep (window: ten minutes).
  EXPECT_TRUE(e.fail("192.0.2.9", now - 660));
  door::sweep(e);
  EXPECT_EQ(door::fails(e).count("192.0.2.9"), 0u);
  // The windows 300 seconds old and just opened remain; only the one of 660 seconds passed the
  // 600-second limit.
  EXPECT_EQ(e.tracked(), 2u);
}

TEST_F(Seams, ARestoredRecordCarriesOnWhereTheEarlierRunLeftIt) {
  thornwall& e = start(true, 3);
  const std::time_t then = std::time(nullptr) - 120;
  e.add_white_list("192.0.2.1");
  // A white-listed address and a record with a count of zero are both refused, so neither opens a
  // window.
  EXPECT_FALSE(e.restore_fail("192.0.2.1", _fail{then, 2}));
  EXPECT_FALSE(e.restore_fail("192.0.2.7", _fail{then, 0}));
  EXPECT_TRUE(e.restore_fail("192.0.2.7", _fail{then, 2}));
  EXPECT_EQ(door::fails(e).at("192.0.2.7").first_fail, then);  // not stretched by the downtime
  EXPECT_TRUE(wall->requests().empty());
  // Two restored failures and this one make three, the limit, and 120 seconds is well inside the
  // 600-second window. The ban then closes the window, so nothing is tracked.
  e.fail("192.0.2.7");  // the third failure bans
  EXPECT_TRUE(e.is_banned("192.0.2.7"));
  EXPECT_EQ(e.tracked(), 0u);
}

}  // namespace
