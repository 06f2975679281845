/*
 * Runs a real server on a socket in a temporary directory and talks to it as a client would, with
 * FakeBackend in the daemon's place. A test usually sets the fake's answers, calls start(), sends
 * raw lines, and then checks both ends: the reply that came back and the calls that reached the
 * fake. Behind most refusals stands a second check that the server still answers a status request.
 * Log lines arrive through a callback into LogLines, and tests wait for them there. Cases that
 * need another user's identity run only as root.
 */
#include "control/server.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/protocol.hpp"
#include "daemon/control/control_support.hpp"
#include "support/fake_sudo.hpp"

namespace {

using quorvan::control::ban_row;
using quorvan::control::limits;
using quorvan::control::reply;
using quorvan::control::change_result;
using quorvan::control::done;
using quorvan::control::refused;
using quorvan::control::server;
using quorvan::control::status_info;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using thornwall_tests::closed_by_peer;
using thornwall_tests::connect_to;
using thornwall_tests::round_trip;
using thornwall_tests::FakeBackend;
using thornwall_tests::LogLines;
using thornwall_tests::read_line;
using thornwall_tests::send_all;
using thornwall_tests::TempDir;

// Ends in its own line feed, so it can be sent as it stands; tests also use it to probe whether
// the server still serves.
const std::string status_line = "{\"command\":\"status\"}\n";

// A reply that cannot be read fails the test but still yields a refusal, so callers can go on to
// look at ok and error. A read that timed out, for example, shows up as "<unparsed: <timeout>>".
reply parsed(const std::string& line) {
  auto r = quorvan::control::reply_from(line);
  EXPECT_TRUE(r) << line << ": " << r.cause();
  return r ? *r : quorvan::control::refusal("<unparsed: " + line + ">");
}

// Fixture whose member order matters: members are destroyed from last to first, so srv goes before
// the log and daemon it uses and before the directory that holds its socket.
class Control : public testing::Test {
 protected:
  // Starts the server at path; fails the test when it does not start.
  void start(limits bounds = {}, const std::string& group = "") {
    auto started =
        server::start(path, group, daemon, [this](const std::string& l) { log.add(l); }, bounds);
    // A failed ASSERT returns from this helper only; the test body runs on with srv unset.
    ASSERT_TRUE(started) << started.cause();
    srv = std::move(*started);
  }
  // What starting another server at path says.
  std::string refusal_to_start(const std::string& group = "") {
    auto other = server::start(path, group, daemon, nullptr);
    EXPECT_FALSE(other);
    return other.cause();
  }

