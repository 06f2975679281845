// thornwall_loggen: writes a synthetic but realistic sshd log, for measuring how fast a whole log
// is scanned and for trying the scan on something larger than a test fixture. The same options
// and seed give the same bytes on every machine: all randomness comes from one 64-bit generator
// of our own (the standard library's distributions differ between implementations), and every
// time is computed in whole microseconds of UTC.
//
// The log is made of whole sessions as OpenSSH 9.2p1 on Debian 12 writes them at its default log
// level (with PAM, as Debian runs it, or without): an attacker's connection writes its
// "Invalid user", its failed tries, its closing line; a user's login writes "Accepted", the PAM
// session lines and, when the user leaves, the disconnect. Sessions overlap in time as they do
// on a real host, each with its own process id, and lines appear in time order.
//
// Attackers come in visits (a few connections in a row, some in parallel); every attacking
// address makes at least one failed password try, and the rest of the attack lines go to the
// addresses with a skew, so that a few hit hard and most try once or twice. Lines that are no
// attack come from a handful of the host's own users at documentation addresses (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32), which attackers never use.
//
// Single-threaded; holds the sessions' plan (about 20 bytes per session) and the lines of the
// sessions open at one moment.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace {

// splitmix64: small, fast, and the same on every platform.
class random_bits {
 public:
  explicit random_bits(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  // Uniform in [lo, hi]; the modulo bias is far below anything a log shows.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
  bool chance(double p) { return unit() < p; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next() % N];
  }

 private:
  std::uint64_t state_;
};

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  random_bits r(a ^ (b * 0xd1342543de82ef95ull));
  return r.next();
}

// A bijection of 32-bit words, so that distinct indices give distinct addresses.
std::uint32_t scramble32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

enum class line_form { syslog, precise, bare };

struct options {
  std::uint64_t lines = 1'000'000;
  std::uint64_t attackers = 50'000;
  double ipv6_share = 0.1;
  double benign_share = 0.2;
  std::uint64_t seed = 1;
  line_form form = line_form::syslog;
  std::int64_t start_us = 0;  // set in main: 2026-12-15T00:00:00Z unless --start says otherwise
  double span_seconds = 7 * 86400.0;
  std::string host = "gate";
  bool pam = true;
  bool one_line = false;  // independent one-line attempts among other programs' lines
  std::string output;     // empty: standard output
};

// ---------------------------------------------------------------------------------------------
// Addresses.

// Public-looking IPv4: every reserved, private and documentation range is skipped, so attackers
// never share an address with the host's own users.
bool public_v4(std::uint32_t x) {
  const unsigned a = x >> 24, b = (x >> 16) & 255, c = (x >> 8) & 255;
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && (b & 0xc0) == 64) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && (b & 0xf0) == 16) return false;
  if (a == 192 && (b == 168 || (b == 0 && (c == 0 || c == 2)))) return false;
  if (a == 198 && (b == 18 || b == 19 || (b == 51 && c == 100))) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

std::string v4_text(std::uint32_t x) {
  char text[INET_ADDRSTRLEN];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", x >> 24, (x >> 16) & 255, (x >> 8) & 255,
                x & 255);
  return text;
}

// sshd prints addresses as getnameinfo() does: IPv6 in its canonical, shortest form.
std::string v6_text(const std::uint8_t (&bytes)[16]) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

