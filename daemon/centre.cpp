#include "centre.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>

#include "ban_file.hpp"
#include "durable_file.hpp"
#include "sinks/firewall_switch.hpp"

namespace quorvan {

namespace {

std::string minutes(std::int64_t seconds) { return std::to_string(seconds / 60) + " min"; }

}  // namespace

centre::centre(centre_options options)
    : opts(std::move(options)), counting(opts.rules, /*sweep_origin=*/0) {
  ::quorvan::figures::registry& r = opts.registry ? *opts.registry : own_figures;
  const char* bans_help = "Bans made, by who made them: this host's counting, an admin, a peer";
  const char* origin[] = {"log", "manual", "peer"};
  for (std::size_t i = 0; i < bans_made.size(); ++i) {
    bans_made[i] = &r.counter_of("thornwall_bans_total", bans_help, {{"origin", origin[i]}});
  }
  const char* lifts_help = "Bans lifted, by why: their time ran out, an admin, a peer, the whitelist";
  const char* reason[] = {"expiry", "manual", "peer", "whitelist"};
  for (std::size_t i = 0; i < lifts_made.size(); ++i) {
    lifts_made[i] = &r.counter_of("thornwall_lifts_total", lifts_help, {{"reason", reason[i]}});
  }
  ban_latency = &r.histogram_of(
      "thornwall_ban_latency_seconds",
      "From counting the line that reached the limit to the firewall confirming the ban",
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60});
}

namespace {

bool v6_key(const std::string& key) { return key.find(':') != std::string::npos; }

}  // namespace

void centre::noted(const decision& d, made_by who) {
  bans_made[static_cast<std::size_t>(who)]->add();
  if (v6_key(d.key)) ++v6_bans;
  if (who == made_by::log) unconfirmed[d.key] = std::chrono::steady_clock::now();
}

void centre::noted(const decision& d, lifted_by why) {
  lifts_made[static_cast<std::size_t>(why)]->add();
  if (v6_key(d.key) && v6_bans != 0) --v6_bans;
  unconfirmed.erase(d.key);
}

