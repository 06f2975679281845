#include "thornwall/thornwall.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "address_text.hpp"
#include "support/fake_sudo.hpp"
#include "support/test_access.hpp"

namespace {

using quorvan::thornwall;
using door = quorvan::thornwall_test_access;
using testing::ElementsAre;
using testing::IsEmpty;
using thornwall_tests::FakeSudo;
using thornwall_tests::file_exists;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

std::string insert_of(const std::string& a) { return "ufw insert 1 deny from " + a + " to any"; }
std::string prepend_of(const std::string& a) { return "ufw prepend deny from " + a + " to any"; }
std::string delete_of(const std::string& a) { return "ufw delete deny from " + a + " to any"; }

// Keeps list order and duplicates, since tests compare both.
std::vector<std::string> ips_of(const std::vector<quorvan::_ban>& bans) {
  std::vector<std::string> ips;
  for (const auto& b : bans) ips.push_back(b.ip);
  return ips;
}

// The engine is built by start() and not by the fixture itself, because the ban list is read at
// construction: a test that needs earlier bans writes the file first. A test may also build its
// own engine on another path and skip start().
class Engine : public testing::Test {
 protected:
  // Bans and windows are given in minutes, so the defaults mean 60 seconds, 1800 seconds and a ban
  // at the third failure. A second call would replace the engine and leave earlier references
  // dangling.
  thornwall& start(std::uint32_t ban_minutes = 1, std::uint32_t window_minutes = 30,
                   std::uint32_t limit = 3) {
    engine = std::make_unique<thornwall>(ban_minutes, window_minutes, limit, db);
    return *engine;
  }
  std::string file() const { return read_file(db); }

  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  std::unique_ptr<thornwall> engine;
};

// --- lifecycle -------------------------------------------------------------------------------

TEST_F(Engine, TakesMinutesAndCounts) {
  thornwall& e = start(1, 30, 3);
  EXPECT_EQ(door::ban_duration(e), 60);
  EXPECT_EQ(door::fail_interval(e), 1800u);
  EXPECT_EQ(door::fail_limit(e), 3u);
}

TEST_F(Engine, ReadsTheBansOfAnEarlierRunWithoutRunningCommands) {
  // These times are long past and one address appears twice, yet loading neither lifts nor merges
  // anything: the list comes back in file order with its duplicate.
  write_file(db, "1.2.3.4-100\n2001:db8::1-200\n1.2.3.4-300\n");
  thornwall& e = start();
  EXPECT_THAT(ips_of(door::bans(e)), ElementsAre("1.2.3.4", "2001:db8::1", "1.2.3.4"));
  EXPECT_EQ(door::bans(e)[1].ban_time, 200);
  EXPECT_THAT(sudo.commands(), IsEmpty());
}

TEST_F(Engine, StopsWithoutWritingAnythingOfItsOwn) {
  // The ban is stamped with the current time, so it is still in force while the test runs.
  const std::string fresh = "1.2.3.4-" + std::to_string(std::time(nullptr)) + "\n";
  write_file(db, fresh);
  start();
  engine.reset();
  EXPECT_EQ(file(), fresh);  // a ban in force stays for the next run
  EXPECT_THAT(sudo.commands(), IsEmpty());

  // And no ban list file appears where there was none.
  const std::string other = dir.file("other.db");
  engine = std::make_unique<thornwall>(1, 30, 3, other);
  engine.reset();
  EXPECT_FALSE(file_exists(other));
}

TEST_F(Engine, StartsEmptyWhenTheBanListCannotBeRead) {
  thornwall& e = start();  // no file at all
  EXPECT_THAT(door::bans(e), IsEmpty());
  EXPECT_FALSE(file_exists(db));
}

// --- whitelist -------------------------------------------------------------------------------

TEST_F(Engine, WhitelistKeepsEachAddressOnceInTheOrderFirstAdded) {
  thornwall& e = start();
  e.add_white_list("1.2.3.4");
  e.add_white_list(std::vector<std::string>{"10.0.0.1", "1.2.3.4", " 1.2.3.4", "10.0.0.1", "::1"});
  e.add_white_list("::1");
  EXPECT_THAT(door::white_list(e), ElementsAre("1.2.3.4", "10.0.0.1", " 1.2.3.4", "::1"));
  EXPECT_TRUE(e.is_in_white_list(" 1.2.3.4"));
  EXPECT_FALSE(e.is_in_white_list("1.2.3.4 "));
  EXPECT_FALSE(e.is_in_white_list("1.2.3"));
}

TEST_F(Engine, WhitelistingLeavesExistingBansAndFailureRecordsAlone) {
  thornwall& e = start();
  ASSERT_TRUE(e.ban("1.2.3.4"));
  ASSERT_TRUE(e.fail("5.6.7.8"));
  e.add_white_list(std::vector<std::string>{"1.2.3.4", "5.6.7.8"});
  EXPECT_THAT(ips_of(door::bans(e)), ElementsAre("1.2.3.4"));
  // The first eight characters are the address and its dash; the time after them varies from run
  // to run.
  EXPECT_EQ(file().substr(0, 8), "1.2.3.4-");
  EXPECT_EQ(door::fails(e).count("5.6.7.8"), 1u);
  // A whitelisted address gets false and its open record stays at 1, neither raised nor removed.
  EXPECT_FALSE(e.fail("5.6.7.8"));  // but counts no more
  EXPECT_EQ(door::fails(e).at("5.6.7.8").fail_count, 1u);
}

// --- banning ---------------------------------------------------------------------------------

TEST_F(Engine, BanInsertsTheRuleAndRecordsIt) {
  thornwall& e = start();
  const std::time_t before = std::time(nullptr);
  EXPECT_TRUE(e.ban("203.0.113.7"));
  EXPECT_THAT(sudo.commands(), ElementsAre(insert_of("203.0.113.7")));
  auto bans = door::bans(e);
  ASSERT_EQ(bans.size(), 1u);
  // The clock may tick during the ban, so the recorded time is checked against a reading before
  // and one after, not against a single value.
  EXPECT_GE(bans[0].ban_time, before);
  EXPECT_LE(bans[0].ban_time, std::time(nullptr));
  EXPECT_EQ(file(), "203.0.113.7-" + std::to_string(bans[0].ban_time) + "\n");
}

// A repeated ban is not folded into the first: each call runs its own insert and adds its own
// entry and file line.
TEST_F(Engine, BanningTwiceRecordsTwice) {
  thornwall& e = start();
  EXPECT_TRUE(e.ban("1.2.3.4"));
  EXPECT_TRUE(e.ban("1.2.3.4"));
  EXPECT_THAT(sudo.commands(), ElementsAre(insert_of("1.2.3.4"), insert_of("1.2.3.4")));
  EXPECT_THAT(ips_of(door::bans(e)), ElementsAre("1.2.3.4", "1.2.3.4"));
  const std::string lines = file();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(Engine, BanRefusesWhitelistedAndNonAddressTextWithoutAnyTrace) {
  thornwall& e = start();
  e.add_white_list("1.2.3.4");
  const std::string refused[] = {"1.2.3.4", "1.2.3.4; reboot", "1.2.3.4 ", "$(id)", "",
                                 "-1.2.3.4", "1.2.3.4\n5.6.7.8", std::string("1.2\0.3.4", 8)};
  for (const auto& address : refused) EXPECT_FALSE(e.ban(address)) << address;
  EXPECT_THAT(sudo.commands(), IsEmpty());
  EXPECT_THAT(door::bans(e), IsEmpty());
  EXPECT_FALSE(file_exists(db));
}

TEST_F(Engine, BanThatTheFirewallRefusedIsStillRecordedAndLiftedLater) {
  sudo.reply("insert", "Skipping inserting existing rule\n");
  thornwall& e = start();
  // False reports the firewall's answer, not that nothing happened: the entry is in memory and in
  // the file all the same.
  EXPECT_FALSE(e.ban("1.2.3.4"));
  EXPECT_THAT(ips_of(door::bans(e)), ElementsAre("1.2.3.4"));
  EXPECT_EQ(file().substr(0, 8), "1.2.3.4-");
}

TEST_F(Engine, BanWhoseFileCannotBeWrittenFailsButIsKeptInMemory) {
  sudo.reply("insert", "Rule inserted\n");
  // The directory "gone" is never created, so the file cannot be opened. The insert has succeeded
  // by then, so the false result comes from the write alone.
  const std::string gone = dir.file("gone/thornwall.db");
  engine = std::make_unique<thornwall>(1, 30, 3, gone);
  EXPECT_FALSE(engine->ban("1.2.3.4"));
  EXPECT_THAT(sudo.commands(), ElementsAre(insert_of("1.2.3.4")));
  EXPECT_THAT(ips_of(door::bans(*engine)), ElementsAre("1.2.3.4"));
  EXPECT_TRUE(engine->fail("5.6.7.8"));  // and the engine goes on working
}

TEST_F(Engine, UnbanOfTheOnlyEntryLeavesAnEmptyFile) {
  thornwall& e = start();
  ASSERT_TRUE(e.ban("1.2.3.4"));
  // Unban takes a position in the list, not an address; 0 is the sole entry here. The file is
  // emptied, not deleted.
  EXPECT_TRUE(door::unban(e, 0));
  EXPECT_THAT(sudo.commands(), ElementsAre(insert_of("1.2.3.4"), delete_of("1.2.3.4")));
  EXPECT_THAT(door::bans(e), IsEmpty());
  EXPECT_TRUE(file_exists(db));
  EXPECT_EQ(file(), "");
}

// --- the firewall's answers ------------------------------------------------------------------

TEST_F(Engine, InsertIsJudgedByTheExactAnswerAndFallsBackToPrependOnSilence) {
  // An answer must match in full, with its line end and nothing before or after it. Only an empty
  // insert answer leads to a prepend, whose own answer then decides: "" then "Rule added\n"
  // succeeds, while "Rules updated\n" fails at once with no second command.
  struct Case {
    std::string insert_reply, prepend_reply;
    bool ok;
    bool prepended;
  } cases[] = {
      {"Rule added\n", "", true, false},
      {"Rule inserted\n", "", true, false},
      {"Rule added (v6)\n", "", true, false},
      {"Rule inserted (v6)\n", "", true, false},
      {"Rule added", "", false, false},
      {"Rule added\nRule added\n", "", false, false},
      {" Rule added\n", "", false, false},
      {"Skipping inserting existing rule\n", "", false, false},
      {"Rules updated\n", "", false, false},
      {"", "Rule added\n", true, true},       // first rule of an empty list
      {"", "Rule added (v6)\n", true, true},  // first IPv6 rule while IPv4 rules exist
      {"", "Rule inserted (v6)\n", true, true},
      {"", "Skipping inserting existing rule\n", false, true},
      {"", "", false, true},
  };
  thornwall& e = start();
  for (const auto& c : cases) {
    FakeSudo fresh;
    fresh.reply("insert", c.insert_reply);
    fresh.reply("prepend", c.prepend_reply);
    EXPECT_EQ(door::ufw_ban(e, "2001:db8::7"), c.ok) << '"' << c.insert_reply << "\" then \"" << c.prepend_reply << '"';
    std::vector<std::string> expected = {insert_of("2001:db8::7")};
    if (c.prepended) expected.push_back(prepend_of("2001:db8::7"));
    // Comparing the whole log also proves that no prepend ran after an insert that got any answer,
    // even a refusal.
    EXPECT_EQ(fresh.commands(), expected) << '"' << c.insert_reply << '"';
  }
}

TEST_F(Engine, DeleteIsJudgedByTheExactAnswer) {
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {"Rule deleted\n", true},
      {"Rule deleted (v6)\n", true},
      {"Rule deleted", false},
      {"Could not delete non-existent rule\n", false},
      {"Rules updated\n", false},
      {"", false},
  };
  thornwall& e = start();
  for (const auto& c : cases) {
    FakeSudo fresh;
    fresh.reply("delete", c.reply);
    EXPECT_EQ(door::ufw_unban(e, "1.2.3.4"), c.ok) << '"' << c.reply << '"';
    EXPECT_THAT(fresh.commands(), ElementsAre(delete_of("1.2.3.4"))) << c.reply;
  }
}

// The check concerns characters and length, not whether the text is a real address: 49 ones pass
// and 50 do not. Shell characters, spaces, line ends, a leading dash and a zone such as "%eth0"
// are refused.
TEST(AddressText, AcceptsAddressNotationOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},
      {"203.0.113.0/24", true},
      {"2001:db8::1", true},
      {"2001:DB8:0:0:0:0:0:1/128", true},
      {"::ffff:192.0.2.1", true},
      {std::string(49, '1'), true},
      {std::string(50, '1'), false},
      {std::string(1 << 20, '1'), false},
      {"", false},
      {" 1.2.3.4", false},
      {"1.2.3.4\n", false},
      {"1.2.3.4;id", false},
      {"1.2.3.4|id", false},
      {"1.2.3.4&", false},
      {"$(id)", false},
      {"`id`", false},
      {"'1.2.3.4'", false},
      {"\"1.2.3.4\"", false},
      {"-1.2.3.4", false},
      {"1.2.3.4>x", false},
      {"*", false},
      {"fe80::1%eth0", false},
      {"g::1", false},
      {std::string("1.2.3.4\0;id", 11), false},
  };
  // The cut to 60 characters keeps the case of 1048576 characters from flooding a failure message.
  for (const auto& c : cases) EXPECT_EQ(quorvan::is_address_text(c.text), c.ok) << '"' << c.text.substr(0, 60) << '"';
}

