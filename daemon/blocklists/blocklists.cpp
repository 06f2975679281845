#include "blocklists/blocklists.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "address/prefix_set.hpp"
#include "blocklists/kernel.hpp"
#include "blocklists/list.hpp"
#include "blocklists/source.hpp"
#include "sinks/set_elements.hpp"

namespace quorvan::blocklists {

namespace {

using clock = std::chrono::steady_clock;

// How often the table is looked at for another program's change, where the kernel's nftables
// events cannot be had (sinks/set_elements.hpp); with them, it is looked at when one comes.
constexpr auto watch_every = std::chrono::seconds(1);
// A list whose fetch failed is tried again sooner than its refresh: after a minute, doubled, up
// to its refresh_minutes.
constexpr auto first_retry = std::chrono::minutes(1);

}  // namespace

// The thread's own: each list's runs in force and when it is due, the kernel's table and what its
// sets hold.
struct service::state {
  struct list {
    spans runs;
    validator v;
    clock::time_point due{};
    clock::duration retry = first_retry;
  };
  explicit state(bool early_drop) : table(early_drop) {}
  std::vector<list> lists;
  block_table table;
  spans placed;
  bool placed_known = false;  // the sets hold placed (false: made anew, or a change failed part way)
  std::optional<std::uint32_t> generation;
};

status retire() {
  block_table table;
  return table.remove();
}

namespace {

struct kept_service {
  service_options options;
  std::shared_ptr<service> running;
};

// Only the daemon's reading loop calls keep() and drop(), so the kept service needs no lock.
kept_service& kept() {
  static kept_service k;
  return k;
}

bool runs_as(const service_options& a, const service_options& b) {
  // (log is the same function in every configuration)
  return a.lists == b.lists && a.state_dir == b.state_dir && a.never_block == b.never_block &&
         a.early_drop == b.early_drop && a.own_addresses == b.own_addresses && a.piece == b.piece;
}

}  // namespace

result<std::shared_ptr<service>> keep(const service_options& wanted,
                                      std::vector<address::prefix> learned) {
  kept_service& k = kept();
  if (k.running && runs_as(k.options, wanted)) {
    k.running->whitelist_changed(std::move(learned));
    k.running->refresh_now();  // its validator saves a 304
    return k.running;
  }
  k.running.reset();
  auto made = std::make_shared<service>(wanted);
  made->whitelist_changed(std::move(learned));  // before its first sets are laid
  if (status s = made->start(); !s) return s;
  k = {wanted, made};
  return made;
}

status drop(bool look_anyway) {
  kept_service& k = kept();
  const bool ran = k.running != nullptr;
  k.running.reset();
  if (!ran && !look_anyway) return {};
  return retire();
}

spans own_addresses() {
  spans out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    address::prefix p;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      p.first.is_v4 = true;
      std::memcpy(p.first.bytes.data(), &in->sin_addr, 4);
      p.length = 32;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(p.first.bytes.data(), &in->sin6_addr, 16);
      p.length = 128;
    } else {
      continue;
    }
    add(out, p);
  }
  freeifaddrs(all);
  normalise(out);
  return out;
}

service::service(service_options o) : opts_(std::move(o)), st_(std::make_unique<state>(opts_.early_drop)) {
  if (opts_.piece == 0) opts_.piece = default_piece;
  st_->lists.resize(opts_.lists.size());
  scoped_hold hold(mtx_);
  for (const options& l : opts_.lists) rows_.push_back({l.name, l.url.empty() ? l.file : l.url, 0, 0, "", ""});
}

service::~service() { stop(); }

