#include "watcher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <thread>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "address/address.hpp"
#include "centre.hpp"
#include "address/prefix_set.hpp"
#include "config/config.hpp"
#include "config/policy.hpp"
#include "control/server.hpp"
#include "log.hpp"
#include "patterns/connection.hpp"
#include "patterns/connection_memory.hpp"
#include "patterns/patterns.hpp"
#include "reader.hpp"
#include "scan/batches.hpp"
#include "scan/line_events.hpp"
#include "share/share.hpp"
#include "sinks/firewalls.hpp"
#include "sinks/nftables.hpp"
#include "durable_file.hpp"
#include "ban_file.hpp"
#include "sources/sources.hpp"
#include "state/journal.hpp"
#include "thornwall/thornwall.hpp"

namespace quorvan {

static_assert(state::connection_age == patterns::connection_memory::max_age,
              "the state journal keeps counted connections as long as the recogniser does");

namespace {

using clock = std::chrono::steady_clock;

// What the daemon holds while it runs with one configuration. Built by start(), torn down by
// the destructor in the reverse order; a reload builds a new one.
class watcher final : public control::backend {
 public:
  // dry_state: empty for a real run; a dry run's scratch directory, kept across its reloads.
  watcher(config::settings settings, std::string dry_state)
      : cfg(std::move(settings)), dry(!dry_state.empty()), dry_state_dir(std::move(dry_state)) {}
  ~watcher() override;

  // False with the cause in error when the daemon cannot run with this configuration.
  bool start(std::string& error);
  // Pumps every source that is ready, and runs the sweep when it is due.
  void pump_ready(const std::vector<pollfd>& ready);
  // The descriptors to wait on and how long to wait at most.
  void wait_set(std::vector<pollfd>& fds, int& timeout_ms);

  // The control socket's requests, on its thread. None waits for the firewall.
  control::status_info status() override;
  std::vector<control::ban_row> list() override;
  control::result ban(const std::string& address) override;
  control::result unban(const std::string& address) override;
  control::result forget(const std::string& address) override;
  control::result unban_everywhere(const std::string& address) override;
  control::result release(const std::string& host) override;

 private:
  bool counting_behind() const;    // some reader's backlog stages still count
  bool whitelisted(const std::string& canonical) const;
  void publish();  // the reading loop's figures, for status() on the control thread
  void keep_share_position();  // the last shared ban handled, for the next start