result<std::unique_ptr<centre>> centre::start(centre_options options,
                                              std::unique_ptr<sinks::backend> firewall,
                                              state::recovered& kept) {
  const std::time_t now = std::time(nullptr);
  auto c = std::unique_ptr<centre>(new centre(std::move(options)));
  // Held until the centre is whole: once the sink's thread runs, its reports change counting.
  scoped_hold hold(c->mtx);
  // The journal's replay counts in the centre's own decider: its windows, bans and offences
  // are the centre's from here on.
  auto opened = state::journal::open(c->opts.state_dir, c->counting, now, kept);
  if (!opened) return opened.failure();
  c->journal = std::move(*opened);
  for (const auto& damage : kept.damaged) {
    c->opts.log("state: skipped a damaged record of " + c->journal->path() + ", " + damage);
  }
  if (kept.damaged_lines > kept.damaged.size()) {
    c->opts.log("state: skipped " + std::to_string(kept.damaged_lines) +
                " damaged records in all; the journal as read is kept in " + c->journal->path() +
                ".damaged");
  } else if (kept.damaged_lines != 0) {
    c->opts.log("state: the journal as read is kept in " + c->journal->path() + ".damaged");
  }
  c->journal->hold_failures(true);  // written per batch of lines: see flush()
  c->last_sweep = c->counting.rules().last_sweep(now);

  // The whitelist may have grown while the daemon was stopped: its keys count nothing now.
  std::vector<std::string> white_windows;
  for (const auto& [window, record] : c->counting.open_windows()) {
    const std::string key(key_of(window));
    if (c->opts.whitelisted(key)) white_windows.push_back(key);
  }
  for (const auto& key : white_windows) c->counting.forget(key);
  const std::size_t restored = c->counting.tracked();
  if (restored != 0) {
    c->opts.log("kept the failure records of " + std::to_string(restored) + " addresses");
  }
  std::vector<std::string> unapplied;
  for (const auto& [key, b] : kept.bans) {
    if (!b.origin.empty()) c->origins[key] = b.origin;
    if (!b.applied) unapplied.push_back(key);
  }
  // Bans the list holds and the journal does not (an older version's, or a journal lost): their
  // rules are in the firewall, so they are kept and lifted in due course like any other.
  std::vector<_ban> listed;
  if (!read_ban_list(c->opts.ban_list, listed) && errno != ENOTDIR) {
    // Writing over a list that could not be read would orphan the rules it names; a path
    // through a plain file holds no list to orphan.
    const int cause = errno;
    return status::from_errno("cannot read the ban list " + c->opts.ban_list, cause);
  }
  for (const auto& b : listed) {
    if (c->counting.banned(b.ip)) continue;
    c->counting.restore_ban(b.ip, {b.ban_time, c->counting.rules().ban_expiry(b.ban_time)});
    c->journalled(c->journal->decided({decision::kind::ban, b.ip, b.ban_time,
                                       c->counting.rules().ban_expiry(b.ban_time)}));
    c->journalled(c->journal->applied({decision::kind::ban, b.ip, b.ban_time, 0}));
  }

  std::vector<sinks::change> in_force;
  for (const auto& [key, term] : c->counting.in_force()) {
    in_force.push_back({sinks::change::verb::ban, key,
                        std::max<std::int64_t>(static_cast<std::int64_t>(term.expires) - now, 1)});
  }
  centre* self = c.get();
  sinks::sink::hooks on;
  on.report = [self](const std::vector<decision>& batch,
                     const std::vector<sinks::outcome>& results) {
    self->outcomes(batch, results);
  };
  // A backlog's bans are written with the failures held around them: the writes go before
  // the firewall hears of them.
  on.before_batch = [self] { self->flush(); };
  on.after_batch = [self] { self->write_ban_list(); };
  // What the firewall must hold when it lost its rules: every ban with time left now.
  on.in_force = [self] {
    std::vector<sinks::change> bans;
    const std::time_t now = std::time(nullptr);
    scoped_hold hold(self->mtx);
    bans.reserve(self->counting.in_force().size());
    for (const auto& [key, term] : self->counting.in_force()) {
      if (term.expires > now) {
        bans.push_back({sinks::change::verb::ban, key, static_cast<std::int64_t>(term.expires - now)});
      }
    }
    return bans;
  };
  on.log = c->opts.log;
  on.registry = c->opts.registry;
  if (c->opts.registry) {
    namespace fig = ::quorvan::figures;
    c->registered_.push_back(c->opts.registry->computed(
        "thornwall_failures_tracked", "Keys with a failure window open", fig::kind::gauge, {},
        [self] { return static_cast<double>(self->tracked()); }));
    const char* in_force_help = "Bans in force, by the family of their addresses";
    c->registered_.push_back(c->opts.registry->computed(
        "thornwall_bans_in_force", in_force_help, fig::kind::gauge, {{"family", "ipv4"}},
        [self] {
          // Two stores apart: a reading between them must not wrap.
          return std::max(0.0, static_cast<double>(self->bans()) -
                                   static_cast<double>(self->v6_bans_now.load()));
        }));
    c->registered_.push_back(c->opts.registry->computed(
        "thornwall_bans_in_force", in_force_help, fig::kind::gauge, {{"family", "ipv6"}},
        [self] { return static_cast<double>(self->v6_bans_now.load()); }));
  }
  // A switch of firewall moves the bans in force (a dry run touches no firewall, old or new).
  sinks::sink::handover move;
  if (!c->opts.dry_run) {
    move = sinks::plan_handover(c->opts.state_dir, firewall->kind(), in_force,
                                kept.lifts_not_applied, c->opts.log);
  }
  auto started = sinks::sink::start(std::move(firewall), in_force, std::move(on), std::move(move));
  if (!started) return started.failure();
  c->sink = std::move(*started);

  // What a crash left between a decision and the firewall's confirmation goes again, in order.
  for (const auto& key : kept.lifts_not_applied) {
    c->sink->push({decision::kind::lift, key, now, now}, now, /*again=*/true);
  }
  for (const auto& key : unapplied) {
    const ban_term& term = c->counting.in_force().at(key);
    c->sink->push({decision::kind::ban, key, term.at, term.expires}, now, /*again=*/true);
  }
  for (const auto& [key, term] : c->counting.in_force()) c->v6_bans += v6_key(key) ? 1 : 0;
  // The failure that reached the limit was counted, but an older version died before its ban.
  for (const auto& key : kept.bans_not_made) {
    if (c->opts.whitelisted(key)) continue;
    if (auto d = c->counting.ban(key, now)) {
      c->journalled(c->journal->decided(*d));
      c->noted(*d, made_by::log);
      c->decided(*d);
    }
  }
  // A reload's new whitelist keeps its word: a ban it now covers is lifted at once.
  c->lift_covered(now);
  c->keep_figures();
  hold.unlock();
  c->write_ban_list();
  // The replay, the list and the firewall's start held a copy or two of every ban for a moment;
  // the allocator keeps what they freed among the bans that stay (100,000 bans: 190 MB resident
  // where 28 MB are in use) unless asked to give it back.
  ::malloc_trim(0);
  return c;
}