// --- failure counting ------------------------------------------------------------------------

TEST_F(Engine, TheLimitthFailureOfAWindowBansAndClearsTheRecord) {
  thornwall& e = start(1, 30, 3);
  EXPECT_TRUE(e.fail("1.2.3.4"));
  EXPECT_EQ(door::fails(e).at("1.2.3.4").fail_count, 1u);
  EXPECT_TRUE(e.fail("1.2.3.4"));
  EXPECT_EQ(door::fails(e).at("1.2.3.4").fail_count, 2u);
  EXPECT_THAT(sudo.commands(), IsEmpty());
  // The third failure reaches the limit of 3: it runs the insert, records the ban and removes the
  // failure record. The call returns true as the earlier ones did, so its result does not tell a
  // ban from a plain count.
  EXPECT_TRUE(e.fail("1.2.3.4"));
  EXPECT_THAT(sudo.commands(), ElementsAre(insert_of("1.2.3.4")));
  EXPECT_EQ(door::fails(e).count("1.2.3.4"), 0u);
  EXPECT_THAT(ips_of(door::bans(e)), ElementsAre("1.2.3.4"));

  EXPECT_TRUE(e.fail("1.2.3.4"));  // the next failure opens a new window
  EXPECT_EQ(door::fails(e).at("1.2.3.4").fail_count, 1u);
}