  TempDir dir;
  // Built from dir, which therefore has to be declared above it.
  const std::string path = dir.file("control.sock");
  FakeBackend daemon;
  LogLines log;
  std::unique_ptr<server> srv;
};

// --- commands --------------------------------------------------------------------------------

TEST_F(Control, StatusAndListCarryWhatTheDaemonHolds) {
  status_info s;
  s.sources = {{"file /var/log/auth.log", 120, ""}, {"journal ssh.service", 7, "journal gone"}};
  s.lines = 127;
  s.failures_tracked = 3;
  s.bans = 2;
  s.dry_run = true;
  s.started = 1714564803;
  s.version = "0.1.0";
  daemon.answer_status(s);
  // The fourth value is would_be, false in one row and true in the other, so a dropped flag or
  // swapped rows would show.
  daemon.answer_list({{"203.0.113.7", 1714564803, 1714568403, false},
                      {"2001:db8::1", 1714564900, 1714568500, true}});
  start();

  reply st = parsed(round_trip(path, status_line));
  ASSERT_TRUE(st.ok) << st.error;
  ASSERT_TRUE(st.status.has_value());
  EXPECT_EQ(st.status->lines, 127u);
  EXPECT_EQ(st.status->failures_tracked, 3u);
  EXPECT_EQ(st.status->bans, 2u);
  EXPECT_TRUE(st.status->dry_run);
  EXPECT_EQ(st.status->started, 1714564803);
  EXPECT_EQ(st.status->version, "0.1.0");
  ASSERT_EQ(st.status->sources.size(), 2u);
  EXPECT_EQ(st.status->sources[1].name, "journal ssh.service");
  EXPECT_EQ(st.status->sources[1].lines, 7u);
  EXPECT_EQ(st.status->sources[1].problem, "journal gone");

  reply ls = parsed(round_trip(path, "{\"command\":\"list\"}\n"));
  ASSERT_TRUE(ls.ok) << ls.error;
  ASSERT_TRUE(ls.bans.has_value());
  ASSERT_EQ(ls.bans->size(), 2u);
  EXPECT_EQ((*ls.bans)[0].address, "203.0.113.7");
  EXPECT_EQ((*ls.bans)[0].lifts_at, 1714568403);
  EXPECT_FALSE((*ls.bans)[0].would_be);
  EXPECT_EQ((*ls.bans)[1].banned_at, 1714564900);
  EXPECT_TRUE((*ls.bans)[1].would_be);
  // One backend call for each request, in the order asked; an extra lookup by the server would
  // fail here.
  EXPECT_THAT(daemon.calls(), ElementsAre("status", "list"));
}

TEST_F(Control, ChangesReachTheDaemonWithTheCanonicalAddressAndItsAnswerComesBack) {
  struct {
    std::string line;
    change_result answer;
    std::string call;   // what the daemon is asked
    std::string reply;  // the reply line exactly
  } cases[] = {
      {R"({"command":"ban","address":"2001:DB8:0::1"})", done(), "ban 2001:db8::1",
       R"({"address":"2001:db8::1","ok":true})"},
      {R"({"command":"unban","address":"::ffff:192.0.2.7"})", done(), "unban 192.0.2.7",
       R"({"address":"192.0.2.7","ok":true})"},
      {R"({"command":"forget","address":"198.51.100.4","extra":1})", done(),
       "forget 198.51.100.4", R"({"address":"198.51.100.4","ok":true})"},
      {R"({"command":"unban","address":"203.0.113.9"})", refused("not banned"),
       "unban 203.0.113.9", R"({"error":"not banned","ok":false})"},
      {R"({"command":"ban","address":"127.0.0.1"})", refused("whitelisted"), "ban 127.0.0.1",
       R"({"error":"whitelisted","ok":false})"},
      {R"({"command":"ban","address":"203.0.113.8"})", refused(""), "ban 203.0.113.8",
       R"({"error":"failed","ok":false})"},
      // A ban list of an older version may hold an address of no host: it can be taken out.
      {R"({"command":"unban","address":"0.0.0.0"})", done(), "unban 0.0.0.0",
       R"({"address":"0.0.0.0","ok":true})"},
      {R"({"command":"forget","address":"ff02::1"})", done(), "forget ff02::1",
       R"({"address":"ff02::1","ok":true})"},
  };
  start();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // The fake holds a single answer for all changes, so it is replaced before each request.
    daemon.answer(c.answer);
    EXPECT_EQ(round_trip(path, c.line + "\n"), c.reply) << c.line;
    auto calls = daemon.calls();
    // Exactly one new call for each request. The assertion also keeps back() from running on an
    // empty list.
    ASSERT_EQ(calls.size(), seen + 1) << c.line;
    EXPECT_EQ(calls.back(), c.call) << c.line;
    seen = calls.size();
    // Waiting, not just looking, means the test does not depend on whether the reply or the log
    // line comes first.
    EXPECT_TRUE(log.wait_for(c.call + " asked by uid " + std::to_string(::geteuid()))) << c.line;
  }
}