centre::~centre() {
  if (sink) sink->stop();
}

void centre::lift_covered(std::time_t now) {
  std::vector<std::string> covered;
  for (const auto& [key, term] : counting.in_force()) {
    if (opts.whitelisted(key)) covered.push_back(key);
  }
  for (const auto& key : covered) {
    if (auto d = counting.lift(key, now)) {
      opts.log("lifting " + key + ": the whitelist covers it now");
      journalled(journal->decided(*d));
      noted(*d, lifted_by::whitelist);
      decided(*d);
    }
  }
}

void centre::lift_whitelisted() {
  const changing hold(*this);
  lift_covered(std::time(nullptr));
}

void centre::journalled(const status& written) {
  if (!written && !journal_broken) {
    journal_broken = true;
    opts.log("state: " + written.cause() + "; counts made now may be lost at a restart");
  }
}

void centre::decided(const decision& d) {
  if (d.what == decision::kind::lift) origins.erase(d.key);
  listed(d);
  sink->push(d, std::time(nullptr));
}

centre::tally centre::attempt(const std::string& key, std::time_t when, const std::string& source,
                              std::string_view position, const std::string& connection,
                              const std::string& watch, const std::string& reason,
                              const std::function<void()>& counted) {
  const changing hold(*this);
  // Late lines of a banned address, or of a connection opened before its ban, count nothing;
  // the reading loop records where the source stands after its batch of lines. A ban over by
  // the line's time ends there, as the scan ends it, though no sweep has lifted it yet.
  bool held = false;
  std::optional<decision> lifted;
  const std::optional<decision> d =
      counting.attempt_after_due_lift(key, when, held, lifted, watch);
  if (lifted) {
    journalled(journal->decided(*lifted));
    noted(*lifted, lifted_by::expiry);
    decided(*lifted);
  }
  if (held) return tally::was_banned;
  if (counted) counted();
  if (opts.counted_failure) opts.counted_failure(key, when, watch, reason);
  journalled(journal->failure(key, when, source, position, d ? &*d : nullptr, connection, watch));
  if (!d) return tally::counted;
  noted(*d, made_by::log);
  decided(*d);
  if (opts.made) opts.made(*d, reason);
  return tally::banned;
}

