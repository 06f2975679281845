#include "watcher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "address/address.hpp"
#include "config/config.hpp"
#include "control/server.hpp"
#include "fail_rules.hpp"
#include "firewall/firewall.hpp"
#include "log.hpp"
#include "patterns/patterns.hpp"
#include "sources/sources.hpp"
#include "state/journal.hpp"
#include "thornwall/thornwall.hpp"

namespace quorvan {

namespace {

using clock = std::chrono::steady_clock;

// The cause of the last failed ban or lift on this thread, as the engine's hook heard it: the
// engine reports on the thread whose call caused the event, so a control request reads back the
// cause of its own call here.
thread_local std::string last_cause;

// One [[watch]] at work: its source, the service's recogniser and where the source stood last.
struct watched {
  config::watch wanted;
  std::unique_ptr<sources::source> source;
  std::unique_ptr<patterns::recogniser> recogniser;
  patterns::line_clock times;      // syslog times have no year: this source's year guess
  std::string written_position;    // the last position the journal has for this source
  clock::time_point due = clock::time_point::min();  // when a pump is due without an event
};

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
  // Pumps every source that is ready; waits at most until timeout for one to become ready.
  void pump_ready(const std::vector<pollfd>& ready);
  // The descriptors to wait on and how long to wait at most.
  void wait_set(std::vector<pollfd>& fds, int& timeout_ms);

  // The control socket's requests, on its thread.
  control::status_info status() override;
  std::vector<control::ban_row> list() override;
  control::result ban(const std::string& address) override;
  control::result unban(const std::string& address) override;
  control::result forget(const std::string& address) override;

 private:
  void take(watched& w, const sources::line& line);
  void heard(const thornwall_event& event);
  bool whitelisted(const std::string& canonical) const;
  void journal_failed(const std::string& cause);
  void publish();  // the reading loop's figures, for status() on the control thread