// All rows share one connection, with a good request after each bad one. A refusal that sent two
// lines, or none, would put the following replies out of step and fail the test.
TEST_F(Control, BadRequestsAreRefusedWithoutReachingTheDaemonAndTheConnectionGoesOn) {
  struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"not json", "malformed request: not JSON"},
      {"", "malformed request: not JSON"},
      {"[\"status\"]", "malformed request: not a JSON object"},
      {R"({"command":7})", "malformed request: no command"},
      {R"({"verb":"status"})", "malformed request: no command"},
      {R"({"command":"reboot"})", "unknown command"},
      {R"({"command":"ban"})", "missing address"},
      {R"({"command":"ban","address":["1.2.3.4"]})", "missing address"},
      {R"({"command":"ban","address":"1.2.3"})", "not an address"},
      {R"({"command":"unban","address":"10.0.0.0/8"})", "10.0.0.0/8 is too wide: a prefix is at most /16"},
      {R"({"command":"ban","address":"::/0"})", "::/0 is too wide: a prefix is at most /32"},
      {R"({"command":"ban","address":"192.0.2.0/x"})", "not an address or prefix"},
      {R"({"command":"forget","address":"192.0.2.0/24"})", "not an address"},
      {R"({"command":"ban","address":" 1.2.3.4"})", "not an address"},
      {R"({"command":"ban","address":"fe80::1%eth0"})", "not an address"},
      {"{\"command\":\"ban\",\"address\":\"1.2.3.4\\u0000\"}", "not an address"},
      {"{\"command\":\"ban\",\"address\":\"\xff\xfe\"}", "malformed request: not JSON"},
      // Addresses of no one host: a ban of them is refused, saying why.
      {R"({"command":"ban","address":"0.0.0.0"})", "not a host address (unspecified)"},
      {R"({"command":"ban","address":"0::0"})", "not a host address (unspecified)"},
      {R"({"command":"ban","address":"::ffff:224.0.0.1"})", "not a host address (multicast)"},
      {R"({"command":"ban","address":"FF02::1"})", "not a host address (multicast)"},
      {R"({"command":"ban","address":"255.255.255.255"})", "not a host address (broadcast)"},
      {R"({"command":"ban","address":"239.1.0.0/16"})", "not a prefix of hosts (multicast)"},
      {R"({"command":"ban","address":"ff05::/32"})", "not a prefix of hosts (multicast)"},
  };
  start();
  int fd = connect_to(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (const auto& c : cases) {
    // The row with an empty line thus sends a bare line feed, which is a request too and gets its
    // refusal.
    ASSERT_TRUE(send_all(fd, c.line + "\n")) << c.line;
    reply r = parsed(read_line(fd));
    EXPECT_FALSE(r.ok) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
    // The framing is intact, so the same connection still serves.
    ASSERT_TRUE(send_all(fd, status_line));
    EXPECT_TRUE(parsed(read_line(fd)).ok) << "after " << c.line;
  }
  ::close(fd);
  // Only the probes between the rows may have reached the daemon.
  for (const auto& call : daemon.calls()) EXPECT_EQ(call, "status");
}

// --- hostile and broken clients --------------------------------------------------------------

TEST_F(Control, OversizedAndCutOffRequestsAreRefusedAndClosed) {
  // Past the limit by 100 bytes whatever max_request_bytes is, so the rows keep their meaning if
  // the limit changes.
  const std::string huge(quorvan::control::max_request_bytes + 100, 'x');
  // The first row has no line feed, so the refusal must come from the length alone, without
  // waiting for the line to end. The JSON row is well formed and fails only by its size.
  struct {
    const char* name;
    std::string bytes;
    bool shut_write;  // the client says it has sent all
    std::string error;
  } cases[] = {
      {"long line without end", huge, false, "request too long"},
      {"long line with end", huge + "\n", false, "request too long"},
      {"long JSON", "{\"command\":\"ban\",\"address\":\"" + huge + "\"}\n", false,
       "request too long"},
      {"cut off", "{\"command\":\"sta", true, "request cut off"},
  };
  start();
  for (const auto& c : cases) {
    int fd = connect_to(path);
    ASSERT_GE(fd, 0) << c.name;
    send_all(fd, c.bytes);  // may meet a closed socket: the refusal is read all the same
    // Closes just the sending half: the server sees the stream end in mid-line, and the client can
    // still read the refusal.
    if (c.shut_write) ::shutdown(fd, SHUT_WR);
    reply r = parsed(read_line(fd));
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    // Unlike a malformed line, these leave no known start for a next request, so the connection
    // has to end after the one reply.
    EXPECT_TRUE(closed_by_peer(fd)) << c.name;
    ::close(fd);
  }
  // Checked before the final probe, which itself adds a "status" call.
  EXPECT_THAT(daemon.calls(), IsEmpty());
  EXPECT_TRUE(parsed(round_trip(path, status_line)).ok);
}