std::string_view centre::attempts(const std::vector<prepared_failure>& failures,
                                  const std::string& source, const std::string& watch,
                                  const std::function<void(std::size_t)>& banned) {
  // Failures counted under one hold of the lock: short enough a wait for the other threads.
  constexpr std::size_t run = 256;
  // The window table is large and read at random: each window is asked for some failures
  // before its own, and the failure's own key before that.
  constexpr std::size_t ahead = 8, key_ahead = 16;
  std::string_view recorded;
  // The journal lines and log lines not written yet: while failures' texts follow each other,
  // one run of them.
  std::string_view lines, notes, position;  // position: the source's after the last in lines
  auto write_lines = [&]() REQUIRES(mtx) {
    if (lines.empty()) return;
    journalled(journal->failures(lines, source, position));
    recorded = position;
    lines = {};
  };
  auto write_notes = [&] {
    if (!notes.empty()) opts.log_lines(notes);
    notes = {};
  };
  // Adds more to the run r, first writing r when more does not follow it.
  auto add = [&](std::string_view& r, std::string_view more, auto&& write) REQUIRES(mtx) {
    if (!r.empty() && r.data() + r.size() != more.data()) write();
    r = r.empty() ? more : std::string_view(r.data(), r.size() + more.size());
  };
  // The run's bans, for the firewall once the run is recorded, each after the lift of a due ban
  // of its key that came before it.
  std::vector<decision> bans;
  std::vector<std::size_t> banning;  // the failure that led to each ban
  bans.reserve(run);
  banning.reserve(run);
  for (std::size_t begin = 0; begin < failures.size(); begin += run) {
    const std::size_t end = std::min(failures.size(), begin + run);
    const changing hold(*this);
    for (std::size_t i = begin; i < end; ++i) {
      if (i + key_ahead < failures.size()) __builtin_prefetch(failures[i + key_ahead].key->data());
      if (i + ahead < failures.size()) counting.prefetch(*failures[i + ahead].key, watch);
      const prepared_failure& f = failures[i];
      // As attempt(): a banned key's failures count nothing, nor those inside a banned prefix.
      bool held = false;
      for (std::uint32_t n = 0; n < f.attempts; ++n) {
        std::optional<decision> lifted;
        const std::optional<decision> d =
            counting.attempt_after_due_lift(*f.key, f.when, held, lifted, watch);
        if (lifted) {
          write_lines();  // the failures before it go first
          journalled(journal->decided(*lifted));
          noted(*lifted, lifted_by::expiry);
          origins.erase(lifted->key);
          bans.push_back(*lifted);
        }
        if (held) break;
        if (n == 0) {
          add(notes, f.note, write_notes);
          if (opts.counted_failure) {
            opts.counted_failure(*f.key, f.when, watch, f.reason ? *f.reason : std::string());
          }
        }
        if (!d) {
          add(lines, f.lines, write_lines);
          position = f.position;
          continue;
        }
        // The failures before it go first. The ban's record is held with the rest, and
        // written before its firewall change; the log lines wait for the run's end, before
        // any of the ban's own.
        write_lines();
        journalled(journal->failure(*f.key, f.when, source, f.position, &*d, *f.connection, watch,
                              /*hold_ban=*/true));
        recorded = f.position;
        noted(*d, made_by::log);
        bans.push_back(*d);
        banning.push_back(i);
        break;
      }
    }
    write_notes();
    write_lines();
    if (!bans.empty()) {
      if (banned) {
        for (const std::size_t i : banning) banned(i);
      }
      // One wake of the firewall's thread for the run's bans; it writes what the journal holds
      // before it changes the firewall.
      for (const decision& d : bans) listed(d);
      sink->push(bans, std::time(nullptr));
      if (opts.made) {
        std::size_t b = 0;
        for (const decision& d : bans) {
          if (d.what == decision::kind::ban) opts.made(d, *failures[banning[b++]].reason);
        }
      }
      bans.clear();
      banning.clear();
    }
  }
  return recorded;
}

void centre::compact_journal() {
  journalled(journal->compact_if_grown(counting, opts.connections));
}

void centre::flush() {
  // The journal orders its own writes: the counting need not wait for them.
  auto written = journal->flush();
  if (written) return;
  scoped_hold hold(mtx);
  journalled(written);
}

void centre::compact() {
  scoped_hold hold(mtx);
  compact_journal();
}

