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

// A failure of a line as the centre takes it, its strings made.
struct counted_failure {
  std::time_t when = 0;
  std::uint32_t attempts = 1;
  bool alone = false;       // counted alone: its prefix holds a whitelisted address
  bool is_v4 = false;
  std::string_view pattern;
  std::string key;          // what it is counted and banned under
  std::string address;
  std::string connection;   // the key of the connection it counted, or ""
};

// A failure of a backlog's line as its settling in line order leaves it, for the workers to make
// a counted_failure of. Small and without strings: one thread writes thousands of them a batch,
// and another reads them.
struct settled_failure {
  std::uint32_t index = 0;  // its line in the batch
  std::uint32_t attempts = 1;
  std::time_t when = 0;
  std::string_view pattern;
  address::ip client;
  std::optional<patterns::connection> remembered;
};

// One [[watch]] at work: its source, the service's recogniser and where the source stood last.
struct watched {
  config::watch wanted;
  std::unique_ptr<sources::source> source;
  std::unique_ptr<patterns::recogniser> recogniser;
  patterns::line_clock times;      // syslog times have no year: this source's year guess
  std::string name;                // what its failures are counted under
  int v4_prefix = 32, v6_prefix = 128;  // addresses are counted and banned per such prefix
  std::string written_position;    // the last position the journal has for this source
  std::string journal_watch;       // name as the journal writes it
  std::string reason;              // what counted the last failure ("sshd sshd-failed-password")
  std::string_view reason_pattern;  // the recogniser's pattern id that reason was made of
  clock::time_point due = clock::time_point::min();  // when a pump is due without an event
  std::vector<std::unique_ptr<scan::batch>> spare;  // batches an earlier pump filled, to reuse
  // The settling's own room for a batch's failures, copied to the batch whole: the batch's
  // room was last read on other cores, and filled a failure at a time it cost a trip to them
  // for each.
  std::vector<settled_failure> settling;
  bool in_backlog = false;  // a pump since the source last caught up ran its batches on threads
  // Lines handed to the stages and not counted yet, which the source's figures leave out.
  std::shared_ptr<std::atomic<std::uint64_t>> in_stages =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // A backlog's stages, kept from one pump to the next while the source has more to read at
  // once, so that the counting goes on while the next pump reads. Last: it goes first, and its
  // threads use the rest.
  std::unique_ptr<scan::batch_pipeline> stages;
};

// What the reading loop keeps of a batch's lines besides their text, and what the stages make
// of them. It stays with its batch when the batch is used again, so that its strings keep their
// room.
struct batch_lines {
  std::string positions;  // where the source stands after each line, end to end
  std::vector<std::uint32_t> position_ends;
  std::vector<scan::event> events;        // the workers' reading
  std::vector<settled_failure> failures;  // the first `counted` are the batch's, in line order
  std::size_t counted = 0;
  std::vector<counted_failure> made;            // of failures, by the workers
  std::vector<centre::prepared_failure> ready;  // of made, as the centre takes them
  std::deque<std::string> reasons;              // what counted them, by pattern
  // Their journal lines and log lines, each failure's after the one before, so that the
  // centre appends the lines of failures that follow each other in one go.
  std::string journal_text, notes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> text_ends;  // where each failure's end

  std::string_view position(std::uint32_t line) const {
    const std::uint32_t begin = line == 0 ? 0 : position_ends[line - 1];
    return std::string_view(positions).substr(begin, position_ends[line] - begin);
  }
};

// A counted failure of client (whose canonical text is address) at when, read by w's pattern,
// as the centre takes it; f's strings keep their room.
void make_failure(const watched& w, const address::prefix_set& white, const address::ip& client,
                  std::string_view address, const std::optional<patterns::connection>& remembered,
                  std::string_view pattern, std::uint32_t attempts, std::time_t when,
                  counted_failure& f) {
  f.when = when;
  f.attempts = attempts;
  f.is_v4 = client.is_v4;
  f.pattern = pattern;
  // The key counted and banned: the address, or the prefix it lies in. A prefix that holds a
  // whitelisted address is never banned whole; its offender is counted alone.
  f.alone = false;
  f.key = address::ban_key(client, address, w.v4_prefix, w.v6_prefix, white, &f.alone);
  f.connection.clear();
  if (remembered) {
    const bool same =
        remembered->client.bytes == client.bytes && remembered->client.is_v4 == client.is_v4;
    patterns::append_key(f.connection, *remembered,
                         same ? address : address::to_text(remembered->client));
  }
  f.address.assign(address);
}