TEST_F(Control, AClientThatStallsMidLineHoldsUpNobody) {
  // The deadline of 60 s is far longer than the test, so the stalled client cannot be dropped
  // while the others are served.
  start({std::chrono::seconds(60), 64});
  int stalled = connect_to(path);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(send_all(stalled, "{\"command\":\"li"));

  EXPECT_TRUE(parsed(round_trip(path, status_line)).ok);
  EXPECT_TRUE(parsed(round_trip(path, status_line)).ok);
  // A poll with no wait returns 0 only if there is neither data to read nor a hangup, which poll()
  // reports even when not asked for.
  pollfd p{stalled, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the stalled client was answered or closed";

  // It is still served once its line is whole.
  ASSERT_TRUE(send_all(stalled, "st\"}\n"));
  // The two pieces "li" and "st" must be joined into "list"; the ban list in the reply shows that
  // they were.
  reply r = parsed(read_line(stalled));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.bans.has_value());
  ::close(stalled);
}

TEST_F(Control, AClientThatNeverFinishesIsDroppedAtItsDeadline) {
  // 200 ms is well below the 10 s that read_line() waits, so the server's deadline runs out first
  // and its reply can be read.
  start({std::chrono::milliseconds(200), 64});
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"half a line", "{\"command\":\"st"}, {"nothing at all", ""}};
  // The second row sends nothing, so a deadline that began only with the first byte would leave
  // that client connected.
  for (const auto& c : cases) {
    int fd = connect_to(path);
    ASSERT_GE(fd, 0) << c.name;
    send_all(fd, c.bytes);
    reply r = parsed(read_line(fd));
    EXPECT_EQ(r.error, "timed out") << c.name;
    EXPECT_TRUE(closed_by_peer(fd)) << c.name;
    ::close(fd);
  }
  EXPECT_TRUE(log.wait_for("dropped uid " + std::to_string(::geteuid())));
  EXPECT_TRUE(parsed(round_trip(path, status_line)).ok);
}

TEST_F(Control, ClientsBeyondTheCapAreTurnedAway) {
  // Room for two clients, and a deadline too long to free a place by itself during the test.
  start({std::chrono::seconds(60), 2});
  int held[2];
  for (int& fd : held) {
    // connect() can return while the connection is still queued in the kernel, so a descriptor
    // alone does not show that the server counts this client.
    fd = connect_to(path);
    ASSERT_GE(fd, 0);
    // An answer proves the server holds this connection before the next one comes.
    ASSERT_TRUE(send_all(fd, status_line));
    ASSERT_TRUE(parsed(read_line(fd)).ok);
  }
  // The client over the cap gets a readable refusal and not just a closed connection.
  EXPECT_EQ(parsed(round_trip(path, status_line)).error, "too many clients");
  ::close(held[0]);
  // Once one leaves there is room again; the server notices the close in its own time.
  bool served = false;
  // Up to 1000 tries with 10 ms between them give the server about 10 s to free the place.
  for (int i = 0; i < 1000 && !served; ++i) {
    served = parsed(round_trip(path, status_line)).ok;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
  ::close(held[1]);
}

// 32 threads with 50 changes each make 1600 changes, plus a status request at every tenth step,
// which is 5 for each thread. The 1 ms delay makes the calls likely to overlap.
TEST_F(Control, ManyClientsAtOnceWhileTheDaemonIsSlowEachGetTheirOwnAnswer) {
  daemon.take(std::chrono::milliseconds(1));
  start();
  constexpr int threads = 32, each = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // stays valid because every thread is joined before the test ends.
    clients.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        static const char* verbs[] = {"ban", "unban", "forget"};
        // The writer and its count are in the address, so a reply meant for another client, or
        // for an earlier request, shows.
        const std::string address = "10." + std::to_string(t) + "." + std::to_string(i) + ".1";
        const std::string verb = verbs[i % 3];
        std::string line = round_trip(path, "{\"command\":\"" + verb + "\",\"address\":\"" +
                                              address + "\"}\n");
        if (line != "{\"address\":\"" + address + "\",\"ok\":true}") ++wrong;
        if (i % 10 == 0 && !parsed(round_trip(path, status_line)).ok) ++wrong;
      }
    });
  }
  // Both the count of wrong replies and the recorded calls are complete only after the joins.
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  // A multiset leaves out the order, which varies between threads, but still counts copies, so a
  // change made twice or lost is noticed.
  std::multiset<std::string> changes;
  for (const auto& call : daemon.calls()) {
    if (call != "status") changes.insert(call);
  }
  std::multiset<std::string> asked;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < each; ++i) {
      static const char* verbs[] = {"ban", "unban", "forget"};
      asked.insert(std::string(verbs[i % 3]) + " 10." + std::to_string(t) + "." +
                   std::to_string(i) + ".1");
    }
  }
  EXPECT_TRUE(changes == asked) << changes.size() << " calls for " << asked.size() << " asked";
}