void centre::moved(const std::string& source, const std::string& position) {
  scoped_hold hold(mtx);
  journalled(journal->moved(source, position));
}

bool centre::banned(const std::string& key) const {
  scoped_hold hold(mtx);
  return counting.banned(key);
}

std::optional<std::string> centre::ban(const std::string& key) {
  if (opts.whitelisted(key)) return "whitelisted";
  const changing hold(*this);
  const std::optional<decision> d = counting.ban(key, std::time(nullptr));
  if (!d) return "already banned";
  journalled(journal->decided(*d));
  noted(*d, made_by::manual);
  decided(*d);
  if (opts.made) opts.made(*d, "manual");
  return std::nullopt;
}

bool centre::ban_shared(const std::string& key, std::int64_t seconds, const std::string& origin) {
  if (opts.whitelisted(key)) return false;
  const changing hold(*this);
  const std::optional<decision> d = counting.ban_as_given(key, std::time(nullptr), seconds);
  if (!d) return false;
  opts.log("ban of " + key + " for " + minutes(seconds) + " shared by " + origin);
  journalled(journal->decided(*d, origin));
  noted(*d, made_by::peer);
  decided(*d);
  origins[key] = origin;
  return true;
}

bool centre::lift_shared(const std::string& key, const std::string& origin) {
  const changing hold(*this);
  const std::optional<decision> d = counting.lift(key, std::time(nullptr));
  if (!d) return false;
  opts.log("lift of " + key + " everywhere, asked on " + origin);
  journalled(journal->decided(*d));
  noted(*d, lifted_by::peer);
  decided(*d);
  return true;
}

std::optional<std::string> centre::lift(const std::string& key,
                                        const std::function<bool(const std::string&)>& inside) {
  const changing hold(*this);
  std::optional<decision> d = counting.lift(key, std::time(nullptr));
  if (!d && inside) {
    // An address inside a banned prefix lifts that prefix.
    for (const auto& [banned_key, term] : counting.in_force()) {
      if (inside(banned_key)) {
        const std::string prefix = banned_key;
        d = counting.lift(prefix, std::time(nullptr));
        break;
      }
    }
  }
  if (!d) return "not banned";
  journalled(journal->decided(*d));
  noted(*d, lifted_by::manual);
  decided(*d);
  lifted_key = d->key;
  return std::nullopt;
}

std::optional<std::string> centre::forget(const std::string& key) {
  const changing hold(*this);
  if (!counting.forget(key)) return "no failures recorded";
  journalled(journal->forgot(key));
  return std::nullopt;
}

std::time_t centre::sweep(std::time_t now) {
  const changing hold(*this);
  const std::time_t due = counting.rules().last_sweep(now);
  if (due > last_sweep) {
    last_sweep = due;
    for (const decision& d : counting.sweep(due)) {
      journalled(journal->decided(d));
      noted(d, lifted_by::expiry);
      decided(d);
    }
  }
  // The firewall's confirmations wait with the failures for the next write; an idle daemon's
  // are written here, within a minute.
  journalled(journal->flush());
  compact_journal();
  return last_sweep + static_cast<std::time_t>(sweep_period);
}

