/*
 * Answers the control side's questions and carries out its orders, on top of the ban core, the
 * metric figures and, where sharing is on, the sharer. Questions copy the current state into plain
 * rows; orders come back as done or as refused with a reason. Only the source rows are kept here,
 * under mtx_; the rest is asked for at each call. The whitelist, the blocklists and the sharer are
 * optional, and each is tested before use.
 */
#include "answers.hpp"

#include "address/address.hpp"
#include "address/prefix_set.hpp"
#include "metrics/exposition.hpp"

namespace quorvan {

// Replaces all the rows at once; status() fills in their line counts on its own copy.
void answers::sources(std::vector<control::source_row> rows) {
  scoped_hold hold(mtx_);
  sources_ = std::move(rows);
}

control::status_info answers::status() {
  control::status_info info;
  info.dry_run = opts_.dry_run;
  info.started = opts_.started;
  info.version = THORNWALL_VERSION;
  // Figures are converted to whole numbers by dropping any fraction; durations below call value()
  // directly to keep theirs.
  auto count = [&](std::string_view name, const figures::labels& with = {}) {
    return static_cast<std::uint64_t>(figures_.value(name, with));
  };
  {
    // The lock covers the copy alone, so the figure lookups that follow do not hold up sources().
    scoped_hold hold(mtx_);
    info.sources = sources_;
  }
  for (auto& row : info.sources) {
    // Each source has its own labelled counter, found by the row's name; the total is the sum over
    // the sources listed now.
    row.lines = count("thornwall_lines_read_total", {{"source", row.name}});
    info.lines += row.lines;
  }
  if (opts_.whitelist) {
    for (const allow::row& w : opts_.whitelist()) {
      control::allow_row row;
      row.kind = w.is_file ? "file" : "name";
      row.source = w.source;
      row.addresses = w.addresses;
      row.entries = w.entries;
      row.bad_lines = w.bad_lines;
      row.next_lookup = static_cast<std::time_t>(w.next_lookup);
      row.problem = w.problem;
      info.whitelist.push_back(std::move(row));
    }
  }
  info.failures_tracked = count("thornwall_failures_tracked");
  info.bans = static_cast<std::uint64_t>(figures_.total("thornwall_bans_in_force"));
  info.queued = count("thornwall_firewall_queue");
  info.last_batch = count("thornwall_firewall_last_batch_size");
  info.last_batch_ms = figures_.value("thornwall_firewall_last_batch_seconds") * 1000;
  info.firewall_retrying = count("thornwall_firewall_retrying");
  // What words say, the firewall's kind and what it last found, it tells itself.
  const sinks::figures f = core_.firewall();
  info.firewall = f.kind;
  info.firewall_restored_at = f.restored_at;
  info.firewall_restored = f.restored;
  info.firewall_problem = f.problem;
  if (opts_.blocklists) info.blocklists = opts_.blocklists();
  if (sharer_) {
    const share::figures shared = sharer_->figures_now();
    info.share = true;
    info.share_connected = shared.connected;
    info.share_connected_since = shared.connected_since;
    info.share_master = shared.master;
    auto entries = [&](const char* direction, const char* result) {
      return count("thornwall_share_entries_total", {{"direction", direction}, {"result", result}});
    };
    info.share_published = entries("sent", "published");
    info.share_dropped = entries("sent", "dropped");
    info.share_applied = entries("received", "applied");
    // Received means applied plus unchanged: 7 applied and 3 unchanged show as 10. Skipped, held
    // and refused entries are not in it and are shown apart.
    info.share_received = info.share_applied + entries("received", "unchanged");
    info.share_skipped = entries("received", "skipped");
    info.share_held = entries("received", "held");
    // Refusals are counted in two metrics, single entries and share failures, and shown as one
    // sum.
    info.share_refused = entries("received", "refused") +
                         count("thornwall_share_failures_total",
                               {{"direction", "received"}, {"result", "refused"}});
    info.share_spooled = count("thornwall_share_spooled");
    // Adding 0.5 before the cast rounds to the nearest millisecond: 1.2346 s is 1234.6 ms and
    // shows as 1235.
    info.share_behind_ms =
        static_cast<std::uint64_t>(figures_.value("thornwall_share_behind_seconds") * 1000 + 0.5);
    info.share_held_origins = shared.held_origins;
  }
  return info;
}

std::string answers::metrics() { return metrics::render(figures_); }

std::vector<control::ban_row> answers::list() {
  std::vector<control::ban_row> rows;
  for (const listed_ban& b : core_.list()) {
    control::ban_row row;
    row.address = b.key;
    row.banned_at = b.term.at;
    row.lifts_at = b.term.expires;
    // The dry-run setting applies to the whole daemon, so every row of one listing carries the
    // same value.
    row.would_be = opts_.dry_run;
    row.pending = b.pending;
    row.in_firewall = b.held;
    row.offence = b.term.offence;
    // With sharing, every ban names its host, this one's too.
    row.origin = b.origin.empty() && sharer_ ? opts_.host_name : b.origin;
    rows.push_back(std::move(row));
  }
  return rows;
}

control::change_result answers::ban(const std::string& address) {
  if (auto why = core_.ban(address)) return control::refused(*why);
  return control::done();
}

control::change_result answers::unban(const std::string& address) {
  const auto ip = address::parse(address);
  auto inside = [&](const std::string& banned_key) {
    const auto p = address::parse_prefix(banned_key);
    return ip && p && p->length < p->first.bits() && address::inside(*p, *ip);
  };
  if (auto why = core_.lift(address, inside)) return control::refused(*why);
  // An empty result means that what was lifted is what was asked for; otherwise it names the ban
  // that was lifted, such as the range around the address.
  return control::done(core_.lifted() == address ? std::string() : core_.lifted());
}

control::change_result answers::unban_everywhere(const std::string& address) {
  if (!sharer_) return control::backend::unban_everywhere(address);
  if (!opts_.publishes) return control::refused("this host does not publish (share.publish = false)");
  // Banned here or not, the other hosts may hold it: the lift goes to them either way.
  const control::change_result here = unban(address);
  // A refusal by unban() is not returned here; it only leaves acted_on empty.
  const std::string acted_on = here ? *here : std::string();
  const std::string key = acted_on.empty() ? address : acted_on;
  if (!sharer_->publish({key, 0, {}, "manual", /*lift=*/true})) {
    // A local lift is not undone when queueing fails, so the refusal says that it took place.
    return control::refused(std::string(here ? "lifted here, but " : "") +
                            "the lift could not be queued for the other hosts");
  }
  return control::done(acted_on);
}

control::change_result answers::release(const std::string& host) {
  if (!sharer_) return control::backend::release(host);
  if (!sharer_->release(host)) return control::refused("not held");
  return control::done();
}

control::change_result answers::forget(const std::string& address) {
  if (auto why = core_.forget(address)) return control::refused(*why);
  return control::done();
}

}  // namespace quorvan