// --- who may ask -----------------------------------------------------------------------------

// A child that takes the given identity, asks for the status and exits 0 when answered, 1 when
// refused "permission denied", 2 when it cannot connect, 3 otherwise.
int ask_as(const std::string& path, gid_t gid, std::vector<gid_t> groups) {
  const std::string denied = "{\"error\":\"permission denied\",\"ok\":false}";
  pid_t child = ::fork();
  // The child has only the thread that called fork(); the server goes on running in the parent,
  // and the child reaches it through the socket like any other process.
  if (child == 0) {
    // The order matters: setuid() gives up the root rights that setgroups() and setgid() need, so
    // it comes last. Exit code 4 means the identity could not be taken.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(4);
    }
    int fd = connect_to(path);
    if (fd < 0) ::_exit(2);
    send_all(fd, status_line);
    std::string line = read_line(fd);
    ::_exit(line.rfind("{\"ok\":true", 0) == 0 ? 0 : line == denied ? 1 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 5 stands for a child that did not exit by itself, for example one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

// Tests two barriers one after the other: first the mode of the socket file, then, with that
// opened up, the server's own look at who is asking.
TEST_F(Control, OnlyRootTheDaemonsUserAndTheControlGroupMayAsk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another uid";
  const group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "no group 'users' to stand for the control group";
  const gid_t control = users->gr_gid;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // others may reach the socket's directory
  start({}, "users");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, control);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The socket's mode keeps an outsider from connecting at all.
  EXPECT_EQ(ask_as(path, 65534, {}), 2);

  // With the mode opened up, the daemon's own check is what stands.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Covers membership by primary and by supplementary group, as the two reach the server by
  // different routes. The last row has supplementary groups, one of them the id right next to the
  // control group, but not the group itself.
  struct {
    const char* name;
    gid_t gid;
    std::vector<gid_t> groups;
    // Exit code of ask_as(). A 2 would now be wrong in any row, since the opened mode lets
    // everyone connect.
    int expected;
  } cases[] = {
      {"outsider", 65534, {}, 1},
      {"control group as supplementary group", 65534, {control}, 0},
      {"control group as primary group", control, {}, 0},
      {"other supplementary groups only", 65534, {65534, control + 1}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ask_as(path, c.gid, c.groups), c.expected) << c.name;
  // The text stops before the process id, because ask_as() does not pass on the id of its child.
  EXPECT_TRUE(log.wait_for("refused uid 65534 (pid "));
  for (const auto& call : daemon.calls()) EXPECT_EQ(call, "status");
  EXPECT_EQ(daemon.calls().size(), 2u);  // the two members of the group
}

// --- the socket file -------------------------------------------------------------------------

TEST_F(Control, AStaleSocketIsReplacedAndTheSocketLeavesWithTheServer) {
  thornwall_tests::make_stale_socket(path);
  // Shows that the file is there with no listener behind it, which is the state the next start has
  // to recover from.
  ASSERT_EQ(connect_to(path), -1);
  start();
  EXPECT_TRUE(parsed(round_trip(path, status_line)).ok);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Without a group name the socket belongs to the process's own effective group.
  EXPECT_EQ(st.st_gid, ::getegid());
  // Destroying the server must already have removed the file when reset() returns, as the next
  // line looks at once.
  srv.reset();
  EXPECT_FALSE(thornwall_tests::file_exists(path));
  // And a daemon started again afterwards takes the place.
  start();
  EXPECT_TRUE(parsed(round_trip(path, status_line)).ok);
}

TEST_F(Control, ALiveSocketIsNeverTaken) {
  start();
  // Both servers are in this one process, so the refusal cannot rest on their process ids being
  // different.
  EXPECT_EQ(refusal_to_start(), "another thornwalld is running on " + path);
  // The refused start must not have removed or replaced the file that the first server listens on.
  EXPECT_TRUE(parsed(round_trip(path, status_line)).ok) << "the first daemon lost its socket";
  // Takes the socket file away as well; bind() below would fail on a path that still exists.
  srv.reset();

  // A listener that holds no lock of ours is just as alive.
  int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing here calls accept(), but after listen() the kernel completes connections by itself, so
  // the socket looks alive to anyone who tries it.
  ASSERT_EQ(::listen(other, 4), 0);
  EXPECT_EQ(refusal_to_start(), "another thornwalld is running on " + path);
  // The refused start has to leave the other listener's file in place.
  EXPECT_TRUE(thornwall_tests::file_exists(path));
  ::close(other);
}

TEST_F(Control, MakesAMissingDirectoryOnlyItsUserMayWrite) {
  const std::string nested = dir.file("run") + "/control.sock";
  auto s = server::start(nested, "", daemon, nullptr);
  ASSERT_TRUE(s) << s.cause();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("run").c_str(), &st), 0);
  // The mode is 0755: others may pass through to reach the socket, while only the owner can add,
  // remove or replace files there.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(parsed(round_trip(nested, status_line)).ok);
}