// The log's line of a failure f of w's, appended to out.
void append_note(std::string& out, const watched& w, const counted_failure& f) {
  out.append("failure of ").append(f.address);
  if (f.key != f.address) out.append(" in ").append(f.key);
  out.append(" (").append(f.pattern).append(") in ").append(w.source->name());
}

batch_lines& lines_of(scan::batch& b) { return *static_cast<batch_lines*>(b.read.get()); }

// A batch of a backlog holds about this much text, or this many lines: few hand-overs between
// threads, and a batch's worth of lines is what a pump holds before it starts them.
constexpr std::size_t batch_text = 512 * 1024;
constexpr std::size_t batch_most_lines = 8192;

// The threads that frame and read a backlog's lines besides the reading loop, the one that
// settles them and the one that counts them: past a few the counting is the limit.
unsigned backlog_workers() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores > 3 ? cores - 3 : 1u, 1u, 4u);
}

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
  void take(watched& w, const sources::line& line);
  // A pump of a source whose recogniser reads apart: its lines in batches, read by a pool of
  // workers and settled and counted in line order on threads of their own once a pump holds
  // more than one batch (w.stages, which run on into the next pump while the source has more
  // to read); on this thread otherwise.
  void pump_in_batches(watched& w);
  void start_stages(watched& w);
  void finish_stages(watched& w);  // once every line handed to them is counted
  bool counting_behind() const;    // some watch's stages still count
  void read_batch(watched& w, scan::batch& b) const;  // any order: frames and reads the lines
  void settle_batch(watched& w, scan::batch& b);   // in line order: the clock and memory
  void prepare_batch(watched& w, scan::batch& b);  // any order: keys, journal and log lines
  void count_batch(watched& w, scan::batch& b);    // in line order: the centre
  // One settled failure, from the source at position: each attempt to the centre, the first
  // with note, its log line.
  void count(watched& w, const counted_failure& f, const std::string& note,
             std::string_view position);
  void alone(const watched& w, const counted_failure& f);  // logs f's ban of its address alone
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
  bool trim_due = false;                        // the reading loop's: a backlog has caught up
  std::vector<watched> watches;                 // the reading loop's alone
  std::unique_ptr<control::server> control;     // started last, stopped first
  std::atomic<bool> ready{false};               // start() has finished: control may use core
  mutable std::mutex seen_mtx;                  // guards seen
  std::vector<control::source_row> seen;        // the sources' figures after their last pump
};

