/*
 * Keeps one address set current from three sources: fixed entries, watched files and resolved
 * names. make() reads the files and builds the first set; after that step() does the work: it
 * polls, re-reads changed files, lets answers reach took() and asks the names that are due. A
 * change in either source ends in rebuild(), which makes a new set and swaps the pointer under
 * set_mtx_, while publish_rows() refreshes the copy status reads. names_ and files_ have no lock,
 * so once start() has made the thread they belong to it.
 */
#include "allow/allowlist.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "allow/entries.hpp"
#include "allow/file_read.hpp"

namespace quorvan::allow {
namespace {

// A test may shorten refresh_after()'s floor, so that it need not wait minutes for a TTL to run
// out; nothing else changes it.
std::chrono::seconds shortest_refresh_now() {
  if (const char* test = std::getenv("THORNWALL_TEST_SHORTEST_REFRESH")) {
    const long seconds = std::strtol(test, nullptr, 10);
    // Text that is no number gives 0 and falls through to the normal floor, as does a value above
    // it, so the variable can only shorten the wait.
    if (seconds >= 1 && seconds <= shortest_refresh.count()) return std::chrono::seconds(seconds);
  }
  return shortest_refresh;
}

// Each name's last good answer, kept across reloads: a reload during a DNS outage must not drop an
// office's addresses that the list before it held. The process's own; guarded by its mutex.
struct kept_answers {
  mutex mtx;
  std::map<std::string, std::pair<std::vector<address::ip>, std::vector<address::ip>>> by_name
      GUARDED_BY(mtx);
};
kept_answers& kept() {
  static kept_answers k;
  return k;
}

// IPv4 first, then by bytes, duplicates gone. A DNS server may give the same addresses in another
// order each time; a fixed order lets took() compare old and new element by element and skip a
// needless rebuild().
std::vector<address::ip> sorted(std::vector<address::ip> addresses) {
  std::sort(addresses.begin(), addresses.end(), [](const address::ip& a, const address::ip& b) {
    return a.is_v4 != b.is_v4 ? a.is_v4 : a.bytes < b.bytes;
  });
  addresses.erase(std::unique(addresses.begin(), addresses.end(),
                              [](const address::ip& a, const address::ip& b) {
                                return a.is_v4 == b.is_v4 && a.bytes == b.bytes;
                              }),
                  addresses.end());
  return addresses;
}

std::string listed(const std::vector<address::ip>& addresses) {
  if (addresses.empty()) return "no address";
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + address::to_text(a);
  return out;
}

}  // namespace

// One name and its lookup state. names_ holds it by pointer because a pending lookup's callback
// keeps its raw address, which must not change while names_ is rearranged. An empty name marks a
// state that only waits for its last answer.
struct allowlist::name_state {
  std::string name;
  std::vector<address::ip> v4, v6;  // the last good answer of each family
  clock::time_point due{};          // when it is asked next
  std::time_t next_wall = 0;        // the same on the wall clock, for status
  bool asking = false;
  std::string problem;              // the last lookup's failure; "" when it worked
  bool reloaded = false;            // v4 and v6 are the answer the list before a reload had
  std::vector<address::ip> all() const {
    std::vector<address::ip> out = v4;
    out.insert(out.end(), v6.begin(), v6.end());
    return out;
  }
};

// One file and what its last good read gave. problem also remembers the latest failure, so that
// the same one is not logged at each read.
struct allowlist::file_state {
  std::string path;
  std::vector<address::prefix> prefixes;
  std::vector<std::string> names;
  std::size_t bad_lines = 0;
  std::string problem;
  bool read_once = false;  // the first read logs only what is wrong
};

allowlist::allowlist(const options& o, logger log)
    : opts_(o), log_(std::move(log)), shortest_(shortest_refresh_now()) {}

result<std::unique_ptr<allowlist>> allowlist::make(const options& o, logger log) {
  std::unique_ptr<allowlist> list(new allowlist(o, std::move(log)));
  if (!o.files.empty()) {
    // Made before the files are read below, so that a change during that first read can still be
    // noticed by a later step().
    result<file_watch> w = file_watch::make(o.files);
    if (!w) return w.failure().within("whitelist");
    list->watch_ = std::make_unique<file_watch>(std::move(*w));
    for (const auto& problem : list->watch_->problems()) list->log_("whitelist: " + problem);
    for (const auto& path : o.files) {
      auto f = std::make_unique<file_state>();
      f->path = path;
      list->read_file_entries(*f);
      list->files_.push_back(std::move(f));
    }
  }
  if (!o.fixed_only()) {
    // Even without names of its own: a file may name one later.
    auto r = resolver::make(o.dns_servers);
    if (!r) return r.failure().within("whitelist");
    list->resolver_ = std::move(*r);
  }
  // The order matters: sync_names() fills names_, with earlier answers where there are some, and
  // rebuild() reads them. From here on set_ is not null, which whitelisted() relies on.
  list->sync_names();
  list->rebuild();
  list->publish_rows();
  return list;
}

allowlist::~allowlist() {
  // Joined before the close, since the thread polls this descriptor.
  stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void allowlist::stop() {
  if (!thread_.joinable()) return;
  // The thread never reads the eventfd, so it stays readable: it wakes the poll in step() and is
  // then seen again by the one in run().
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
}

void allowlist::start(std::function<void()> changed) {
  changed_ = std::move(changed);
  if (opts_.fixed_only()) return;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

// Runs step() on the caller's thread until no lookup is out or the time is up, so it must not run
// beside the list's own thread. The time left is cut to whole milliseconds: 0.4 ms becomes 0 and
// is raised to 1, as a zero timeout would make the loop spin.
void allowlist::settle(std::chrono::milliseconds timeout) {
  const auto until = clock::now() + timeout;
  ask_due(clock::now());
  while (resolver_ && resolver_->asking() != 0 && clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    step(static_cast<int>(std::max<long long>(left.count(), 1)));
  }
}

std::shared_ptr<const address::prefix_set> allowlist::now() const {
  scoped_hold hold(set_mtx_);
  return set_;
}

// Overlap, not containment: with 2001:db8:1:2::5 in the set, the key 2001:db8:1:2::/64 counts as
// whitelisted. A key that does not parse is not.
bool allowlist::whitelisted(const std::string& key) const {
  const auto p = address::parse_prefix(key);
  return p && now()->overlaps(*p);
}

std::vector<row> allowlist::rows() const {
  scoped_hold hold(rows_mtx_);
  return rows_;
}

// A failed read keeps the entries, a missing file empties them, a good read replaces them. The set
// itself is untouched until the caller runs sync_names() and rebuild().
void allowlist::read_file_entries(file_state& f) {
  result<file_text> read = read_file(f.path);
  if (!read) {
    // The entries it gave last stay: a file an editor broke leaves no door open or shut.
    if (read.cause() != f.problem) log_("whitelist: " + read.cause() + "; keeping what it held");
    f.problem = read.cause();
    return;
  }
  if (read->missing) {
    if (f.problem.empty() || !f.read_once) {
      log_("whitelist: " + f.path + " does not exist; its entries are taken when it appears");
    }
    f.prefixes.clear();
    f.names.clear();
    f.bad_lines = 0;
    f.problem = "does not exist";
    f.read_once = true;
    return;
  }
  file_entries got = read_lines(read->text, f.path);
  // One line each of the first few bad lines; a file of thousands broken ones says how many.
  constexpr std::size_t told = 20;
  for (std::size_t i = 0; i < std::min(told, got.problems.size()); ++i) {
    log_("whitelist: " + got.problems[i] + "; line left out");
  }
  if (got.problems.size() > told) {
    log_("whitelist: " + f.path + ": " + std::to_string(got.problems.size()) +
         " bad lines in all, left out");
  }
  const std::size_t before = f.prefixes.size() + f.names.size();
  f.prefixes = std::move(got.prefixes);
  f.names = std::move(got.names);
  f.bad_lines = got.problems.size();
  f.problem.clear();
  log_("whitelist: " + std::string(f.read_once ? "read again " : "read ") + f.path + ": " +
       std::to_string(f.prefixes.size() + f.names.size()) + " entries" +
       (f.read_once ? " (were " + std::to_string(before) + ")" : ""));
  f.read_once = true;
}

// Makes names_ match the names wanted now, the configuration's first. A state already there moves
// over with its answer and due time, so re-reading a file does not ask its names early.
void allowlist::sync_names() {
  std::vector<std::string> wanted = opts_.names;
  for (const auto& f : files_) {
    for (const auto& n : f->names) {
      if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
    }
  }
  std::vector<std::unique_ptr<name_state>> kept;
  for (const auto& n : wanted) {
    // States already moved to kept leave null pointers behind in names_, hence the test of s.
    auto old = std::find_if(names_.begin(), names_.end(),
                            [&](const std::unique_ptr<name_state>& s) { return s && s->name == n; });
    if (old != names_.end()) {
      kept.push_back(std::move(*old));
    } else {
      auto fresh = std::make_unique<name_state>();
      fresh->name = n;
      fresh->due = clock::now();
      // Qualified because the local vector hides the function of the same name.
      kept_answers& earlier = allow::kept();
      scoped_hold hold(earlier.mtx);
      if (const auto it = earlier.by_name.find(n); it != earlier.by_name.end()) {
        fresh->v4 = it->second.first;
        fresh->v6 = it->second.second;
        fresh->reloaded = true;
      }
      kept.push_back(std::move(fresh));
    }
  }
  // A name a lookup is out for stays until its answer is in: the callback holds it.
  for (auto& left : names_) {
    if (left && left->asking) {
      left->due = clock::time_point::max();
      left->name.clear();  // asked no more, and its answer goes nowhere
      kept.push_back(std::move(left));
    }
  }
  names_ = std::move(kept);
}

void allowlist::ask_due(clock::time_point now) {
  if (!resolver_) return;
  for (auto& n : names_) {
    if (n->asking || n->name.empty() || n->due > now) continue;
    // Set before lookup(): if the callback ran inside that call, setting it afterwards would leave
    // the name marked as asking for good.
    n->asking = true;
    name_state* state = n.get();
    resolver_->lookup(n->name, [this, state](const answer& a) { took(*state, a); });
  }
}

void allowlist::took(name_state& n, const answer& a) {
  n.asking = false;
  if (n.name.empty()) {
    // A name the files no longer hold: its state goes now that no callback holds it.
    names_.erase(std::remove_if(names_.begin(), names_.end(),
                                [&](const std::unique_ptr<name_state>& s) { return s.get() == &n; }),
                 names_.end());
    // The erase has destroyed n, so nothing may touch it from here on.
    return;
  }
  const std::vector<address::ip> before = n.all();
  const bool first = n.next_wall == 0;
  std::string failed;
  std::uint32_t ttl = UINT32_MAX;
  // Each family stands alone: if A answers and AAAA fails, the new IPv4 addresses are taken and
  // the old IPv6 ones stay. An empty answer clears its family but has no say in the TTL, which is
  // the smaller of those that came with addresses.
  auto take = [&](const family_answer& f, std::vector<address::ip>& kept, const char* family) {
    if (!f.ok) {
      failed += (failed.empty() ? "" : ", ") + std::string(family) + ": " + f.error;
      return;
    }
    kept = sorted(f.addresses);
    if (!f.addresses.empty()) ttl = std::min(ttl, f.ttl);
  };
  take(a.v4, n.v4, "A");
  take(a.v6, n.v6, "AAAA");
  // A failed lookup is tried again soon; an answer is asked again as its TTL says.
  std::chrono::seconds wait = shortest_;
  if (failed.empty()) {
    wait = refresh_after(ttl == UINT32_MAX ? 0 : ttl);
    // Matters when a test has lowered the floor: with shortest_ at 2 s, a TTL of 5 waits 5 s and a
    // TTL of 1 waits 2 s. Otherwise a TTL this short waits shortest_refresh.
    if (ttl < shortest_refresh.count()) {
      wait = std::max<std::chrono::seconds>(shortest_, std::chrono::seconds(ttl));
    }
  }
  n.due = clock::now() + wait;
  n.next_wall = std::time(nullptr) + wait.count();
  const std::vector<address::ip> after = n.all();
  {
    kept_answers& answers = kept();
    scoped_hold hold(answers.mtx);
    answers.by_name[n.name] = {n.v4, n.v6};
  }
  if (!failed.empty()) {
    if (failed != n.problem) {
      log_("whitelist: lookup of " + n.name + " failed (" + failed + "); keeping " +
           listed(after) + ", asking again in " + std::to_string(wait.count()) + " s");
    }
    n.problem = failed;
  } else {
    if (!n.problem.empty()) log_("whitelist: " + n.name + " answers again");
    n.problem.clear();
  }
  const bool same = before.size() == after.size() &&
                    std::equal(before.begin(), before.end(), after.begin(),
                               [](const address::ip& x, const address::ip& y) {
                                 return x.is_v4 == y.is_v4 && x.bytes == y.bytes;
                               });
  // A first answer is logged even if it is empty and so equals the empty start; after a reload
  // only a difference is.
  if (!same || (first && !n.reloaded)) {
    log_("whitelist: " + n.name + (first && !n.reloaded ? " is " : " is now ") + listed(after) +
         (first && !n.reloaded ? "" : " (was " + listed(before) + ")") + "; asked again in " +
         std::to_string(wait.count()) + " s");
  }
  if (!same) rebuild();
}

void allowlist::took(const std::string& name, const answer& a) {
  for (auto& n : names_) {
    if (n->name == name) return took(*n, a);
  }
}

// Starts from the fixed entries and adds what files and names hold now, so an entry that has gone
// from its source drops out without being removed.
void allowlist::rebuild() {
  auto fresh = std::make_shared<address::prefix_set>(opts_.fixed);
  std::vector<address::prefix> learned;
  for (const auto& f : files_) learned.insert(learned.end(), f->prefixes.begin(), f->prefixes.end());
  for (const auto& n : names_) {
    for (const auto& a : n->v4) learned.push_back(address::prefix{a, 32});
    for (const auto& a : n->v6) learned.push_back(address::prefix{a, 128});
  }
  for (const auto& p : learned) fresh->add(p);
  // Laid out here, so that no reader's first lookup pays for it.
  (void)fresh->contains(address::ip{});
  {
    scoped_hold hold(set_mtx_);
    set_ = std::move(fresh);
    learned_ = std::move(learned);
    // Raised in the same hold as the swap: a reader that sees the new number and then calls now()
    // gets this set or a later one.
    generation_.fetch_add(1, std::memory_order_release);
  }
  // Called with set_mtx_ released, so the callback may itself call now() or learned().
  if (changed_) changed_();
}

std::vector<address::prefix> allowlist::learned() const {
  scoped_hold hold(set_mtx_);
  return learned_;
}

// Builds the rows without the lock and holds it only to move them in, so a status reader hardly
// waits. Names that were dropped but still await an answer are left out.
void allowlist::publish_rows() {
  std::vector<row> out;
  for (const auto& n : names_) {
    if (n->name.empty()) continue;
    row r;
    r.source = n->name;
    for (const auto& a : n->all()) r.addresses.push_back(address::to_text(a));
    r.next_lookup = n->next_wall;
    r.problem = n->problem;
    out.push_back(std::move(r));
  }
  for (const auto& f : files_) {
    row r;
    r.is_file = true;
    r.source = f->path;
    r.entries = f->prefixes.size() + f->names.size();
    r.bad_lines = f->bad_lines;
    r.problem = f->problem;
    out.push_back(std::move(r));
  }
  scoped_hold hold(rows_mtx_);
  rows_ = std::move(out);
}

// Milliseconds until the earliest due name: 0 when one is overdue, -1 (poll without limit) when
// none is waiting to be asked.
int allowlist::wait_ms(clock::time_point now) const {
  clock::time_point next = clock::time_point::max();
  for (const auto& n : names_) {
    if (!n->asking && !n->name.empty()) next = std::min(next, n->due);
  }
  if (next == clock::time_point::max()) return -1;
  if (next <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // The cast cuts fractions, so 1.5 ms gives 1 and then 2; without the extra one the poll could
  // end just before the name is due. The cap of an hour keeps the value within an int.
  return static_cast<int>(std::min<long long>(ms + 1, 3'600'000));
}

void allowlist::step(int timeout_ms) {
  std::vector<pollfd> fds;
  if (stop_fd_ >= 0) fds.push_back({stop_fd_, POLLIN, 0});
  if (watch_) fds.push_back({watch_->fd(), POLLIN, 0});
  // The watch is pushed last of the list's own descriptors, hence own - 1 below; those from own on
  // are the resolver's.
  const std::size_t own = fds.size();
  if (resolver_) resolver_->wait_set(fds, timeout_ms);
  if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
  if (watch_ && (fds[own - 1].revents & POLLIN) != 0) {
    bool any = false;
    for (const auto& path : watch_->changed()) {
      for (auto& f : files_) {
        if (f->path != path) continue;
        read_file_entries(*f);
        any = true;
      }
    }
    if (any) {
      // Once for all changed files, and names first, since rebuild() reads names_.
      sync_names();
      rebuild();
    }
  }
  if (resolver_) {
    resolver_->process(std::vector<pollfd>(fds.begin() + static_cast<std::ptrdiff_t>(own), fds.end()));
  }
  // Comes after files and answers, so a name a file has just brought in is asked in this same
  // step.
  ask_due(clock::now());
  publish_rows();
}

void allowlist::run() {
  for (;;) {
    step(wait_ms(clock::now()));
    // step() does not tell why it woke; this poll, which does not wait, picks out a stop.
    pollfd stop{stop_fd_, POLLIN, 0};
    if (::poll(&stop, 1, 0) > 0) return;
  }
}

}  // namespace quorvan::allow