  const config::settings cfg;
  const bool dry;
  const std::time_t started = std::time(nullptr);
  const std::string dry_state_dir;              // dry run: where its journal lives
  std::unique_ptr<centre> core;                 // set by start(); thread-safe
  std::unique_ptr<share::client> sharer;        // set by start() when [share]; thread-safe
  std::time_t next_sweep = 0;                   // the reading loop's alone
  std::vector<std::unique_ptr<reader>> readers;  // the reading loop's alone
  std::unique_ptr<control::server> control;     // started last, stopped first
  std::atomic<bool> ready{false};               // start() has finished: control may use core
  mutable mutex seen_mtx;
  std::vector<control::source_row> seen GUARDED_BY(seen_mtx);  // the sources' figures after
                                                                // their last pump
};

watcher::~watcher() {
  ready = false;
  control.reset();   // no request reaches a half-torn-down daemon
  for (auto& r : readers) r->finish();  // what was read is counted, and shared
  if (sharer) {
    sharer->stop();  // within a second; no received ban reaches the centre after it
    keep_share_position();
  }
  readers.clear();
  core.reset();      // the sink stops at once; what it had not applied is in the state journal
}

bool watcher::counting_behind() const {
  return std::any_of(readers.begin(), readers.end(),
                     [](const std::unique_ptr<reader>& r) { return r->counting(); });
}

bool watcher::whitelisted(const std::string& key) const {
  const auto p = address::parse_prefix(key);
  return p && cfg.white.overlaps(*p);
}

bool watcher::start(std::string& error) {
  centre_options options;
  options.rules = config::policy_of(cfg);
  // A dry run must leave the real state as it found it, or the next real run would skip the
  // lines this one read; its bans are its own, kept in its scratch state across reloads.
  options.state_dir = dry ? dry_state_dir : cfg.state_dir;
  options.ban_list = dry ? dry_state_dir + "/thornwall.db" : cfg.ban_list;
  options.write_ban_list = !dry;
  options.dry_run = dry;
  options.whitelisted = [this](const std::string& key) { return whitelisted(key); };
  options.log = [](const std::string& text) { log_line(text); };
  options.log_lines = [](std::string_view lines) { log_lines(lines); };
  options.connections = [this] {
    std::vector<std::pair<std::string, std::time_t>> held;
    for (const auto& r : readers) r->connections(held);
    return held;
  };
  std::unique_ptr<sinks::backend> firewall;
  if (dry) {
    firewall = sinks::recording_backend();
  } else if (cfg.firewall == "nftables") {
    if (const sinks::outcome may = sinks::nftables_access(); !may.ok) {
      error = "firewall = \"nftables\": " + may.cause;
      return false;
    }
    firewall = std::make_unique<sinks::nftables_backend>();
  } else {
    firewall = sinks::ufw_backend();
  }
  options.made = [this](const decision& d, const std::string& reason) {
    if (sharer) sharer->publish({d.key, static_cast<std::uint32_t>(d.expires - d.at), {}, reason});
  };
  state::recovered kept;
  core = centre::start(std::move(options), std::move(firewall), kept, error);
  if (!core) return false;
  if (cfg.share && !dry) {
    std::string resume;
    std::ifstream(cfg.state_dir + "/share.last_id") >> resume;
    share::options shared = *cfg.share;
    shared.state_dir = cfg.state_dir;  // the spool and the held origins outlast a restart
    sharer = std::make_unique<share::client>();
    const std::string why = sharer->start(
        shared,
        [this](const share::shared_ban& b) {
          return b.lift ? core->lift_shared(b.address, b.origin)
                        : core->ban_shared(b.address, b.seconds, b.origin);
        },
        [](const std::string& text) { log_line(text); }, resume);
    if (!why.empty()) {
      error = "share: " + why;
      return false;
    }
  }
  next_sweep = core->sweep(std::time(nullptr));

  for (const auto& wanted : cfg.watches) {
    auto made = reader::make(cfg, wanted, cfg.white, *core, kept);
    if (!made) {
      error = made.cause();
      return false;
    }
    readers.push_back(std::move(*made));
  }
  // The first pump opens what each source reads (a first start takes its place at the end of a
  // file here), so that a line written once the daemon says it runs is never taken for history.
  pump_ready({});
  publish();

  control = control::server::start(cfg.control_socket, cfg.control_group, *this,
                                    [](const std::string& text) { log_line(text); },
                                    error);
  if (!control) return false;
  ready = true;
  return true;
}

void watcher::wait_set(std::vector<pollfd>& fds, int& timeout_ms) {
  const auto now = clock::now();
  // The sweep is due on the wall clock's whole minute.
  auto next = now + std::chrono::seconds(std::max<std::time_t>(next_sweep - std::time(nullptr), 0));
  for (const auto& r : readers) {
    if (r->wait_fd() >= 0) fds.push_back({r->wait_fd(), POLLIN, 0});
    next = std::min(next, r->next_due());
  }
  if (next == clock::time_point::max()) {
    timeout_ms = -1;
  } else {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(wait + 1, 0, 60'000));
  }
}

void watcher::keep_share_position() {
  const std::string id = sharer->last_id();
  if (!id.empty() && !replace_file(cfg.state_dir + "/share.last_id", id + "\n")) {
    log_line("share: cannot keep the last ban handled in " + cfg.state_dir + ": " +
             std::strerror(errno));
  }
}

void watcher::pump_ready(const std::vector<pollfd>& ready_fds) {
  if (std::time(nullptr) >= next_sweep) {
    // The sweep may rewrite the journal from what the readers remember: none may be counting.
    for (auto& r : readers) r->finish();
    next_sweep = core->sweep(std::time(nullptr));
    if (sharer) keep_share_position();
  }
  const auto now = clock::now();
  bool trim_due = false;
  for (auto& r : readers) {
    if (!r->due(ready_fds, now)) continue;
    r->pump();
    publish();
    trim_due = r->take_caught_up() || trim_due;
  }
  // The rewrite takes what the readers remember, which stages that still count are changing.
  if (!counting_behind()) core->compact();
  // After the figures are out and the rewrite that follows a backlog is done: then the heap
  // has the most to give back, and no status waits on it.
  if (trim_due) ::malloc_trim(0);
}

void watcher::publish() {
  std::vector<control::source_row> rows;
  rows.reserve(readers.size());
  for (const auto& r : readers) rows.push_back(r->figures());
  scoped_hold hold(seen_mtx);
  seen = std::move(rows);
}

control::status_info watcher::status() {
  control::status_info info;
  info.dry_run = dry;
  info.started = started;
  info.version = THORNWALL_VERSION;
  if (!ready) return info;
  {
    scoped_hold hold(seen_mtx);
    info.sources = seen;
  }
  for (const auto& row : info.sources) info.lines += row.lines;
  info.failures_tracked = core->tracked();
  info.bans = core->bans();
  const sinks::figures f = core->firewall();
  info.firewall = f.kind;
  info.queued = f.queued;
  info.last_batch = f.last_batch;
  info.last_batch_ms = f.last_batch_ms;
  if (sharer) {
    const share::figures shared = sharer->figures_now();
    info.share = true;
    info.share_connected = shared.connected;
    info.share_connected_since = shared.connected_since;
    info.share_master = shared.master;
    info.share_published = shared.published;
    info.share_received = shared.received;
    info.share_applied = shared.applied;
    info.share_skipped = shared.skipped;
    info.share_held = shared.held;
    info.share_spooled = shared.spooled;
    info.share_dropped = shared.dropped;
    info.share_behind_ms = shared.behind_ms;
    info.share_held_origins = shared.held_origins;
  }
  return info;
}

std::vector<control::ban_row> watcher::list() {
  std::vector<control::ban_row> rows;
  if (!ready) return rows;
  for (const listed_ban& b : core->list()) {
    control::ban_row row;
    row.address = b.key;
    row.banned_at = b.term.at;
    row.lifts_at = b.term.expires;
    row.would_be = dry;
    row.pending = b.pending;
    row.offence = b.term.offence;
    // With sharing, every ban names its host, this one's too.
    row.origin = b.origin.empty() && sharer ? cfg.share->host_name : b.origin;
    rows.push_back(std::move(row));
  }
  return rows;
}

control::result watcher::ban(const std::string& address) {
  if (!ready) return {false, "the daemon is starting"};
  if (auto refused = core->ban(address)) return {false, *refused};
  return {};
}

control::result watcher::unban(const std::string& address) {
  if (!ready) return {false, "the daemon is starting"};
  const auto ip = address::parse(address);
  auto inside = [&](const std::string& banned_key) {
    const auto p = address::parse_prefix(banned_key);
    return ip && p && p->length < p->first.bits() && address::inside(*p, *ip);
  };
  if (auto refused = core->lift(address, inside)) return {false, *refused};
  return {true, {}, core->lifted() == address ? std::string() : core->lifted()};
}

control::result watcher::unban_everywhere(const std::string& address) {
  if (!ready) return {false, "the daemon is starting"};
  if (!sharer) return control::backend::unban_everywhere(address);
  if (!cfg.share->publish) return {false, "this host does not publish (share.publish = false)"};
  // Banned here or not, the other hosts may hold it: the lift goes to them either way.
  control::result here = unban(address);
  const std::string key = here.ok && !here.acted_on.empty() ? here.acted_on : address;
  if (!sharer->publish({key, 0, {}, "manual", /*lift=*/true})) {
    return {false, std::string(here.ok ? "lifted here, but " : "") +
                       "the lift could not be queued for the other hosts"};
  }
  return {true, {}, here.acted_on};
}

control::result watcher::release(const std::string& host) {
  if (!ready) return {false, "the daemon is starting"};
  if (!sharer) return control::backend::release(host);
  if (!sharer->release(host)) return {false, "not held"};
  return {};
}

control::result watcher::forget(const std::string& address) {
  if (!ready) return {false, "the daemon is starting"};
  if (auto refused = core->forget(address)) return {false, *refused};
  return {};
}

// The signals the daemon handles itself, read from a descriptor in its one loop.
int signal_descriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked in every thread: the engine's and the control socket's threads inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// A dry run's state directory, made once and removed with what is in it when the run ends.
struct scratch_state {
  std::string path;
  bool make() {
    char name[] = "/tmp/thornwalld-dry-run.XXXXXX";
    if (::mkdtemp(name) == nullptr) return false;
    path = name;
    return true;
  }
  ~scratch_state() {
    if (path.empty()) return;
    ::unlink((path + "/failures.journal").c_str());
    ::unlink((path + "/failures.journal.tmp").c_str());
    ::unlink((path + "/thornwall.db").c_str());
    ::rmdir(path.c_str());
  }
};

std::optional<config::settings> load_settings(const std::string& path) {
  config::loaded loaded = config::load(path);
  for (const auto& problem : loaded.problems) log_line(problem);
  return std::move(loaded.value);
}

}  // namespace

int run_daemon(const daemon_options& options) {
  // One heap for every thread: a backlog's threads would otherwise each leave an arena of their
  // own behind, holding megabytes among the few records that outlive them.
  ::mallopt(M_ARENA_MAX, 1);
  const int signals = signal_descriptor();
  if (signals < 0) {
    log_line(std::string("cannot take signals: ") + std::strerror(errno));
    return 1;
  }
  auto settings = load_settings(options.config_path);
  if (!settings) return 1;
  scratch_state dry_state;
  if (options.dry_run && !dry_state.make()) {
    log_line(std::string("cannot make a scratch directory: ") + std::strerror(errno));
    return 1;
  }
  auto running = std::make_unique<watcher>(*settings, dry_state.path);
  std::string error;
  if (!running->start(error)) {
    log_line("cannot start: " + error);
    return 1;
  }
  log_line(std::string(options.dry_run ? "dry run: " : "") + "thornwalld " THORNWALL_VERSION +
           " running with " + options.config_path);
  for (;;) {
    std::vector<pollfd> fds{{signals, POLLIN, 0}};
    int timeout_ms = -1;
    running->wait_set(fds, timeout_ms);
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      log_line(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP) {
          log_line("reloading " + options.config_path);
          auto fresh = load_settings(options.config_path);
          if (!fresh) {
            log_line("reload refused: the configuration has problems; carrying on as before");
            continue;
          }
          // The old daemon goes first: it holds the control socket, and its journal and ban
          // list are what the new one reads back.
          const config::settings old_settings = *settings;
          running.reset();
          running = std::make_unique<watcher>(*fresh, dry_state.path);
          if (running->start(error)) {
            settings = std::move(fresh);
            log_line("reloaded");
            continue;
          }
          log_line("reload failed: " + error + "; going back to the configuration before");
          running.reset();
          running = std::make_unique<watcher>(old_settings, dry_state.path);
          if (!running->start(error)) {
            log_line("cannot start again: " + error);
            return 1;
          }
          continue;
        }
        log_line(std::string("stopping on ") + ::strsignal(static_cast<int>(info.ssi_signo)));
        running.reset();
        log_line("stopped; bans in force stay");
        return 0;
      }
    }
    fds.erase(fds.begin());
    running->pump_ready(fds);
  }
}

}  // namespace quorvan