watcher::~watcher() {
  ready = false;
  control.reset();   // no request reaches a half-torn-down daemon
  for (auto& w : watches) finish_stages(w);  // what was read is counted, and shared
  if (sharer) {
    sharer->stop();  // within a second; no received ban reaches the centre after it
    keep_share_position();
  }
  watches.clear();
  core.reset();      // the sink stops at once; what it had not applied is in the state journal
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
    for (const auto& w : watches) {
      for (const auto& c : w.recogniser->connections()) {
        held.emplace_back(patterns::key_of(c.where), c.time);
      }
    }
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
    watched w;
    w.wanted = wanted;
    w.name = wanted.name();
    w.journal_watch = state::journal::escape_watch(w.name);
    w.v4_prefix = static_cast<int>(config::v4_prefix_of(cfg, wanted));
    w.v6_prefix = static_cast<int>(config::v6_prefix_of(cfg, wanted));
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
    // The connections counted before a reload or restart stay counted: their closing lines
    // count nothing.
    for (const auto& [key, when] : kept.connections) {
      if (const auto c = patterns::connection_of(key)) w.recogniser->remember(*c, when);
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
  const std::time_t now = std::time(nullptr);
  // A line's own time, so that a backlog read after downtime counts as the lines came; a time
  // ahead of the clock counts as now.
  std::time_t when = framed.time ? std::min(*framed.time, now) : now;
  patterns::match m = w.recogniser->classify_at(framed.program, framed.message, when);
  // nginx's and Apache's error logs write their time in a frame of their own, which the
  // recogniser reads.
  if (!framed.time && m.written.month != 0) {
    if (const auto own = w.times.to_time(m.written)) when = std::min(*own, now);
  }
  if (m.what != patterns::outcome::counted) return;
  if (cfg.white.contains(m.client)) return;
  counted_failure f;
  make_failure(w, cfg.white, m.client, m.address, m.remembered, m.pattern, m.attempts, when, f);
  std::string note;
  append_note(note, w, f);
  count(w, f, note, w.source->position());
}

void watcher::count(watched& w, const counted_failure& f, const std::string& note,
                    std::string_view position) {
  // Made again only when the pattern changes: a backlog's failures are mostly of one or two.
  if (w.reason_pattern.data() != f.pattern.data() || w.reason_pattern.size() != f.pattern.size()) {
    w.reason.assign(w.wanted.service).append(1, ' ').append(f.pattern);
    w.reason_pattern = f.pattern;
  }
  // One reference captured, so that the function needs no allocation of its own.
  const std::function<void()> noted = [&note] { log_line(note); };
  const std::function<void()> unnoted;
  // A line may sum up several tries (Dovecot's "auth failed, 3 attempts"): each counts, until
  // one bans.
  for (std::uint32_t attempt = 0; attempt < f.attempts; ++attempt) {
    const centre::tally t = core->attempt(f.key, f.when, w.source->name(), position, f.connection,
                                          w.name, w.reason, attempt == 0 ? noted : unnoted);
    if (t == centre::tally::was_banned) return;
    if (t == centre::tally::banned) {
      if (f.alone) alone(w, f);
      break;
    }
  }
  w.written_position = position;
}

void watcher::alone(const watched& w, const counted_failure& f) {
  const int length = f.is_v4 ? w.v4_prefix : w.v6_prefix;
  log_line("banning " + f.address + " alone: its /" + std::to_string(length) +
           " holds a whitelisted address");
}

void watcher::pump_in_batches(watched& w) {
  std::unique_ptr<scan::batch> filling;
  // A batch to fill, with room for the next line: its views into bytes never move.
  auto begin = [&](std::size_t line_bytes) {
    if (w.stages) {
      filling = w.stages->fresh();
    } else if (!w.spare.empty()) {
      filling = std::move(w.spare.back());
      w.spare.pop_back();
    } else {
      filling = std::make_unique<scan::batch>();
    }
    filling->bytes.reserve(std::max(batch_text + sources::max_line_bytes, line_bytes));
    if (!filling->read) filling->read = std::make_shared<batch_lines>();
    batch_lines& extra = lines_of(*filling);
    extra.positions.clear();
    extra.position_ends.clear();
  };
  auto hand_on = [&] {
    if (!w.stages) start_stages(w);
    *w.in_stages += filling->lines.size();
    w.stages->put(std::move(filling));
  };
  // What the pump has read so far, counted before anything after it.
  auto catch_up = [&] {
    if (w.stages) {
      if (filling && !filling->lines.empty()) hand_on();
      finish_stages(w);
    } else if (filling && !filling->lines.empty()) {
      scan::batch& b = *filling;
      read_batch(w, b);
      settle_batch(w, b);
      prepare_batch(w, b);
      count_batch(w, b);
      b.lines.clear();
      b.bytes.clear();
      lines_of(b).positions.clear();
      lines_of(b).position_ends.clear();
    }
  };
  w.source->pump([&](const sources::line& line) {
    if (!line.program.empty() || line.time) {
      // The journal frames its own entries: those are read one at a time.
      catch_up();
      take(w, line);
      return;
    }
    if (filling && filling->bytes.size() + line.text.size() > filling->bytes.capacity()) hand_on();
    if (!filling) begin(line.text.size());
    scan::batch& b = *filling;
    batch_lines& extra = lines_of(b);
    const std::size_t at = b.bytes.size();
    b.bytes.insert(b.bytes.end(), line.text.begin(), line.text.end());
    b.lines.emplace_back(b.bytes.data() + at, line.text.size());
    w.source->append_position(extra.positions);
    extra.position_ends.push_back(static_cast<std::uint32_t>(extra.positions.size()));
    if (b.bytes.size() >= batch_text || b.lines.size() >= batch_most_lines) hand_on();
  });
  if (w.stages && w.source->retry_after() == std::chrono::milliseconds(0)) {
    // The source has more to read at once: the stages count on while the next pump reads.
    if (filling && !filling->lines.empty()) hand_on();
    return;
  }
  catch_up();
  if (filling) w.spare.push_back(std::move(filling));
  // A source that has caught up with a backlog gives its batches back: they are megabytes, and
  // the lines it follows fill a new one at most.
  if (w.in_backlog && w.source->retry_after() != std::chrono::milliseconds(0)) {
    w.spare.clear();
    w.in_backlog = false;
    trim_due = true;
  }
}

void watcher::start_stages(watched& w) {
  w.stages = std::make_unique<scan::batch_pipeline>(
      backlog_workers(), [this, &w](scan::batch& b) { read_batch(w, b); },
      [this, &w](scan::batch& b) { settle_batch(w, b); },
      [this, &w](scan::batch& b) { prepare_batch(w, b); },
      [this, &w](scan::batch& b) {
        count_batch(w, b);
        *w.in_stages -= b.lines.size();
      },
      std::move(w.spare));
  w.in_backlog = true;
}

void watcher::finish_stages(watched& w) {
  if (!w.stages) return;
  w.spare = w.stages->finish();
  w.stages.reset();
}

bool watcher::counting_behind() const {
  return std::any_of(watches.begin(), watches.end(),
                     [](const watched& w) { return w.stages != nullptr; });
}

void watcher::read_batch(watched& w, scan::batch& b) const {
  const scan::folding fold{cfg.white, w.v4_prefix, w.v6_prefix, /*keys=*/false};
  scan::read_events(*w.recogniser, fold, b, lines_of(b).events);
}

void watcher::settle_batch(watched& w, scan::batch& b) {
  batch_lines& extra = lines_of(b);
  extra.counted = 0;
  const std::time_t now = std::time(nullptr);
  const auto& events = extra.events;
  // The connection memory is large and read at random: each slot is asked for some lines
  // before it is needed.
  constexpr std::size_t ahead = 12;
  auto fetch = [&](const scan::event& e) {
    if (e.wanted && e.waits != patterns::reading::wait::none) w.recogniser->prefetch(e.reading());
  };
  for (std::size_t i = 0; i < std::min(ahead, events.size()); ++i) fetch(events[i]);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i + ahead < events.size()) fetch(events[i + ahead]);
    const scan::event& e = events[i];
    std::optional<std::time_t> t;
    if (e.timed) t = w.times.to_time(e.time());
    if (!e.wanted) continue;
    // As take() counts a line: at its own time, or now when it has none or is ahead of the clock.
    std::time_t when = t ? std::min(*t, now) : now;
    patterns::match m = w.recogniser->settle(e.reading(), when);
    if (!t && m.written.month != 0) {
      if (const auto own = w.times.to_time(m.written)) when = std::min(*own, now);
    }
    if (m.what != patterns::outcome::counted) continue;
    const bool white = e.waits != patterns::reading::wait::none ? e.whitelisted
                                                                 : cfg.white.contains(m.client);
    if (white) continue;
    if (w.settling.size() == extra.counted) w.settling.emplace_back();
    settled_failure& f = w.settling[extra.counted++];
    f.index = e.index;
    f.attempts = m.attempts;
    f.when = when;
    f.pattern = m.pattern;
    f.client = m.client;
    f.remembered = m.remembered;
  }
  extra.failures.assign(w.settling.begin(),
                        w.settling.begin() + static_cast<std::ptrdiff_t>(extra.counted));
}