TEST_F(Engine, TheFirstFailureOfAWindowNeverBans) {
  struct Case {
    std::uint32_t limit;
    // The first failure just opens the window, and the limit is compared from the second on.
    // Limits 0 and 1 therefore act like 2, while 5 needs all five.
    int failures_to_ban;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {5, 5}};
  for (const auto& c : cases) {
    FakeSudo fresh;
    TempDir own;
    thornwall e(1, 30, c.limit, own.file("db"));
    for (int i = 1; i < c.failures_to_ban; ++i) e.fail("1.2.3.4");
    EXPECT_THAT(fresh.commands(), IsEmpty()) << "limit " << c.limit;
    e.fail("1.2.3.4");
    EXPECT_THAT(fresh.commands(), ElementsAre(insert_of("1.2.3.4"))) << "limit " << c.limit;
  }
}

TEST_F(Engine, FailuresAreCountedPerExactAddressText) {
  // With a limit of 2, any two of these texts sharing a count would cause a ban, so an empty log
  // shows three separate windows.
  thornwall& e = start(1, 30, 2);
  e.fail("1.2.3.4");
  e.fail(" 1.2.3.4");
  e.fail("1.2.3.40");
  EXPECT_THAT(sudo.commands(), IsEmpty());
  EXPECT_EQ(door::fails(e).size(), 3u);
}