void centre::outcomes(const std::vector<decision>& batch,
                      const std::vector<sinks::outcome>& results) {
  std::string lines;  // the batch's log lines, in one go
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::size_t line_at = lines.size();
    const decision& d = batch[i];
    const sinks::outcome& o = results[i];
    const bool ban = d.what == decision::kind::ban;
    if (!o.ok) {
      // A refused ban stays recorded, and is lifted in due course like any other.
      lines += (ban ? "ban " : "lift ") + d.key + " failed: " + o.cause;
    } else if (ban) {
      // A dry run says what a real one would, but that the firewall was never asked.
      lines += (opts.dry_run ? "would ban " : "banned ") + d.key + " for " +
               minutes(d.expires - d.at) +
               (d.offence > 1 ? " (offence " + std::to_string(d.offence) + ")" : "") +
               (o.cause.empty() || opts.dry_run ? "" : "; " + o.cause);
    } else if (opts.dry_run) {
      lines += "would lift " + d.key;
    } else {
      lines += "lifted " + d.key;
    }
    // A firewall's answer may run over several lines; the log's line is one.
    std::replace_if(lines.begin() + static_cast<std::ptrdiff_t>(line_at), lines.end(),
                    [](char c) { return c == '\n' || c == '\r'; }, ' ');
    lines += '\n';
  }
  opts.log_lines(lines);
  const auto now = std::chrono::steady_clock::now();
  scoped_hold hold(mtx);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (results[i].ok) journalled(journal->applied(batch[i]));
    if (!results[i].ok || batch[i].what != decision::kind::ban || unconfirmed.empty()) continue;
    if (const auto it = unconfirmed.find(batch[i].key); it != unconfirmed.end()) {
      ban_latency->observe(std::chrono::duration<double>(now - it->second).count());
      unconfirmed.erase(it);
    }
  }
}

void centre::listed(const decision& d) {
  if (!opts.write_ban_list || list_whole) return;
  if (d.what == decision::kind::ban) {
    list_added.push_back({d.key, d.at});
  } else {
    // A line leaves the file only with a rewrite.
    list_whole = true;
    list_added.clear();
  }
}

void centre::write_ban_list() {
  if (!opts.write_ban_list) return;
  // Held across the snapshot and the write: the file's writes go in the order of the changes.
  scoped_hold writing(list_mtx);
  for (;;) {
    std::vector<_ban> bans;
    bool whole = false;
    {
      scoped_hold hold(mtx);
      whole = list_whole;
      if (whole) {
        bans.reserve(counting.in_force().size());
        for (const auto& [key, term] : counting.in_force()) bans.push_back({key, term.at});
        list_whole = false;
        list_added.clear();
      } else {
        bans.swap(list_added);
      }
    }
    if (!whole) {
      // Bans alone since the last write: their lines go on the end, in the order they were
      // made (a rewrite orders them by time too). After a failed append, which may have left
      // part of a line, the file is rewritten whole at once.
      if (bans.empty() || append_lines(opts.ban_list, render_ban_list(bans))) return;
      scoped_hold hold(mtx);
      list_whole = true;
      continue;
    }
    std::sort(bans.begin(), bans.end(), [](const _ban& a, const _ban& b) {
      return a.ban_time != b.ban_time ? a.ban_time < b.ban_time : a.ip < b.ip;
    });
    const status written = replace_durably(opts.ban_list, render_ban_list(bans));
    if (written) return;
    opts.log("ban list: " + written.cause());
    scoped_hold hold(mtx);
    list_whole = true;  // the next batch tries again
    return;
  }
}

std::vector<listed_ban> centre::list() const {
  std::vector<listed_ban> rows;
  {
    scoped_hold hold(mtx);
    for (const auto& [key, term] : counting.in_force()) {
      const auto from = origins.find(key);
      rows.push_back({key, term, false, from == origins.end() ? std::string() : from->second});
    }
  }
  for (auto& row : rows) {
    row.pending = sink->pending(row.key);
    row.held = sink->held(row.key);
  }
  std::sort(rows.begin(), rows.end(), [](const listed_ban& a, const listed_ban& b) {
    return a.term.at != b.term.at ? a.term.at < b.term.at : a.key < b.key;
  });
  return rows;
}

void centre::keep_figures() {
  tracked_now.store(counting.tracked(), std::memory_order_relaxed);
  bans_now.store(counting.in_force().size(), std::memory_order_relaxed);
  v6_bans_now.store(v6_bans, std::memory_order_relaxed);
}

std::size_t centre::tracked() const { return tracked_now.load(std::memory_order_relaxed); }

std::size_t centre::bans() const { return bans_now.load(std::memory_order_relaxed); }

sinks::figures centre::firewall() const { return sink->now(); }

}  // namespace quorvan