void watcher::prepare_batch(watched& w, scan::batch& b) {
  batch_lines& extra = lines_of(b);
  auto reason_of = [&](std::string_view pattern) -> const std::string* {
    for (const std::string& r : extra.reasons) {
      if (r.size() == w.wanted.service.size() + 1 + pattern.size() && r.ends_with(pattern)) {
        return &r;
      }
    }
    return &extra.reasons.emplace_back(w.wanted.service + ' ' + std::string(pattern));
  };
  // Each failure's texts by where they end, made into views once the texts no longer grow.
  extra.journal_text.clear();
  extra.notes.clear();
  auto& ends = extra.text_ends;
  ends.resize(extra.counted);
  if (extra.made.size() < extra.counted) extra.made.resize(extra.counted);
  char text[address::text_room];
  for (std::size_t i = 0; i < extra.counted; ++i) {
    const settled_failure& s = extra.failures[i];
    counted_failure& f = extra.made[i];
    make_failure(w, cfg.white, s.client, address::write_text(s.client, text), s.remembered,
                 s.pattern, s.attempts, s.when, f);
    state::journal::failure_lines(extra.journal_text, f.key, f.when, w.journal_watch,
                                  f.connection);
    const std::size_t note_at = extra.notes.size();
    append_note(extra.notes, w, f);
    // Lines go to the log whole: one with a line feed of its own (in a source's name) would
    // read as two.
    std::replace_if(extra.notes.begin() + static_cast<std::ptrdiff_t>(note_at), extra.notes.end(),
                    [](char c) { return c == '\n' || c == '\r'; }, ' ');
    extra.notes += '\n';
    ends[i] = {static_cast<std::uint32_t>(extra.journal_text.size()),
               static_cast<std::uint32_t>(extra.notes.size())};
  }
  extra.ready.clear();
  std::pair<std::uint32_t, std::uint32_t> begin{0, 0};
  const std::string_view journal_text = extra.journal_text, notes = extra.notes;
  for (std::size_t i = 0; i < extra.counted; ++i) {
    const counted_failure& f = extra.made[i];
    extra.ready.push_back({&f.key, f.when, f.attempts, extra.position(extra.failures[i].index),
                           &f.connection,
                           journal_text.substr(begin.first, ends[i].first - begin.first),
                           notes.substr(begin.second, ends[i].second - begin.second),
                           reason_of(f.pattern)});
    begin = ends[i];
  }
}