  const config::settings cfg;
  const bool dry;
  const std::time_t started = std::time(nullptr);
  const std::string dry_state_dir;              // dry run: where its journal lives
  std::unique_ptr<state::journal> journal;      // set by start(); appends serialise themselves
  std::unique_ptr<thornwall> engine;            // set by start(); thread-safe
  std::vector<watched> watches;                 // the reading loop's alone
  std::unique_ptr<control::server> control;     // started last, stopped first
  std::atomic<bool> ready{false};               // start() has finished: control may use engine
  mutable std::mutex seen_mtx;                  // guards seen
  std::vector<control::source_row> seen;        // the sources' figures after their last pump
  std::atomic<bool> journal_broken{false};      // the last append failed (logged once)
  mutable std::mutex dry_mtx;                   // guards would_have; taken under engine locks
  std::set<std::string> would_have;             // dry run: addresses it would have banned
};

watcher::~watcher() {
  ready = false;
  control.reset();   // no request reaches a half-torn-down daemon
  watches.clear();
  engine.reset();    // its last sweep may still lift due bans; bans in force stay
  journal.reset();
}

bool watcher::whitelisted(const std::string& canonical) const {
  const auto ip = address::parse(canonical);
  return ip && cfg.white.contains(*ip);
}

void watcher::journal_failed(const std::string& cause) {
  if (!journal_broken.exchange(true)) {
    log_line("state: " + cause + "; counts made now may be lost at a restart");
  }
}

void watcher::heard(const thornwall_event& event) {
  using kind = thornwall_event::kind;
  switch (event.what) {
    case kind::banned:
      if (dry) {
        {
          std::lock_guard<std::mutex> hold(dry_mtx);
          would_have.insert(event.address);
        }
        log_line("would ban " + event.address);
      } else {
        log_line("banned " + event.address + " for " + std::to_string(cfg.ban_minutes) + " min");
      }
      break;
    case kind::ban_failed:
      last_cause = event.cause;
      log_line("ban " + event.address + " failed: " + event.cause);
      break;
    case kind::lifted:
      log_line((dry ? "would lift " : "lifted ") + event.address);
      break;
    case kind::lift_failed:
      last_cause = event.cause;
      log_line("lift " + event.address + " failed: " + event.cause);
      break;
    case kind::list_failed:
      last_cause = event.cause;
      log_line("ban list: " + event.cause);
      break;
    case kind::pipe_failed:
      last_cause = event.cause;
      log_line("firewall command for " + event.address + " failed: " + event.cause);
      break;
  }
  // The failure that reached the limit has led to a ban record: a replay must not ask for it.
  if (journal && !event.address.empty() &&
      (event.what == kind::banned || event.what == kind::ban_failed ||
       event.what == kind::pipe_failed)) {
    if (!journal->banned(event.address)) journal_failed(journal->error());
  }
}

bool watcher::start(std::string& error) {
  // A dry run must leave the real state as it found it, or the next real run would skip the
  // lines this one read.
  const std::string state_dir = dry ? dry_state_dir : cfg.state_dir;
  const fail_rules rules{cfg.window_minutes * 60u, cfg.fail_limit};
  state::recovered kept;
  journal = state::journal::open(state_dir, rules, std::time(nullptr), kept, error);
  if (!journal) return false;

  thornwall_seams seams;
  if (dry) seams.wall = std::make_shared<recording_firewall>();
  seams.log = [this](const thornwall_event& event) { heard(event); };
  seams.write_ban_list = !dry;
  engine = std::make_unique<thornwall>(cfg.ban_minutes, cfg.window_minutes, cfg.fail_limit,
                                       cfg.ban_list, std::move(seams));

  std::size_t restored = 0;
  for (const auto& [address, record] : kept.records) {
    if (whitelisted(address) || engine->is_banned(address)) continue;
    restored += engine->restore_fail(address, record) ? 1 : 0;
  }
  if (restored != 0) {
    log_line("kept the failure records of " + std::to_string(restored) + " addresses");
  }
  for (const auto& address : kept.bans_not_made) {
    // The failure that reached the limit was counted, but the daemon died before its ban.
    if (!whitelisted(address) && !engine->is_banned(address)) engine->ban(address);
    if (!journal->banned(address)) journal_failed(journal->error());
  }

  for (const auto& wanted : cfg.watches) {
    watched w;
    w.wanted = wanted;
    std::vector<std::string> problems;
    w.recogniser = patterns::make_recogniser(wanted.service, cfg.services, problems);
    if (!w.recogniser) {
      error = problems.empty() ? "unknown service " + wanted.service : problems.front();
      return false;
    }
    auto problem = [](const std::string& text) { log_line(text); };
    if (!wanted.file.empty()) {
      w.source = sources::follow_file(wanted.file, problem);
    } else {
      std::optional<std::string> dir;
      if (!wanted.journal_dir.empty()) dir = wanted.journal_dir;
      w.source = sources::follow_journal(wanted.journal, dir, problem);
    }
    const auto at = kept.positions.find(w.source->name());
    w.written_position = at == kept.positions.end() ? std::string() : at->second;
    w.source->resume(w.written_position);
    log_line("watching " + w.source->name() + " for " + wanted.service);
    watches.push_back(std::move(w));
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

void watcher::take(watched& w, const sources::line& line) {
  std::string_view text = line.text;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  patterns::framed framed;
  if (line.program.empty() && !line.time) {
    framed = patterns::frame(text, w.times);
  } else {
    framed.program = line.program;
    framed.message = text;
    framed.time = line.time;
  }
  const patterns::match m = w.recogniser->classify(framed.program, framed.message);
  if (m.what != patterns::outcome::counted) return;
  if (cfg.white.contains(m.client) || engine->is_banned(m.address)) return;
  const std::time_t now = std::time(nullptr);
  const std::time_t when = framed.time ? std::min(*framed.time, now) : now;
  const std::string position = w.source->position();
  if (!journal->failure(m.address, when, w.source->name(), position)) {
    journal_failed(journal->error());
  } else {
    w.written_position = position;
  }
  log_line("failure of " + m.address + " (" + std::string(m.pattern) + ") in " +
           w.source->name());
  engine->fail(m.address, when);
}

void watcher::wait_set(std::vector<pollfd>& fds, int& timeout_ms) {
  const auto now = clock::now();
  auto next = clock::time_point::max();
  for (const auto& w : watches) {
    if (w.source->wait_fd() >= 0) fds.push_back({w.source->wait_fd(), POLLIN, 0});
    next = std::min(next, w.due);
  }
  if (next == clock::time_point::max()) {
    timeout_ms = -1;
  } else {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(wait + 1, 0, 60'000));
  }
}

void watcher::pump_ready(const std::vector<pollfd>& ready_fds) {
  const auto now = clock::now();
  for (auto& w : watches) {
    bool readable = false;
    for (const auto& p : ready_fds) {
      if (p.fd == w.source->wait_fd() && (p.revents & (POLLIN | POLLHUP | POLLERR))) readable = true;
    }
    if (!readable && w.due > now) continue;
    w.source->pump([&](const sources::line& line) { take(w, line); });
    const auto retry = w.source->retry_after();
    w.due = retry == std::chrono::milliseconds::max() ? clock::time_point::max()
                                                       : clock::now() + retry;
    publish();
    // Lines that counted nothing move the source on too; one append per pump, not per line.
    const std::string position = w.source->position();
    if (position != w.written_position) {
      if (journal->moved(w.source->name(), position)) {
        w.written_position = position;
      } else {
        journal_failed(journal->error());
      }
    }
  }
}

void watcher::publish() {
  std::vector<control::source_row> rows;
  rows.reserve(watches.size());
  for (const auto& w : watches) {
    rows.push_back({w.source->name(), w.source->lines_read(), w.source->problem()});
  }
  std::lock_guard<std::mutex> hold(seen_mtx);
  seen = std::move(rows);
}

control::status_info watcher::status() {
  control::status_info info;
  info.dry_run = dry;
  info.started = started;
  info.version = THORNWALL_VERSION;
  if (!ready) return info;
  {
    std::lock_guard<std::mutex> hold(seen_mtx);
    info.sources = seen;
  }
  for (const auto& row : info.sources) info.lines += row.lines;
  info.failures_tracked = engine->tracked();
  info.bans = engine->bans_in_force().size();
  return info;
}

std::vector<control::ban_row> watcher::list() {
  std::vector<control::ban_row> rows;
  if (!ready) return rows;
  // The engine's hook takes dry_mtx while the engine holds its ban-list lock, so the snapshot is
  // taken before dry_mtx, never under it.
  const std::vector<_ban> bans = engine->bans_in_force();
  std::lock_guard<std::mutex> hold(dry_mtx);
  for (const auto& b : bans) {
    rows.push_back({b.ip, b.ban_time,
                    b.ban_time + static_cast<std::time_t>(cfg.ban_minutes) * 60,
                    dry && would_have.count(b.ip) != 0});
  }
  return rows;
}

control::result watcher::ban(const std::string& address) {
  if (!ready) return {false, "the daemon is starting"};
  if (whitelisted(address)) return {false, "whitelisted"};
  if (engine->is_banned(address)) return {false, "already banned"};
  last_cause.clear();
  if (engine->ban(address)) return {};
  return {false, last_cause.empty() ? "the ban failed" : last_cause};
}

control::result watcher::unban(const std::string& address) {
  if (!ready) return {false, "the daemon is starting"};
  last_cause.clear();
  if (engine->lift(address) == 0) return {false, "not banned"};
  if (!last_cause.empty()) return {false, last_cause};
  return {};
}

control::result watcher::forget(const std::string& address) {
  if (!ready) return {false, "the daemon is starting"};
  if (!engine->unfail(address)) return {false, "no failures recorded"};
  if (!journal->forgot(address)) journal_failed(journal->error());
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
