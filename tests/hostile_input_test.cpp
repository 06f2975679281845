// Address text from an attacker, through every door the host has and through a tampered ban list
// file. None of it may reach a shell, none may be recorded as a ban, nothing may crash.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_sudo.hpp"
#include "support/test_access.hpp"

namespace {

using quorvan::thornwall;
using quorvan::thornwall_test_access;
using thornwall_tests::FakeSudo;
using thornwall_tests::file_exists;
using thornwall_tests::read_file;
using thornwall_tests::TempDir;
using thornwall_tests::write_file;

// Printable form of a case: control bytes escaped, long texts cut.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 60)) {
    if (c < 0x20 || c >= 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > 60) out += "... (" + std::to_string(text.size()) + " bytes)";
  return "\"" + out + "\"";
}

// Texts that a shell would act on or that would break a command line or a line of the file. C is
// the path of a file that must never come to exist.
std::vector<std::string> hostile_texts(const std::string& c) {
  using namespace std::string_literals;
  return {
      ";",
      "1.2.3.4;touch " + c,
      "1.2.3.4 && touch " + c,
      "1.2.3.4||touch " + c,
      "1.2.3.4|touch " + c,
      "1.2.3.4&touch " + c,
      "$(touch " + c + ")",
      "`touch " + c + "`",
      "1.2.3.4>" + c,
      "1.2.3.4>>" + c,
      "1.2.3.4<" + c,
      "${IFS}",
      "'1.2.3.4'",
      "\"1.2.3.4\"",
      "1.2.3.4'; touch " + c + "; '",
      "1.2.3.4\\",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4 to any",
      "1.2.3.4\ttouch",
      "1.2.3.4\ntouch " + c,
      "1.2.3.4\n",
      "1.2.3.4\r",
      "1.2.3.4\0;touch "s + c,
      "1.2.3.4\0"s,
      "\0"s,
      "-1.2.3.4",
      "--help",
      "-",
      "1.2.3.4-5",  // a "-" would split the line of the ban list in the wrong place
      "",
      "1.2.3.*",
      "1.2.3.?",
      "~",
      "1.2.3.4#",
      "1.2.3.4!",
      "fe80::1%eth0",
      "\xef\xbc\x91.2.3.4",  // a full-width digit one
      "\xff\xfe" "1.2.3.4",
      std::string(50, '1'),          // one character beyond the longest address text
      std::string(1 << 20, '1'),     // a megabyte of address characters
      std::string(1 << 20, ';'),     // a megabyte of metacharacters
      "1.2.3.4;" + std::string(1 << 20, 'a'),
  };
}

TEST(HostileInput, NeverReachesAShellNorTheBanList) {
  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  const std::string canary = dir.file("canary");
  thornwall e(1, 30, 2, db);

  for (const auto& text : hostile_texts(canary)) {
    SCOPED_TRACE(shown(text));
    ::testing::internal::CaptureStdout();  // around the calls only, so that failures show
    const bool counted = e.fail(text);
    const bool counted_to_the_limit = e.fail(text);
    const bool record_left = thornwall_test_access::fails(e).count(text) > 0;
    const bool banned = e.ban(text);
    const bool inserted = thornwall_test_access::ufw_ban(e, text);
    const bool deleted = thornwall_test_access::ufw_unban(e, text);
    e.add_white_list(text);
    const bool listed = e.is_in_white_list(text);
    const bool counted_when_listed = e.fail(text);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(counted) << "a failure is counted whatever its text";
    EXPECT_TRUE(counted_to_the_limit);
    EXPECT_FALSE(record_left) << "the record goes with the refused ban";
    EXPECT_FALSE(banned);
    EXPECT_FALSE(inserted);
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(listed) << "the whitelist takes any text, to compare with";
    EXPECT_FALSE(counted_when_listed);
    EXPECT_EQ(out, "") << "refusals print nothing";
    EXPECT_EQ(sudo.commands(), std::vector<std::string>{}) << "a command ran";
    EXPECT_TRUE(thornwall_test_access::bans(e).empty()) << "recorded as a ban";
    EXPECT_FALSE(file_exists(db)) << "the ban list was written";
    EXPECT_FALSE(file_exists(canary)) << "a shell ran the text";
  }

  // The same doors do let address text through, so the silence above is the check's doing.
  const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128";
  ASSERT_EQ(longest.size(), 49u);
  EXPECT_TRUE(e.ban(longest));
  EXPECT_EQ(sudo.commands(), std::vector<std::string>{"ufw insert 1 deny from " + longest + " to any"});
}

// A ban list file that someone else wrote: lines with hostile addresses are read like any other
// (the file is trusted to hold what the engine wrote), but when their time is up they are dropped
// without a command; only the real address is deleted from the firewall.
TEST(HostileInput, ATamperedBanListNeverReachesAShell) {
  using namespace std::string_literals;
  FakeSudo sudo;
  TempDir dir;
  const std::string db = dir.file("thornwall.db");
  const std::string canary = dir.file("canary");
  // The file's first "-" ends the address, so the lines name the canary through the environment.
  ::setenv("THORNWALL_TEST_CANARY", canary.c_str(), 1);
  const std::string content = "1.2.3.4;touch $THORNWALL_TEST_CANARY-100\n"
                              "$(touch $THORNWALL_TEST_CANARY)-100\n"
                              "`touch $THORNWALL_TEST_CANARY`-100\n"
                              " 1.2.3.4-100\n"
                              "-100\n"
                              "1.2.3.4\0;touch $THORNWALL_TEST_CANARY-100\n"s +
                              "192.0.2.9-100\n"
                              "1.2.3.4\r-100\n" +
                              std::string(1 << 20, '1') + "-100\n" +
                              "1.2.3.4|touch $THORNWALL_TEST_CANARY-100";
  write_file(db, content);

  ::testing::internal::CaptureStdout();
  std::size_t loaded, left;
  {
    thornwall e(1, 30, 2, db);
    loaded = thornwall_test_access::bans(e).size();
    thornwall_test_access::sweep(e);  // every line is long due
    left = thornwall_test_access::bans(e).size();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::unsetenv("THORNWALL_TEST_CANARY");
  EXPECT_EQ(loaded, 10u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(sudo.commands(), std::vector<std::string>{"ufw delete deny from 192.0.2.9 to any"});
  EXPECT_FALSE(file_exists(canary)) << "a shell ran a line of the file";
  EXPECT_EQ(read_file(db), "");
}

}  // namespace