status service::start() {
  st_->generation = st_->table.generation();
  result<bool> whole = st_->table.whole();
  if (!whole) return whole.failure().within("table inet thornwall_block");
  if (!*whole) {
    if (status made = st_->table.make(); !made) return made;
    st_->placed = {};
    st_->placed_known = true;
  }
  // else: a table the daemon left (a restart) keeps blocking; the thread lists what its sets
  // hold and changes only the difference. The kernel lists an interval set in time that grows
  // with the square of its size (1,000 elements a round, each round walking from the start:
  // about 15 s at 500,000), so the daemon does not wait for it.
  for (std::size_t i = 0; i < opts_.lists.size(); ++i) {
    result<std::optional<kept_copy>> copy = kept(opts_.state_dir, opts_.lists[i].name);
    scoped_hold hold(mtx_);
    if (!copy) {
      rows_[i].error = copy.cause();
      continue;
    }
    if (!*copy) continue;
    result<read_list> read_back = read((*copy)->body, opts_.lists[i].max_entries);
    if (!read_back) {
      rows_[i].error = "the kept copy " + kept_path(opts_.state_dir, opts_.lists[i].name) + ": " + read_back.cause();
      continue;
    }
    st_->lists[i].runs = std::move(read_back->runs);
    st_->lists[i].v = (*copy)->v;
    rows_[i].entries = read_back->entries;
    rows_[i].refreshed = (*copy)->fetched;
    rows_[i].validator = (*copy)->v.text();
  }
  if (st_->placed_known) land();
  // Another program's commit is heard of, not polled for, where this process may subscribe.
  events_ = std::make_unique<sinks::netlink::events>();
  if (!events_->failed().empty()) events_.reset();
  thread_ = std::thread([this] { run(); });
  if (events_) {
    watcher_ = std::thread([this] {
      for (;;) {
        pollfd ready[2] = {{events_->socket(), POLLIN, 0}, {events_->nudged(), POLLIN, 0}};
        const bool broken = ::poll(ready, 2, -1) < 0 && errno != EINTR;
        const bool owed = events_->drain();
        {
          scoped_hold hold(mtx_);
          if (stopping_) return;
          if (!owed && !broken) continue;
          look_owed_ = true;
          if (broken) events_broken_ = true;
        }
        wake_.notify_all();
        if (broken) return;
      }
    });
  }
  return {};
}

