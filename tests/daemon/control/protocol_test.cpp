/*
 * Checks the wire text of requests and replies with no socket involved: values go through
 * to_line() and come back through request_from() or reply_from(). Requests are compared with
 * literal text, so key order, escapes and the final line feed are fixed here. Replies are compared
 * by encoding them a second time. Input of the wrong shape has to give an empty result, and for
 * replies a cause as well.
 */
#include "control/protocol.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace quorvan::control;

// The address a"b\nc shows why escaping matters: its line feed must leave as the two characters
// \n, or the request would be split into two lines.
TEST(Protocol, RequestsAreOneLineThatReadsBackAsSent) {
  struct {
    request r;
    std::string line;
  } cases[] = {
      {{command::status, ""}, "{\"command\":\"status\"}\n"},
      {{command::list, "ignored"}, "{\"command\":\"list\"}\n"},
      {{command::ban, "2001:db8::1"}, "{\"address\":\"2001:db8::1\",\"command\":\"ban\"}\n"},
      {{command::unban, "a\"b\nc"}, "{\"address\":\"a\\\"b\\nc\",\"command\":\"unban\"}\n"},
      {{command::forget, "1.2.3.4"}, "{\"address\":\"1.2.3.4\",\"command\":\"forget\"}\n"},
      {{command::unban, "192.0.2.1", true},
       "{\"address\":\"192.0.2.1\",\"command\":\"unban\",\"everywhere\":true}\n"},
      {{command::release, "", false, "web3"}, "{\"command\":\"release\",\"host\":\"web3\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_line(c.r), c.line) << c.line;
    auto back = request_from(c.line);
    ASSERT_TRUE(back) << c.line << ": " << back.cause();
    EXPECT_EQ(back->what, c.r.what) << c.line;
    // The list row is given "ignored" as its address, but its line carries none, so the empty
    // string is expected back.
    EXPECT_EQ(back->address, takes_address(c.r.what) ? c.r.address : "") << c.line;
    EXPECT_EQ(back->everywhere, c.r.everywhere) << c.line;
    EXPECT_EQ(back->host, c.r.host) << c.line;
  }
  // everywhere belongs to unban alone; release names its host.
  for (const char* line : {"{\"command\":\"ban\",\"address\":\"1.2.3.4\",\"everywhere\":true}",
                           "{\"command\":\"release\"}", "{\"command\":\"release\",\"host\":7}"}) {
    EXPECT_FALSE(request_from(line)) << line;
  }
}

TEST(Protocol, RepliesReadBackWhole) {
  reply r;
  // The values are positional and follow the field order of status_info and its nested types, so a
  // field inserted midway shifts those after it.
  r.status = status_info{{{"file /var/log/auth.log", 5, ""}, {"journal ssh.service", 0, "gone"}},
                         5, 2, 1, true, 1714564803, "0.1.0", "nftables", 3, 7, 12.5};
  r.status->share = true;
  r.status->share_connected_since = 1714564900;
  r.status->share_master = "10.0.0.5:6379";
  r.status->share_applied = 4;
  r.status->share_behind_ms = 12;
  r.status->share_held_origins = {"web9"};
  r.status->firewall_retrying = 2;
  r.status->firewall_restored_at = 1714565000;
  r.status->firewall_restored = "table inet thornwall was gone; put back the table, its sets, chain and rules and 3 bans";
  r.status->firewall_problem = "a problem";
  r.status->whitelist = {{"name", "office.example.org", {"192.0.2.8"}, 0, 0, 1714565300, ""},
                         {"file", "/etc/thornwall/allow.list", {}, 20, 1, 0, "does not exist"}};
  r.status->blocklists = {{"drop", "https://lists.example/drop.txt", 1234, 1714565100, "ETag \"x\"", ""},
                          {"ours", "/etc/thornwall/block.txt", 0, 0, "", "cannot open /etc/thornwall/block.txt"}};
  // The first row leaves out its trailing fields, which take their defaults, while the second
  // fills them in; both forms must survive the trip.
  r.bans = std::vector<ban_row>{{"203.0.113.7", 100, 3700, false, true, 2},
                                {"2001:db8:1:2::/64", 200, 3800, true, false, 1, "web2", false}};
  const std::string line = to_line(r);
  // The first line feed found must also be the last character, since a reader takes one line as
  // one reply.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  auto back = reply_from(line);
  ASSERT_TRUE(back) << back.cause();
  EXPECT_TRUE(back->ok);
  ASSERT_TRUE(back->status && back->bans);
  // Encoding the parsed reply again compares every field that to_line() writes: one lost or
  // altered in reading changes the text. The checks below then name a few values directly.
  EXPECT_EQ(to_line(*back), line);
  ASSERT_EQ(back->status->blocklists.size(), 2u);
  EXPECT_EQ(back->status->blocklists[0].entries, 1234u);
  EXPECT_EQ(back->status->blocklists[0].refreshed, 1714565100);
  EXPECT_EQ(back->status->blocklists[1].error, "cannot open /etc/thornwall/block.txt");

  auto refused = reply_from(to_line(refusal("not banned")));
  ASSERT_TRUE(refused) << refused.cause();
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "not banned");
}

// Each row fails at a different depth: no JSON, no "ok", no object, "ok" as text, "bans" as an
// object, then a wrong type inside a ban and inside the status.
TEST(Protocol, RepliesOfAnotherShapeAreNotTaken) {
  const char* cases[] = {
      "", "{}", "[true]", "{\"ok\":\"yes\"}", "{\"ok\":true,\"bans\":{}}",
      "{\"ok\":true,\"bans\":[{\"address\":7}]}", "{\"ok\":true,\"status\":{\"lines\":\"many\"}}",
  };
  for (const char* line : cases) {
    const auto read = reply_from(line);
    EXPECT_FALSE(read) << line;
    EXPECT_FALSE(read.cause().empty()) << line;
  }
}

}  // namespace