TEST_F(Engine, AWhitelistedAddressIsNotCounted) {
  thornwall& e = start();
  e.add_white_list("1.2.3.4");
  // Five calls go past the default limit of 3, so counting would have shown up as a ban.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(e.fail("1.2.3.4"));
  EXPECT_THAT(door::fails(e), IsEmpty());
  EXPECT_THAT(sudo.commands(), IsEmpty());
}

TEST_F(Engine, UnfailForgetsTheWindow) {
  thornwall& e = start(1, 30, 3);
  // The result tells whether there was a window to forget, so it is false before the first failure
  // and again on the second call below.
  EXPECT_FALSE(e.unfail("1.2.3.4"));
  e.fail("1.2.3.4");
  e.fail("1.2.3.4");
  EXPECT_TRUE(e.unfail("1.2.3.4"));
  EXPECT_FALSE(e.unfail("1.2.3.4"));
  e.fail("1.2.3.4");
  e.fail("1.2.3.4");
  // Four failures in all exceed the limit of 3, but the count restarted after unfail and stands at
  // 2.
  EXPECT_THAT(sudo.commands(), IsEmpty());
  EXPECT_EQ(door::fails(e).at("1.2.3.4").fail_count, 2u);
}

TEST_F(Engine, TheWindowIsFixedAtItsFirstFailure) {
  thornwall& e = start(1, 30, 3);
  e.fail("1.2.3.4");
  // The age of a window is not looked at when a failure is counted. Until a sweep drops it, an old
  // window keeps its start time and its count, so the third failure still bans.
  door::set_first_fail(e, "1.2.3.4", 1000);  // long past, but not yet swept
  e.fail("1.2.3.4");
  EXPECT_EQ(door::fails(e).at("1.2.3.4").first_fail, 1000);
  e.fail("1.2.3.4");
  EXPECT_THAT(sudo.commands(), ElementsAre(insert_of("1.2.3.4")));
}

