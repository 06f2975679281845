/*
 * Runs the metrics server for real, on loopback, on a Unix socket and as a writer of a textfile.
 * Each test fills a registry, starts a server from options and keeps the result, because
 * destroying it stops the server, removes its socket and writes the textfile a last time. Requests
 * go over plain sockets, so the answers are compared byte for byte with what render gives for the
 * same registry.
 */
#include "metrics/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "metrics/exposition.hpp"

namespace quorvan::metrics {
namespace {

// The whole answer to one request, over a socket connected to where.
std::string ask(const listen_at& where, const std::string& request) {
  // Large enough for either kind of address. Port 0 marks host as a socket path; anything else is
  // taken as IPv4.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (where.port == 0) {
    auto* un = reinterpret_cast<sockaddr_un*>(&address);
    un->sun_family = AF_UNIX;
    std::strcpy(un->sun_path, where.host.c_str());
    length = sizeof(sockaddr_un);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(where.port));
    ::inet_pton(AF_INET, where.host.c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (fd >= 0) ::close(fd);
    return "cannot connect: " + std::string(std::strerror(errno));
  }
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buffer[4096];
  // Reads until the other end closes, so it relies on the server ending the connection after its
  // answer. The requests below say HTTP/1.0 for that.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// A port on loopback that nothing listens on just now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  // The port stays zero, which makes the kernel choose a free one; getsockname then tells which.
  // The socket is closed before returning, so that the server can bind the port itself.
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  ::close(fd);
  return ntohs(in.sin_port);
}

// A folder of its own for one test, removed with all it holds. Declare it before any server that
// uses it, so that it is destroyed after the server.
struct scratch {
  std::string dir;
  scratch() {
    char name[] = "/tmp/thornwall-metrics.XXXXXX";
    dir = ::mkdtemp(name);
  }
  ~scratch() { std::system(("rm -rf " + dir).c_str()); }
};

// A file that cannot be opened reads as empty, which the wait for the first textfile depends on.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MetricsServer, GetMetricsAnswersTheRegistryAndNothingElseIsServed) {
  scratch tmp;
  figures::registry r;
  r.counter_of("thornwall_bans_total", "Bans made", {{"origin", "log"}}).add(2);
  const listen_at places[] = {{"127.0.0.1", free_port()}, {tmp.dir + "/metrics.sock", 0}};
  for (const listen_at& at : places) {
    options o;
    o.listen = at;
    auto served = server::start(o, r, [](const std::string&) {});
    ASSERT_TRUE(served) << at.text() << ": " << served.cause();
    EXPECT_EQ((*served)->where(), at.text());
    const std::string ok = ask(at, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << at.text() << ": " << ok;
    EXPECT_NE(ok.find(std::string("Content-Type: ") + content_type), std::string::npos) << ok;
    // The blank line ends the headers, so this finds the body from its first byte. Nothing changes
    // the counter in between, so a second render gives the same text.
    EXPECT_NE(ok.find("\r\n\r\n" + render(r)), std::string::npos) << ok;
    EXPECT_EQ(ask(at, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u) << at.text();
    // The path is right and only the method is wrong, hence 405 and not 404.
    EXPECT_EQ(ask(at, "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u)
        << at.text();
  }
  // The socket it made goes with it.
  struct stat st {};
  // The server was destroyed at the end of its turn in the loop, so by now the path must be gone.
  EXPECT_NE(::lstat((tmp.dir + "/metrics.sock").c_str(), &st), 0);
}

TEST(MetricsServer, AnAddressInUseOrAPathThatIsNoSocketFailsWithItsCause) {
  scratch tmp;
  figures::registry r;
  options o;
  // Port 0 makes this a socket path, but a folder already stands there. The start must fail and
  // say why.
  o.listen = listen_at{tmp.dir, 0};  // a folder, not a socket
  auto refused = server::start(o, r, [](const std::string&) {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.cause().find("is not a socket"), std::string::npos) << refused.cause();
  o.listen = listen_at{"127.0.0.1", free_port()};
  // Stays alive to the end of the test and so holds the port while the second server tries for it.
  auto first = server::start(o, r, [](const std::string&) {});
  ASSERT_TRUE(first) << first.cause();
  auto second = server::start(o, r, [](const std::string&) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.cause().find("cannot listen on " + o.listen->text()), std::string::npos)
      << second.cause();
}

TEST(MetricsServer, TheTextfileIsWrittenWholeAtStartAndAgainAsItStops) {
  scratch tmp;
  figures::registry r;
  figures::counter& bans = r.counter_of("thornwall_bans_total", "Bans made", {{"origin", "log"}});
  options o;
  o.textfile = tmp.dir + "/thornwall.prom";
  {
    auto served = server::start(o, r, [](const std::string&) {});
    ASSERT_TRUE(served) << served.cause();
    // With no listen option there is no address to tell; the server only writes the file.
    EXPECT_EQ((*served)->where(), "");
    // Bounded poll for the first write, which the writer's thread makes at once.
    for (int i = 0; i < 500 && read_file(o.textfile).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(o.textfile), render(r));
    // Added after the first write has been seen, so the 5 looked for below must come from a later
    // one. Leaving the block destroys the server, which writes before it is gone.
    bans.add(5);
  }
  // The last write holds what was counted until the stop, and no temporary file is left.
  EXPECT_NE(read_file(o.textfile).find("thornwall_bans_total{origin=\"log\"} 5\n"), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat((o.textfile + ".tmp").c_str(), &st), 0);
}

}  // namespace
}  // namespace quorvan::metrics