void service::stop() {
  {
    scoped_hold hold(mtx_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (events_) events_->nudge();
  if (watcher_.joinable()) watcher_.join();
  if (thread_.joinable()) thread_.join();
}

std::vector<row> service::lists() const {
  scoped_hold hold(mtx_);
  return rows_;
}

void service::refresh_now() {
  {
    scoped_hold hold(mtx_);
    refresh_all_ = true;
  }
  wake_.notify_all();
}

void service::whitelist_changed(std::vector<address::prefix> learned) {
  {
    scoped_hold hold(mtx_);
    learned_ = std::move(learned);
    reland_ = true;
  }
  wake_.notify_all();
}

std::size_t service::rounds() const {
  scoped_hold hold(mtx_);
  return rounds_;
}

// The union of the lists less what is never blocked, into the sets.
void service::land() {
  spans wanted;
  for (const state::list& l : st_->lists) wanted = merge(wanted, l.runs);
  spans never;
  for (const std::string& entry : opts_.never_block) {
    if (auto p = address::parse_prefix(entry)) add(never, *p);
  }
  std::vector<address::prefix> learned;
  {
    scoped_hold hold(mtx_);
    learned = learned_;
  }
  for (const address::prefix& p : learned) add(never, p);
  if (opts_.own_addresses) never = merge(never, own_addresses());
  normalise(never);
  wanted = subtract(wanted, never);
  if (!st_->placed_known) {
    if (status made = st_->table.make(); !made) {
      scoped_hold hold(mtx_);
      for (row& r : rows_) r.error = made.cause();
      return;
    }
    st_->placed = {};
    st_->placed_known = true;
  }
  status changed = st_->table.change(st_->placed, wanted, opts_.piece);
  scoped_hold hold(mtx_);
  ++rounds_;
  for (row& r : rows_) {
    if (!changed) {
      r.error = "cannot change the kernel's sets: " + changed.cause();
    } else if (r.error.rfind("cannot change the kernel's sets", 0) == 0) {
      r.error.clear();
    }
  }
}

void service::run() {
  if (!st_->placed_known) {
    result<spans> held = st_->table.held();
    if (held) st_->placed = std::move(*held);
    st_->placed_known = held.is_ok();  // else made anew by land()
    land();
    st_->generation = st_->table.generation();
  }
  // With the kernel's events, the table is looked at when they say so; else every second.
  auto next_due = [this] {
    return events_ && !events_broken_ ? clock::time_point::max() : clock::now() + watch_every;
  };
  auto next_watch = next_due();
  for (;;) {
    std::vector<std::size_t> due;
    bool reland = false;
    {
      waiting_hold hold(mtx_);
      for (;;) {
        if (stopping_) return;
        reland = std::exchange(reland_, false);
        if (reland) break;
        const auto now = clock::now();
        if (refresh_all_) {
          refresh_all_ = false;
          for (auto& l : st_->lists) l.due = now;
        }
        auto until = next_watch;
        for (std::size_t i = 0; i < st_->lists.size(); ++i) {
          if (st_->lists[i].due <= now) due.push_back(i);
          until = std::min(until, st_->lists[i].due);
        }
        if (std::exchange(look_owed_, false)) next_watch = now;
        if (!due.empty() || now >= next_watch) break;
        if (until == clock::time_point::max()) {
          wake_.wait(hold.native());
        } else {
          wake_.wait_until(hold.native(), until);
        }
      }
    }
    if (reland) {
      land();
      st_->generation = st_->table.generation();
      continue;
    }
    if (clock::now() >= next_watch) {
      next_watch = next_due();
      // Another program's commit: the table may be gone (nft flush ruleset); put it back, full.
      const std::optional<std::uint32_t> seen = st_->table.generation();
      if (seen && st_->generation && *seen != *st_->generation &&
          !sinks::netlink::own_generations(*st_->generation, *seen)) {
        // Gone or incomplete (nft flush ruleset, a chain or rule deleted): made anew and filled.
        // Its elements are not listed (see start()): an element an admin deletes by hand stays
        // out until the list next changes there.
        result<bool> whole = st_->table.whole();
        if (whole && !*whole) {
          st_->placed_known = false;
          land();
          if (opts_.log) {
            opts_.log("blocklists: table inet thornwall_block was gone or incomplete; made anew with " +
                      std::to_string(st_->placed.size()) + " intervals");
          }
        }
      }
      st_->generation = st_->table.generation();
    }
    // The rows change once the kernel holds what they say.
    struct update {
      std::size_t list;
      bool taken, fresh;
      std::size_t entries;
      std::string error;
    };
    std::vector<update> updates;
    bool changed = false;
    for (std::size_t i : due) {
      const options& o = opts_.lists[i];
      state::list& l = st_->lists[i];
      const auto refresh = std::chrono::minutes(o.refresh_minutes);
      result<fetched> got = fetch(o, l.v);
      std::string error;
      std::size_t entries = 0;
      bool taken = false;
      if (!got) {
        error = got.cause();
      } else if (got->unchanged) {
        taken = true;
      } else if (result<read_list> parsed = read(got->body, o.max_entries); !parsed) {
        error = parsed.cause();
      } else {
        const std::time_t now = std::time(nullptr);
        // Kept before it is used: after a crash, the list in force is the one on disk.
        status saved = keep(opts_.state_dir, o.name, {got->body, got->v, now});
        if (!saved) error = "in force, but not kept: " + saved.cause();
        l.runs = std::move(parsed->runs);
        l.v = got->v;
        entries = parsed->entries;
        changed = taken = true;
      }
      l.retry = taken ? first_retry : std::min<clock::duration>(l.retry * 2, refresh);
      l.due = clock::now() + (taken ? clock::duration(refresh) : std::min<clock::duration>(l.retry, refresh));
      updates.push_back({i, taken, taken && !got->unchanged, entries, std::move(error)});
    }
    if (changed) land();
    {
      scoped_hold hold(mtx_);
      for (const update& u : updates) {
        row& r = rows_[u.list];
        // A failed change of the sets (land) said so in every row; a fetch's own error comes first.
        if (!u.error.empty() || r.error.rfind("cannot change the kernel's sets", 0) != 0) r.error = u.error;
        if (u.taken) {
          r.refreshed = std::time(nullptr);
          r.validator = st_->lists[u.list].v.text();
          if (u.fresh) r.entries = u.entries;
        }
      }
    }
    st_->generation = st_->table.generation();
    if (!due.empty()) {
      scoped_hold hold(mtx_);
      ++rounds_;
    }
  }
}

}  // namespace quorvan::blocklists