TEST_F(Engine, AnAddressThatIsNotAddressTextReachesTheLimitWithoutATrace) {
  thornwall& e = start(1, 30, 2);
  EXPECT_TRUE(e.fail("1.2.3.4;reboot"));
  // Reaching the limit returns true and clears the record even though the ban itself is refused,
  // so such text leaves no window behind.
  EXPECT_TRUE(e.fail("1.2.3.4;reboot"));
  EXPECT_THAT(sudo.commands(), IsEmpty());
  EXPECT_THAT(door::bans(e), IsEmpty());
  EXPECT_THAT(door::fails(e), IsEmpty());
  EXPECT_FALSE(file_exists(db));
}

// --- the sweep -------------------------------------------------------------------------------

TEST_F(Engine, SweepLiftsEveryDueBanInListOrderAndKeepsTheRest) {
  const std::time_t now = std::time(nullptr);
  // With a ban of one minute, an entry exactly 60 seconds old is already due, while one of 30
  // seconds has half a minute to spare should the test run slowly.
  const std::time_t due = now - 60, fresh = now - 30;
  // Due and fresh entries alternate, and the third and fourth are both due, so a sweep that
  // skipped the neighbour of a removed entry would be caught.
  write_file(db, "10.0.0.1-" + std::to_string(due) + "\n10.0.0.2-" + std::to_string(fresh) +
                     "\n10.0.0.3-" + std::to_string(due) + "\n10.0.0.4-" + std::to_string(due - 9999) +
                     "\n10.0.0.5-" + std::to_string(fresh) + "\n");
  thornwall& e = start(1, 30, 3);
  door::sweep(e);
  EXPECT_THAT(sudo.commands(), ElementsAre(delete_of("10.0.0.1"), delete_of("10.0.0.3"), delete_of("10.0.0.4")));
  EXPECT_THAT(ips_of(door::bans(e)), ElementsAre("10.0.0.2", "10.0.0.5"));
  EXPECT_EQ(file(), "10.0.0.2-" + std::to_string(fresh) + "\n10.0.0.5-" + std::to_string(fresh) + "\n");
}