TEST_F(Control, RefusesAPlaceThatOthersControl) {
  const std::string inner = dir.file("inner");
  const std::string sock = inner + "/control.sock";
  // mkdir() applies the umask, which could turn 0777 into 0755, so chmod() sets the mode the row
  // really asks for.
  auto directory = [&](mode_t mode) {
    ::mkdir(inner.c_str(), mode);
    ::chmod(inner.c_str(), mode);
  };
  struct {
    const char* name;
    std::function<void()> make;
    std::string error;
    bool needs_root;
  } cases[] = {
      {"directory writable by all", [&] { directory(0777); },
       inner + " is writable by others than its owner", false},
      {"directory writable by its group", [&] { directory(0770); },
       inner + " is writable by others than its owner", false},
      {"directory of another user",
       [&] {
         directory(0755);
         // Only root may give a directory to another user, hence needs_root for this row.
         EXPECT_EQ(::chown(inner.c_str(), 65534, 65534), 0);
       },
       inner + " is owned by uid 65534", true},
      {"symbolic link to a good directory",
       [&] {
         ::mkdir(dir.file("good").c_str(), 0755);
         // The target has an acceptable mode and owner, so only the link itself can be the reason
         // for the refusal.
         EXPECT_EQ(::symlink(dir.file("good").c_str(), inner.c_str()), 0);
       },
       inner + " is not a directory", false},
      {"a file where the socket goes",
       [&] {
         directory(0755);
         thornwall_tests::write_file(sock, "x");
       },
       sock + " exists and is not a socket", false},
  };
  // Each round first clears what the one before left: the socket path, then inner as a link or as
  // a directory. Calls that do not fit what is there fail without harm, and the file must go first
  // because rmdir() takes only an empty directory.
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    ::unlink(sock.c_str());
    ::unlink(inner.c_str());
    ::rmdir(inner.c_str());
    c.make();
    auto s = server::start(sock, "", daemon, nullptr);
    EXPECT_FALSE(s) << c.name;
    EXPECT_THAT(s.cause(), HasSubstr(c.error)) << c.name;
  }
  // The directory here is the fixture's own, which other tests start in, so the unknown group is
  // all that can stop this start.
  const auto s = server::start(path, "no-such-group-here", daemon, nullptr);
  EXPECT_FALSE(s);
  EXPECT_EQ(s.cause(), "unknown group no-such-group-here");
}

}  // namespace
