#include "watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <malloc.h>

#include "address/prefix_set.hpp"
#include "config/policy.hpp"
#include "log.hpp"
#include "metrics/server.hpp"
#include "patterns/connection_memory.hpp"
#include "sinks/docker_host.hpp"
#include "sinks/firewalls.hpp"
#include "sinks/registry.hpp"
#include "state/journal.hpp"

namespace quorvan {

static_assert(state::connection_age == patterns::connection_memory::max_age,
              "the state journal keeps counted connections as long as the recogniser does");

watcher::~watcher() {
  control.reset();   // no request reaches a half-torn-down daemon
  served.reset();    // the textfile's last write holds what was counted until now
  if (allowed) allowed->stop();  // its thread lifts bans: none once the centre goes
  for (auto& r : readers) r->finish();  // what was read is counted, and shared
  if (fleet) fleet->stop();  // no failure of the fleet reaches the centre after it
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

bool watcher::whitelisted(const std::string& key) const { return allowed->whitelisted(key); }

status watcher::start() {
  // The whitelist as its files read now; its names are asked once the centre runs, and each
  // answer that adds an address lifts a ban of it.
  auto list = allow::allowlist::make(cfg.allow, [](const std::string& text) { log_line(text); });
  if (!list) return list.failure();
  allowed = std::move(*list);
  state::recovered kept;
  status s = start_centre(kept);
  if (s) s = start_blocklists();
  if (s) {
    allowed->start([this] {
      core->lift_whitelisted();
      if (blocks) blocks->whitelist_changed(allowed->learned());
    });
  }
  if (s) s = start_sharing(kept);
  if (s) s = start_readers(kept);
  if (s) s = start_control();
  if (s) s = start_metrics();
  return s;
}

status watcher::start_centre(state::recovered& kept) {
  centre_options options;
  options.rules = config::policy_of(cfg);
  const bool fleet_counts = cfg.share && cfg.share->count_failures && !dry;
  if (fleet_counts) {
    // The fleet's failures count apart, under the fleet's limits, beside every watch's own.
    options.rules.watches.push_back(share::fleet_watch);
    options.rules.per_watch[share::fleet_watch] = {cfg.share->fleet_window_minutes * 60,
                                                   cfg.share->fleet_fail_limit,
                                                   std::int64_t{cfg.share->fleet_ban_minutes} * 60};
    options.counted_failure = [this](const std::string& key, std::time_t when,
                                     const std::string& watch, const std::string& reason) {
      if (fleet && watch != share::fleet_watch) {
        fleet->publish({key, watch, reason, {}, static_cast<std::int64_t>(when), {}});
      }
    };
  }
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
  options.registry = &registry;
  options.made = [this](const decision& d, const std::string& reason) {
    if (!sharer) return;
    // The fleet's count bans on every host at once: the ban is sent by the first to claim it.
    std::string claim;
    if (reason.rfind("fleet ", 0) == 0) claim = d.key + " " + std::to_string(d.at);
    sharer->publish({d.key, static_cast<std::uint32_t>(d.expires - d.at), {}, reason, false},
                    std::move(claim));
  };
  std::unique_ptr<sinks::backend> firewall;
  if (dry) {
    firewall = sinks::recording_backend();
  } else {
    auto opened = sinks::open_firewall(cfg.firewall);
    if (!opened) return opened.failure();
    if (cfg.firewall.kind == "ufw") {
      if (std::string docker = sinks::docker_bypasses_ufw(); !docker.empty()) log_line("warning: " + docker);
    }
    firewall = std::move(*opened);
  }
  auto started = centre::start(std::move(options), std::move(firewall), kept);
  if (!started) return started.failure();
  core = std::move(*started);
  return {};
}

status watcher::start_blocklists() {
  if (dry) return {};
  if (cfg.blocklists.empty()) {
    // Lists taken out of the configuration (or a switch to ufw, which refuses them) block no
    // more. In ufw mode the daemon may not reach nftables: it looks only when it ran lists.
    if (status retired = blocklists::drop(cfg.firewall.kind == "nftables"); !retired) {
      log_line("blocklists: " + retired.cause());
    }
    return {};
  }
  blocklists::service_options wanted;
  wanted.lists = cfg.blocklists;
  wanted.state_dir = cfg.state_dir;
  wanted.early_drop = cfg.firewall.early_drop;
  wanted.never_block = cfg.allow.written;  // its names and files' entries: whitelist_changed()
  wanted.log = [](const std::string& text) { log_line(text); };
  auto kept = blocklists::keep(wanted, allowed->learned());
  if (!kept) return kept.failure().within("blocklists");
  blocks = std::move(*kept);
  return {};
}

status watcher::start_sharing(const state::recovered& kept) {
  if (cfg.share && !dry) {
    const std::string resume =
        share::load_position(cfg.state_dir, [](const std::string& text) { log_line(text); });
    share::options shared = *cfg.share;
    shared.state_dir = cfg.state_dir;  // the spool and the held origins outlast a restart
    sharer = std::make_unique<share::client>();
    const status shared_start = sharer->start(
        shared,
        [this](const share::shared_ban& b) {
          return b.lift ? core->lift_shared(b.address, b.origin)
                        : core->ban_shared(b.address, b.seconds, b.origin);
        },
        [](const std::string& text) { log_line(text); }, resume);
    if (!shared_start) return shared_start.within("share");
    sharer->register_figures(registry);
    if (shared.count_failures) {
      const auto at = kept.positions.find(share::fleet_source);
      fleet = std::make_unique<share::fleet_failures>();
      const status counting = fleet->start(
          shared,
          [this](const share::shared_failure& f) {
            const bool counts =
                !whitelisted(f.key) &&
                core->attempt(f.key, static_cast<std::time_t>(f.when), share::fleet_source, f.id,
                              {}, share::fleet_watch, "fleet " + f.pattern) !=
                    centre::tally::was_banned;
            if (!counts) core->moved(share::fleet_source, f.id);
          },
          [](const std::string& text) { log_line(text); },
          at == kept.positions.end() ? std::string() : at->second);
      if (!counting) return counting.within("share");
      fleet->register_figures(registry);
    }
  }
  answers_options answering;
  answering.dry_run = dry;
  answering.started = started;
  answering.whitelist = [this] { return allowed->rows(); };
  if (cfg.share) {
    answering.host_name = cfg.share->host_name;
    answering.publishes = cfg.share->publish;
  }
  if (blocks) {
    answering.blocklists = [lists = blocks] {
      std::vector<control::blocklist_row> rows;
      for (const auto& r : lists->lists()) {
        rows.push_back({r.name, r.source, r.entries, r.refreshed, r.validator, r.error});
      }
      return rows;
    };
  }
  replies = std::make_unique<answers>(std::move(answering), *core, sharer.get(), registry);
  return {};
}

status watcher::start_readers(const state::recovered& kept) {
  next_sweep = core->sweep(std::time(nullptr));
  for (const auto& wanted : cfg.watches) {
    auto made = reader::make(cfg, wanted, *allowed, *core, kept, &registry);
    if (!made) return made.failure();
    readers.push_back(std::move(*made));
  }
  // The first pump opens what each source reads (a first start takes its place at the end of a
  // file here), so that a line written once the daemon says it runs is never taken for history.
  pump_ready({});
  publish();
  return {};
}

status watcher::start_control() {
  auto started = control::server::start(cfg.control.socket, cfg.control.group, *replies,
                                         [](const std::string& text) { log_line(text); });
  if (!started) return started.failure();
  control = std::move(*started);
  return {};
}

status watcher::start_metrics() {
  auto started = metrics::server::start(cfg.metrics.value_or(metrics::options{}), registry,
                                         [](const std::string& text) { log_line(text); });
  if (!started) return status::failed("metrics: " + started.cause());
  served = std::move(*started);
  if (!served->where().empty()) log_line("serving metrics on " + served->where());
  return {};
}

void watcher::wait_set(std::vector<pollfd>& fds, int& timeout_ms) {
  const auto now = reader::clock::now();
  // The sweep is due on the wall clock's whole minute.
  auto next = now + std::chrono::seconds(std::max<std::time_t>(next_sweep - std::time(nullptr), 0));
  for (const auto& r : readers) {
    if (r->wait_fd() >= 0) fds.push_back({r->wait_fd(), POLLIN, 0});
    next = std::min(next, r->next_due());
  }
  if (next == reader::clock::time_point::max()) {
    timeout_ms = -1;
  } else {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(wait + 1, 0, 60'000));
  }
}

void watcher::keep_share_position() {
  const std::string id = sharer->last_id();
  if (!id.empty() && !share::keep_position(cfg.state_dir, id)) {
    log_line("share: cannot keep the last ban handled in " + cfg.state_dir + ": " +
             std::strerror(errno));
  }
}

namespace {

// How long a due sweep waits for a backlog to be read.
constexpr std::time_t longest_sweep_wait = 300;

}  // namespace

void watcher::pump_ready(const std::vector<pollfd>& ready_fds) {
  // A sweep ends the windows and bans that have lasted by the clock. While a backlog is read,
  // its unread lines are older than the clock, and would find windows and bans that the
  // lines before them left ended already: the sweep waits for it, a few minutes at most.
  const std::time_t wall = std::time(nullptr);
  const bool behind = std::any_of(readers.begin(), readers.end(),
                                  [](const std::unique_ptr<reader>& r) { return r->behind(); });
  if (wall >= next_sweep && (!behind || wall >= next_sweep + longest_sweep_wait)) {
    // The sweep may rewrite the journal from what the readers remember: none may be counting.
    for (auto& r : readers) r->finish();
    next_sweep = core->sweep(std::time(nullptr));
    if (sharer) keep_share_position();
  }
  const auto now = reader::clock::now();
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
  replies->sources(std::move(rows));
}

}  // namespace quorvan