void watcher::count_batch(watched& w, scan::batch& b) {
  batch_lines& extra = lines_of(b);
  const std::string_view recorded =
      core->attempts(extra.ready, w.source->name(), w.name, [&](std::size_t i) {
        const counted_failure& f = extra.made[i];
        if (f.alone) alone(w, f);
      });
  if (!recorded.empty()) w.written_position = recorded;
}

void watcher::wait_set(std::vector<pollfd>& fds, int& timeout_ms) {
  const auto now = clock::now();
  // The sweep is due on the wall clock's whole minute.
  auto next = now + std::chrono::seconds(std::max<std::time_t>(next_sweep - std::time(nullptr), 0));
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
    for (auto& w : watches) finish_stages(w);
    next_sweep = core->sweep(std::time(nullptr));
    if (sharer) keep_share_position();
  }
  const auto now = clock::now();
  for (auto& w : watches) {
    bool readable = false;
    for (const auto& p : ready_fds) {
      if (p.fd == w.source->wait_fd() && (p.revents & (POLLIN | POLLHUP | POLLERR))) readable = true;
    }
    if (!readable && w.due > now) continue;
    {
      const log_batch lines;  // the batch's log lines, in one write
      if (w.recogniser->reads_apart()) {
        pump_in_batches(w);
      } else {
        w.source->pump([&](const sources::line& line) { take(w, line); });
      }
      core->flush();  // the batch's failures, in one write
    }
    const auto retry = w.source->retry_after();
    w.due = retry == std::chrono::milliseconds::max() ? clock::time_point::max()
                                                       : clock::now() + retry;
    publish();
    // Lines that counted nothing move the source on too; one append per pump, not per line,
    // once all it read is counted.
    const std::string position = w.source->position();
    if (!w.stages && position != w.written_position) {
      core->moved(w.source->name(), position);
      w.written_position = position;
    }
  }
  // The rewrite takes what the readers remember, which stages that still count are changing.
  if (!counting_behind()) core->compact();
  // After the figures are out and the rewrite that follows a backlog is done: then the heap
  // has the most to give back, and no status waits on it.
  if (trim_due) {
    ::malloc_trim(0);
    trim_due = false;
  }
}

void watcher::publish() {
  std::vector<control::source_row> rows;
  rows.reserve(watches.size());
  for (const auto& w : watches) {
    rows.push_back({w.source->name(), w.source->lines_read() - *w.in_stages,
                    w.source->problem()});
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
  info.failures_tracked = core->tracked();
  info.bans = core->bans();
  const sinks::figures f = core->firewall();
  info.firewall = f.kind;
  info.queued = f.queued;
  info.last_batch = f.last_batch;
  info.last_batch_ms = f.last_batch_ms;
  info.firewall_retrying = f.retrying;
  info.firewall_restored_at = f.restored_at;
  info.firewall_restored = f.restored;
  info.firewall_problem = f.problem;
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
    row.in_firewall = b.held;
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