// The attackers' addresses, in a fixed order; exactly round(n * ipv6_share) are IPv6, spread
// evenly through the list.
std::vector<std::string> attacker_addresses(const options& o) {
  // Prefixes of networks that hosting providers and access networks announce.
  static constexpr std::uint16_t v6_prefixes[][2] = {
      {0x2a01, 0x04f8}, {0x2a03, 0xb0c0}, {0x2604, 0xa880}, {0x2001, 0x41d0}, {0x2a02, 0xc207},
      {0x2400, 0x6180}, {0x2602, 0xff16}, {0x2a0e, 0x97c0}, {0x2409, 0x8a28}, {0x2804, 0x14c}};
  std::vector<std::string> out;
  out.reserve(o.attackers);
  const auto offset = static_cast<std::uint32_t>(mix(o.seed, 1));
  std::uint32_t v4_index = 0;
  for (std::uint64_t i = 0; i < o.attackers; ++i) {
    const bool v6 = std::floor(static_cast<double>(i + 1) * o.ipv6_share) >
                    std::floor(static_cast<double>(i) * o.ipv6_share);
    if (v6) {
      const std::uint64_t h = mix(o.seed ^ 0x6666, i);
      const auto& p = v6_prefixes[h % std::size(v6_prefixes)];
      const std::uint32_t middle = scramble32(static_cast<std::uint32_t>(i) + offset);
      std::uint8_t b[16] = {};
      b[0] = p[0] >> 8, b[1] = p[0] & 255, b[2] = p[1] >> 8, b[3] = p[1] & 255;
      for (int k = 0; k < 4; ++k) b[4 + k] = static_cast<std::uint8_t>(middle >> (24 - 8 * k));
      if ((h >> 8) % 3 == 0) {
        b[15] = static_cast<std::uint8_t>(1 + (h >> 16) % 254);  // a server's ::1 .. ::fe
      } else {
        for (int k = 8; k < 16; ++k) b[k] = static_cast<std::uint8_t>(h >> (8 * (k - 8)) >> 3);
      }
      out.push_back(v6_text(b));
    } else {
      std::uint32_t x;
      do {
        x = scramble32(v4_index++ + offset);
      } while (!public_v4(x));
      out.push_back(v4_text(x));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sessions: one connection each, as sshd writes it.

enum class kind : std::uint8_t {
  // attacks
  invalid_password,   // Invalid user, [Failed none], per try: PAM, Failed password; closing
  known_password,     // per try: PAM, Failed password for U; closing
  max_tries_known,    // six tries, then maximum authentication attempts exceeded
  max_tries_invalid,  // the same for an invalid user
  invalid_probe,      // Invalid user, then the client leaves (a user name check)
  publickey_probe,    // offered keys only: Connection closed by authenticating user
  negotiate,          // Unable to negotiate
  banner,             // banner exchange: invalid format
  identification,     // kex_exchange_identification, then Connection closed/reset
  preauth_close,      // Connection closed by A port P [preauth]
  timeout,            // fatal: Timeout before authentication
  // no attack
  accepted_key,
  accepted_password,
  typo_then_accepted,  // one Failed password of a real user, then Accepted
  restart,             // sshd restarted: no address at all
};

struct weighted {
  kind k;
  unsigned weight;
};

constexpr weighted attack_mix[] = {
    {kind::invalid_password, 36}, {kind::known_password, 22}, {kind::max_tries_known, 3},
    {kind::max_tries_invalid, 2}, {kind::invalid_probe, 6},   {kind::publickey_probe, 5},
    {kind::negotiate, 8},         {kind::banner, 4},          {kind::identification, 7},
    {kind::preauth_close, 6},     {kind::timeout, 1}};

constexpr weighted benign_mix[] = {
    {kind::accepted_key, 70}, {kind::accepted_password, 27}, {kind::typo_then_accepted, 3}};

kind draw(random_bits& r, const weighted* mix, std::size_t n) {
  unsigned total = 0;
  for (std::size_t i = 0; i < n; ++i) total += mix[i].weight;
  auto x = static_cast<unsigned>(r.next() % total);
  for (std::size_t i = 0; i < n; ++i) {
    if (x < mix[i].weight) return mix[i].k;
    x -= mix[i].weight;
  }
  return mix[n - 1].k;
}

// One planned connection: who, what, and the seed that fixes the rest (user, port, tries, times).
struct session {
  std::uint32_t who;  // attacker index, or the host user's index for a session that is no attack
  kind what;
  std::uint64_t seed;
  std::int64_t start_us = 0;
};

bool is_attack(kind k) { return k < kind::accepted_key; }

constexpr const char* invalid_users[] = {
    "admin",   "test",   "user",          "oracle",    "postgres",  "ubuntu",  "guest",
    "ftpuser", "git",    "deploy1",       "pi",        "support",   "test1",   "www",
    "jenkins", "hadoop", "mysql",         "minecraft", "steam",     "ansible", "debian",
    "centos",  "es",     "elastic",       "dev",       "server",    "tomcat",  "nagios",
    "zabbix",  "admin1", "administrator", "user1",     "usuario",   "teste",   "vagrant",
    "docker",  "kafka",  "sol",           "solana",    "validator", "node",    "odoo",
    "ts3",     "web",    "www-data1",     "sftp",      "ftp",       "demo",    "",
    "0",       "1234",   "Admin",         "root1",     "operator1"};

constexpr const char* known_users[] = {"root", "root", "root",  "root", "root",
                                       "root", "root", "alice", "bob",  "backup"};

// The host's own users: who they are, where they log in from, and how.
struct host_user {
  const char* name;
  unsigned uid;
  const char* key;  // "ED25519 SHA256:..." as sshd prints the key it accepted
  const char* addresses[3];
};

constexpr host_user host_users[] = {
    {"alice",
     1000,
     "ED25519 SHA256:p3dMbq4ex1HvLc8yZ0S6t2u9WkQfR7nJoAiBgTsVw5E",
     {"198.51.100.23", "2001:db8:7:1::23", "198.51.100.24"}},
    {"bob",
     1001,
     "ECDSA SHA256:Xk2fL0q9mZp4Rj7sT1vW8yB3nC6dE5gH0aJiKuLoMNQ",
     {"203.0.113.40", "203.0.113.41", "2001:db8:40::5"}},
    {"backup",
     998,
     "RSA SHA256:Qw8eRt5yU2iO9pA6sD3fG0hJ7kL4zX1cV8bN5mQ2wEr",
     {"192.0.2.10", "192.0.2.10", "192.0.2.11"}},
    {"deploy",
     1002,
     "ED25519 SHA256:Hs7Jd2Kf9Lg4Mh1Nj6Pk3Ql8Rm5Sn0To7Up2Vq9Wr4Xs",
     {"192.0.2.80", "2001:db8:c1::80", "192.0.2.81"}},
};

constexpr const char* kex_offers[] = {
    "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1",
    "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1",
    ("diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1,"
     "diffie-hellman-group1-sha1,ext-info-c")};

constexpr const char* hostkey_offers[] = {"ssh-rsa,ssh-dss", "ssh-rsa", "ssh-dss"};

// A line of a session: when, from which of its processes, and the message.
struct line {
  std::int64_t offset_us;
  bool child;  // written by the session's user process, not its monitor
  std::string text;
};

class script {
 public:
  script(const options& o, const std::vector<std::string>& attackers, const session& s)
      : o_(o), r_(s.seed), s_(s) {
    if (is_attack(s.what)) {
      address_ = attackers[s.who];
    } else {
      const host_user& u = host_users[s.who % std::size(host_users)];
      address_ = u.addresses[r_.next() % 3];
    }
    port_ = std::to_string(r_.between(1024, 65535));
  }

  std::vector<line> lines() {
    switch (s_.what) {
      case kind::invalid_password:
        invalid_user(r_.pick(invalid_users), 1 + (r_.chance(0.25) ? r_.between(1, 2) : 0));
        break;
      case kind::known_password:
        known_user(r_.pick(known_users), 1 + (r_.chance(0.3) ? r_.between(1, 3) : 0));
        break;
      case kind::max_tries_known:
        known_user(r_.pick(known_users), 6);
        break;
      case kind::max_tries_invalid:
        invalid_user(r_.pick(invalid_users), 6);
        break;
      case kind::invalid_probe: {
        const std::string u = r_.pick(invalid_users);
        at(0.1, 0.6, "Invalid user " + u + " from " + address_ + " port " + port_);
        at(0.05, 0.4, "Connection closed by invalid user " + u + " " + ap() + " [preauth]");
        break;
      }
      case kind::publickey_probe:
        at(0.2, 1.5,
           std::string("Connection closed by authenticating user ") + r_.pick(known_users) + " " +
               ap() + " [preauth]");
        break;
      case kind::negotiate:
        if (r_.chance(0.7)) {
          at(0.05, 0.3,
             "Unable to negotiate with " + ap() +
                 ": no matching key exchange method found. Their offer: " + r_.pick(kex_offers) +
                 " [preauth]");
        } else {
          at(0.05, 0.3,
             "Unable to negotiate with " + ap() +
                 ": no matching host key type found. Their offer: " + r_.pick(hostkey_offers) +
                 " [preauth]");
        }
        break;
      case kind::banner:
        at(0.01, 0.2, "banner exchange: Connection from " + ap() + ": invalid format");
        break;
      case kind::identification:
        if (r_.chance(0.6)) {
          at(0.5, 10, "error: kex_exchange_identification: Connection closed by remote host");
          at(0, 0.001, "Connection closed by " + ap());
        } else {
          at(0.5, 10, "error: kex_exchange_identification: read: Connection reset by peer");
          at(0, 0.001, "Connection reset by " + ap());
        }
        break;
      case kind::preauth_close:
        at(0.1, 2, "Connection closed by " + ap() + " [preauth]");
        break;
      case kind::timeout:
        at(120, 120.5, "fatal: Timeout before authentication for " + ap());
        break;
      case kind::accepted_key:
      case kind::accepted_password:
      case kind::typo_then_accepted:
        login();
        break;
      case kind::restart:
        at(0, 0.01, "Received signal 15; terminating.");
        at(0.2, 1, "Server listening on 0.0.0.0 port 22.");
        at(0, 0.001, "Server listening on :: port 22.");
        break;
    }
    return std::move(lines_);
  }

 private:
  // "A port P", as the closing lines write the client.
  std::string ap() const { return address_ + " port " + port_; }

  // Appends text a random delay of lo to hi seconds after the previous line (at least 1 us, so
  // that a session's lines keep their order).
  void at(double lo, double hi, std::string text, bool child = false) {
    const auto delay = static_cast<std::int64_t>((lo + (hi - lo) * r_.unit()) * 1e6);
    now_us_ += std::max<std::int64_t>(1, delay);
    lines_.push_back({now_us_, child, std::move(text)});
  }

  void pam_failure(const std::string& user) {
    std::string text =
        "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 "
        "tty=ssh ruser= rhost=" +
        address_;
    if (!user.empty()) text += "  user=" + user;
    at(0.001, 0.01, std::move(text));
  }

  // Tries of a name the host does not know, as PAM and sshd write them, then the closing lines.
  void invalid_user(const std::string& user, std::uint64_t tries) {
    const std::string from = " from " + ap();
    at(0.05, 0.5, "Invalid user " + user + from);
    if (r_.chance(0.5)) at(0.01, 0.2, "Failed none for invalid user " + user + from + " ssh2");
    for (std::uint64_t t = 0; t < tries; ++t) {
      if (o_.pam) {
        at(0.1, 0.6, "pam_unix(sshd:auth): check pass; user unknown");
        pam_failure("");
      } else {
        at(0.1, 0.6, "Could not get shadow information for NOUSER");
      }
      at(1.8, 2.6, "Failed password for invalid user " + user + from + " ssh2");
    }
    close_preauth("invalid user " + user, tries, "");
  }

  void known_user(const std::string& user, std::uint64_t tries) {
    const std::string from = " from " + ap();
    for (std::uint64_t t = 0; t < tries; ++t) {
      if (o_.pam) {
        pam_failure(user);
        at(1.8, 2.6, "Failed password for " + user + from + " ssh2");
      } else {
        at(0.1, 2.6, "Failed password for " + user + from + " ssh2");
      }
    }
    close_preauth("authenticating user " + user, tries, user);
  }

  // who: "invalid user U" or "authenticating user U", as the closing lines name the client.
  void close_preauth(const std::string& who, std::uint64_t tries, const std::string& user) {
    if (tries >= 6) {
      const std::string name = who.substr(who.rfind("user ") + 5);
      const bool invalid = who.rfind("invalid", 0) == 0;
      at(0.001, 0.01,
         "error: maximum authentication attempts exceeded for " +
             std::string(invalid ? "invalid user " : "") + name + " from " + ap() +
             " ssh2 [preauth]");
      at(0, 0.001,
         std::string("Disconnecting ") + (invalid ? "invalid user " : "authenticating user ") +
             name + " " + ap() + ": Too many authentication failures [preauth]");
      if (o_.pam) {
        std::string more =
            "PAM 5 more authentication failures; logname= uid=0 euid=0 tty=ssh "
            "ruser= rhost=" +
            address_;
        if (!user.empty()) more += "  user=" + user;
        at(0, 0.001, std::move(more));
        at(0, 0.001, "PAM service(sshd) ignoring max retries; 6 > 3");
      }
      return;
    }
    const double c = r_.unit();
    if (c < 0.6) {
      at(0.05, 0.8, "Connection closed by " + who + " " + ap() + " [preauth]");
    } else if (c < 0.9) {
      at(0.05, 0.8, "Received disconnect from " + ap() + ":11: Bye Bye [preauth]");
      at(0, 0.001, "Disconnected from " + who + " " + ap() + " [preauth]");
    } else {
      at(0.05, 0.8, "Connection reset by " + who + " " + ap() + " [preauth]");
    }
  }

  // A user of the host logs in, works a while and leaves.
  void login() {
    const host_user& u = host_users[s_.who % std::size(host_users)];
    const std::string user = u.name;
    const std::string from = " from " + ap() + " ssh2";
    if (s_.what == kind::typo_then_accepted) {
      if (o_.pam) pam_failure(user);
      at(1.8, 2.6, "Failed password for " + user + from);
      at(2, 6, "Accepted password for " + user + from);
    } else if (s_.what == kind::accepted_password) {
      at(0.3, 3, "Accepted password for " + user + from);
    } else {
      at(0.1, 0.5, "Accepted publickey for " + user + from + ": " + u.key);
    }
    if (o_.pam) {
      at(0.001, 0.02,
         "pam_unix(sshd:session): session opened for user " + user +
             "(uid=" + std::to_string(u.uid) + ") by (uid=0)");
    }
    // backup's jobs are short; people stay from a minute to a few hours.
    const bool job = user == "backup" || user == "deploy";
    const double stay = job ? 2 + 40 * r_.unit() : 60 + 3 * 3600 * r_.unit() * r_.unit();
    at(stay, stay, "Received disconnect from " + ap() + ":11: disconnected by user", true);
    at(0, 0.001, "Disconnected from user " + user + " " + ap(), true);
    if (o_.pam) at(0, 0.01, "pam_unix(sshd:session): session closed for user " + user);
  }

  const options& o_;
  random_bits r_;
  const session& s_;
  std::string address_;
  std::string port_;
  std::int64_t now_us_ = 0;
  std::vector<line> lines_;
};

// ---------------------------------------------------------------------------------------------
// The plan: which sessions, grouped into visits, started when.

struct plan {
  std::vector<session> sessions;  // in start order
  std::uint64_t attack_lines = 0;
  std::uint64_t benign_lines = 0;
};

plan make_plan(const options& o, const std::vector<std::string>& attackers) {
  random_bits r(mix(o.seed, 2));
  plan p;
  std::vector<session> attacks;
  auto count = [&](const session& s) {
    return static_cast<std::uint64_t>(script(o, attackers, s).lines().size());
  };
  const auto attack_target =
      static_cast<std::uint64_t>(static_cast<double>(o.lines) * (1 - o.benign_share));
  // Every address tries a password at least once, so that each one is an attacker a scan counts.
  for (std::uint32_t a = 0; a < o.attackers; ++a) {
    session s{a, r.chance(0.6) ? kind::invalid_password : kind::known_password, r.next()};
    p.attack_lines += count(s);
    attacks.push_back(s);
  }
  // The rest with a skew: index floor(n * u^2) has density falling as 1/sqrt(index).
  while (p.attack_lines < attack_target && o.attackers != 0) {
    const double u = r.unit();
    const auto a = static_cast<std::uint32_t>(static_cast<double>(o.attackers) * u * u);
    session s{a, draw(r, attack_mix, std::size(attack_mix)), r.next()};
    p.attack_lines += count(s);
    attacks.push_back(s);
  }
  std::stable_sort(attacks.begin(), attacks.end(),
                   [](const session& x, const session& y) { return x.who < y.who; });

  // Visits: runs of one attacker's sessions, each run 1 + geometric (mean 5) long.
  struct visit {
    std::size_t first, count;
  };
  std::vector<visit> visits;
  for (std::size_t i = 0; i < attacks.size();) {
    std::size_t n = 1;
    while (r.chance(0.8)) ++n;
    std::size_t j = i;
    while (j < attacks.size() && j - i < n && attacks[j].who == attacks[i].who) ++j;
    visits.push_back({i, j - i});
    i = j;
  }
  std::vector<session> benign;
  while (p.attack_lines + p.benign_lines < o.lines) {
    const bool restart = r.chance(0.0005);
    session s{static_cast<std::uint32_t>(r.next() % std::size(host_users)),
              restart ? kind::restart : draw(r, benign_mix, std::size(benign_mix)), r.next()};
    p.benign_lines += count(s);
    benign.push_back(s);
  }
  // A benign session is a visit of its own; they are told apart by an index past the attacks.
  for (std::size_t i = 0; i < benign.size(); ++i) visits.push_back({attacks.size() + i, 1});
  for (std::size_t i = visits.size(); i > 1; --i) std::swap(visits[i - 1], visits[r.next() % i]);

  auto at = [&](std::size_t i) -> session& {
    return i < attacks.size() ? attacks[i] : benign[i - attacks.size()];
  };
  const double mean_gap_us = o.span_seconds * 1e6 / static_cast<double>(visits.size());
  double t = static_cast<double>(o.start_us);
  p.sessions.reserve(attacks.size() + benign.size());
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const visit& v = visits[i];
    if (i != 0) t += -std::log(1 - r.unit()) * mean_gap_us;
    double s_t = t;
    for (std::size_t k = 0; k < v.count; ++k) {
      session& s = at(v.first + k);
      s.start_us = static_cast<std::int64_t>(s_t);
      p.sessions.push_back(s);
      // Bots reconnect after a few seconds, or open several connections at once.
      s_t += (r.chance(0.3) ? r.unit() : 0.3 + 20 * r.unit()) * 1e6;
    }
  }
  std::stable_sort(p.sessions.begin(), p.sessions.end(),
                   [](const session& x, const session& y) { return x.start_us < y.start_us; });
  return p;
}

// ---------------------------------------------------------------------------------------------
// Writing.

class writer {
 public:
  writer(const options& o, std::FILE* out) : o_(o), out_(out) { buffer_.reserve(1 << 20); }
  ~writer() { flush(); }

  void write(std::int64_t t_us, unsigned pid, const std::string& text) {
    if (o_.form != line_form::bare) {
      prefix(t_us);
      buffer_ += o_.host;
      buffer_ += " sshd[";
      buffer_ += std::to_string(pid);
      buffer_ += "]: ";
    }
    buffer_ += text;
    buffer_ += o_.form == line_form::bare ? "\r\n" : "\n";
    if (buffer_.size() >= (1 << 20)) flush();
  }

  // A line whose program and pid text is in text ("CRON[81]: ..."), after the time and host.
  void write_raw(std::int64_t t_us, std::string_view text) {
    prefix(t_us);
    buffer_ += o_.host;
    buffer_ += ' ';
    buffer_ += text;
    buffer_ += '\n';
    if (buffer_.size() >= (1 << 20)) flush();
  }

  bool flush() {
    if (!buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) {
      failed_ = true;
    }
    buffer_.clear();
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  void prefix(std::int64_t t_us) {
    const std::time_t seconds = static_cast<std::time_t>(t_us / 1'000'000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    if (o_.form == line_form::syslog) {
      static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d ", months[tm.tm_mon], tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00 ",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<long long>(t_us % 1'000'000));
    }
    buffer_ += text;
  }

  const options& o_;
  std::FILE* out_;
  std::string buffer_;
  bool failed_ = false;
};

struct pending {
  std::int64_t t_us;
  std::uint64_t order;  // ties in time keep the order lines were made in
  unsigned pid;
  const session* from;
  std::string text;
  bool operator>(const pending& other) const {
    return t_us != other.t_us ? t_us > other.t_us : order > other.order;
  }
};

// What was written, for the summary on standard error.
struct written_log {
  std::uint64_t lines = 0;
  std::uint64_t attack_lines = 0;
  std::uint64_t attackers = 0;  // distinct attacking addresses with a line in the log
  std::uint64_t sessions = 0;
};

// Merges the sessions' lines into time order and writes the first o.lines of them.
written_log write_log(const options& o, const std::vector<std::string>& attackers, const plan& p,
                      writer& out) {
  std::priority_queue<pending, std::vector<pending>, std::greater<pending>> open;
  std::vector<bool> seen(attackers.size());
  written_log w;
  std::uint64_t order = 0;
  std::size_t next = 0;
  unsigned pid = 1000 + static_cast<unsigned>(mix(o.seed, 3) % 100'000);
  while (w.lines < o.lines) {
    if (next < p.sessions.size() &&
        (open.empty() || p.sessions[next].start_us <= open.top().t_us)) {
      const session& s = p.sessions[next++];
      // Process ids grow as connections come in, and wrap as the kernel's do.
      pid += 1 + static_cast<unsigned>(s.seed % 3);
      if (pid > 4'194'300) pid = 1000;
      for (auto& l : script(o, attackers, s).lines()) {
        open.push(
            {s.start_us + l.offset_us, order++, l.child ? pid + 1 : pid, &s, std::move(l.text)});
      }
      continue;
    }
    if (open.empty()) break;
    const pending& l = open.top();
    out.write(l.t_us, l.pid, l.text);
    ++w.lines;
    if (is_attack(l.from->what)) {
      ++w.attack_lines;
      if (!seen[l.from->who]) {
        seen[l.from->who] = true;
        ++w.attackers;
      }
    }
    open.pop();
  }
  w.sessions = next;
  return w;
}

// ---------------------------------------------------------------------------------------------
// The one-line shape: no sessions, each line on its own, as a host's auth.log looks to a tool that
// reads attempts line by line. 70% are sshd's "Failed password" and "Invalid user" lines with
// random process ids and ports, from the attackers drawn with the same skew as above; the other
// 30% are other programs' lines (cron, systemd, the kernel, sudo) that a scan must pass over.

written_log write_one_line(const options& o, const std::vector<std::string>& attackers,
                           writer& out) {
  static constexpr const char* users[] = {"admin", "test", "oracle", "ubuntu", "git",
                                          "postgres", "user", "guest", "ftpuser", "pi"};
  static constexpr const char* others[] = {
      "CRON[%u]: pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)",
      "CRON[%u]: pam_unix(cron:session): session closed for user root",
      "systemd[1]: Started session-%u.scope - Session %u of User backup.",
      ("kernel: [%u.204117] [UFW BLOCK] IN=eth0 OUT= MAC=00:16:3e:5a:7c:01 SRC=203.0.113.9 "
       "DST=198.51.100.4 LEN=40 PROTO=TCP SPT=443 DPT=23 WINDOW=1024"),
      "sudo[%u]:   backup : TTY=pts/0 ; PWD=/home/backup ; USER=root ; COMMAND=/usr/bin/rsync",
      "systemd-logind[%u]: New session 4711 of user backup."};
  random_bits r(mix(o.seed, 77));
  written_log w;
  std::vector<bool> seen(attackers.size());
  const double step_us = o.span_seconds * 1e6 / static_cast<double>(std::max<std::uint64_t>(o.lines, 1));
  char text[512];
  for (; w.lines < o.lines; ++w.lines) {
    const auto t_us = o.start_us + static_cast<std::int64_t>(static_cast<double>(w.lines) * step_us);
    const unsigned pid = static_cast<unsigned>(r.between(1000, 4'194'300));
    if (attackers.empty() || !r.chance(0.7)) {
      std::snprintf(text, sizeof text, r.pick(others), pid, pid);
      out.write_raw(t_us, text);
      continue;
    }
    // Every attacker once in the first pass, then a skew: a few hit hard, most rarely.
    std::size_t who = w.attack_lines < attackers.size()
                          ? static_cast<std::size_t>(w.attack_lines)
                          : static_cast<std::size_t>(std::pow(r.unit(), 3) *
                                                     static_cast<double>(attackers.size()));
    who = std::min(who, attackers.size() - 1);
    const char* address = attackers[who].c_str();
    const unsigned port = static_cast<unsigned>(r.between(1024, 65535));
    const unsigned form = static_cast<unsigned>(r.next() % 10);
    if (form < 5) {
      std::snprintf(text, sizeof text, "sshd[%u]: Failed password for root from %s port %u ssh2",
                    pid, address, port);
    } else if (form < 8) {
      std::snprintf(text, sizeof text,
                    "sshd[%u]: Failed password for invalid user %s from %s port %u ssh2", pid,
                    r.pick(users), address, port);
    } else {
      std::snprintf(text, sizeof text, "sshd[%u]: Invalid user %s from %s port %u", pid,
                    r.pick(users), address, port);
    }
    out.write_raw(t_us, text);
    ++w.attack_lines;
    if (!seen[who]) {
      seen[who] = true;
      ++w.attackers;
    }
  }
  return w;
}

// ---------------------------------------------------------------------------------------------
// Options.

constexpr const char* usage =
    "usage: thornwall_loggen [options]\n"
    "  --lines N        lines to write (1000000)\n"
    "  --attackers N    distinct attacking addresses (50000)\n"
    "  --ipv6 SHARE     share of attacking addresses that are IPv6, 0 to 1 (0.1)\n"
    "  --benign SHARE   share of lines that are no attack: logins of the host's users (0.2)\n"
    "  --seed N         the same seed and options give the same bytes (1)\n"
    "  --form F         syslog: 'Dec 15 06:07:08 gate sshd[PID]: MSG'\n"
    "                   precise: '2026-12-15T06:07:08.123456+00:00 gate sshd[PID]: MSG'\n"
    "                   bare: 'MSG\\r\\n', as sshd -E writes its own log (syslog)\n"
    "  --start TIME     time of the first session, UTC: 2026-12-15T00:00:00 or @EPOCH\n"
    "                   (2026-12-15T00:00:00)\n"
    "  --span SECONDS   time the log covers (604800: a week)\n"
    "  --host NAME      host name in the line prefix (gate)\n"
    "  --no-pam         sshd with UsePAM no: no pam_unix lines\n"
    "  --one-line       no sessions: 70% one-line attempts (Failed password, Invalid user)\n"
    "                   with random pids, 30% other programs' lines (syslog or precise form)\n"
    "  -o FILE          write to FILE instead of standard output\n";

std::optional<std::int64_t> parse_start(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str() + 1, &end, 10);
    if (errno != 0 || *end != '\0' || end == text.c_str() + 1) return std::nullopt;
    return static_cast<std::int64_t>(v) * 1'000'000;
  }
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  const std::string rest = text.substr(static_cast<std::size_t>(consumed));
  if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000;
}

bool parse_count(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || text[0] == '-') return false;
  out = v;
  return true;
}

bool parse_share(const char* text, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || end == text || !(v >= 0 && v <= 1)) return false;
  out = v;
  return true;
}