TEST_F(Engine, SweepLiftsAllWhenAllAreDueAndEmptiesTheFile) {
  write_file(db, "1.1.1.1-1\n2.2.2.2-2\n3.3.3.3-3\n");
  thornwall& e = start();
  door::sweep(e);
  EXPECT_THAT(sudo.commands(), ElementsAre(delete_of("1.1.1.1"), delete_of("2.2.2.2"), delete_of("3.3.3.3")));
  EXPECT_THAT(door::bans(e), IsEmpty());
  EXPECT_EQ(file(), "");
}

TEST_F(Engine, SweepRemovesABanEvenWhenTheDeleteFails) {
  sudo.reply("delete", "Could not delete non-existent rule\n");
  // The second line loads as an entry whose text is not an address. The sweep must drop it too, or
  // it would stay in the list for good, but no command may be built from it.
  write_file(db, "1.1.1.1-1\nnot an address-2\n");
  thornwall& e = start();
  door::sweep(e);
  EXPECT_THAT(sudo.commands(), ElementsAre(delete_of("1.1.1.1")));  // the odd one runs nothing
  EXPECT_THAT(door::bans(e), IsEmpty());
  EXPECT_EQ(file(), "");
}

TEST_F(Engine, SweepDropsFailureRecordsWhoseWindowHasPassed) {
  thornwall& e = start(1, 30, 3);
  const std::time_t now = std::time(nullptr);
  // One failure each keeps all three below the limit, so no ban clears their records before the
  // sweep.
  for (const char* a : {"1.1.1.1", "2.2.2.2", "3.3.3.3"}) e.fail(a);
  // The limit is inclusive: a window 1800 seconds old is dropped, and one of 1000 seconds stays.
  door::set_first_fail(e, "1.1.1.1", now - 1800);  // exactly one window old
  door::set_first_fail(e, "2.2.2.2", now - 1000);
  door::set_first_fail(e, "3.3.3.3", now - 99999);
  door::sweep(e);
  auto fails = door::fails(e);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails.begin()->first, "2.2.2.2");
  e.fail("1.1.1.1");  // a new window
  EXPECT_EQ(door::fails(e).at("1.1.1.1").fail_count, 1u);
}

TEST_F(Engine, SweepWithNothingDueRunsNothingAndWritesNothing) {
  thornwall& e = start();
  e.fail("1.1.1.1");
  door::sweep(e);
  EXPECT_THAT(sudo.commands(), IsEmpty());
  // The missing file shows that the list is not saved when no ban was lifted; the failure just
  // recorded lives in memory alone.
  EXPECT_FALSE(file_exists(db));
  EXPECT_EQ(door::fails(e).size(), 1u);
}

}  // namespace