int fail(const std::string& why) {
  std::cerr << "thornwall_loggen: " << why << "\n" << usage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  o.start_us = *parse_start("2026-12-15T00:00:00");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return 0;
    }
    if (arg == "--no-pam") {
      o.pam = false;
      continue;
    }
    if (arg == "--one-line") {
      o.one_line = true;
      continue;
    }
    if (i + 1 >= argc) return fail(arg + " needs a value");
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--lines") {
      ok = parse_count(value, o.lines);
    } else if (arg == "--attackers") {
      ok = parse_count(value, o.attackers) && o.attackers <= UINT32_MAX;
    } else if (arg == "--ipv6") {
      ok = parse_share(value, o.ipv6_share);
    } else if (arg == "--benign") {
      ok = parse_share(value, o.benign_share);
    } else if (arg == "--seed") {
      ok = parse_count(value, o.seed);
    } else if (arg == "--form") {
      const std::string f = value;
      if (f == "syslog") {
        o.form = line_form::syslog;
      } else if (f == "precise") {
        o.form = line_form::precise;
      } else if (f == "bare") {
        o.form = line_form::bare;
      } else {
        ok = false;
      }
    } else if (arg == "--start") {
      const auto t = parse_start(value);
      ok = t.has_value();
      if (ok) o.start_us = *t;
    } else if (arg == "--span") {
      char* end = nullptr;
      o.span_seconds = std::strtod(value, &end);
      ok = *end != '\0' ? false : o.span_seconds > 0;
    } else if (arg == "--host") {
      o.host = value;
      ok = !o.host.empty() && o.host.find_first_of(" \t\r\n") == std::string::npos;
    } else if (arg == "-o") {
      o.output = value;
    } else {
      return fail("unknown option " + arg);
    }
    if (!ok) return fail("bad value for " + arg + ": '" + value + "'");
  }
  if (o.attackers == 0 && o.benign_share < 1) return fail("--attackers 0 needs --benign 1");
  if (o.one_line && o.form == line_form::bare) return fail("--one-line needs a framed --form");

  std::FILE* out = stdout;
  if (!o.output.empty()) {
    out = std::fopen(o.output.c_str(), "we");
    if (out == nullptr) {
      std::cerr << "thornwall_loggen: cannot open " << o.output << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
  }
  const std::vector<std::string> attackers = attacker_addresses(o);
  written_log written;
  bool ok = true;
  {
    writer w(o, out);
    written = o.one_line ? write_one_line(o, attackers, w)
                         : write_log(o, attackers, make_plan(o, attackers), w);
    ok = w.flush();
  }
  if (out != stdout)
    ok = std::fclose(out) == 0 && ok;
  else
    ok = std::fflush(out) == 0 && ok;
  if (!ok) {
    std::cerr << "thornwall_loggen: write failed: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cerr << "thornwall_loggen: " << written.lines << " lines, " << written.attack_lines
            << " of them attacks, from " << written.attackers << " addresses, in "
            << written.sessions << " sessions\n";
  return 0;
}
