#include "reader.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "address/address.hpp"
#include "config/policy.hpp"
#include "log.hpp"
#include "patterns/connection.hpp"
#include "patterns/patterns.hpp"
#include "scan/line_events.hpp"

namespace quorvan {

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

namespace {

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

  // The whitelist in force when the batch was filled, held while its stages read it.
  std::shared_ptr<const address::prefix_set> white;

  std::string_view position(std::uint32_t line) const {
    const std::uint32_t begin = line == 0 ? 0 : position_ends[line - 1];
    return std::string_view(positions).substr(begin, position_ends[line] - begin);
  }
};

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

}  // namespace

// A counted failure of client (whose canonical text is address) at when, read by pattern,
// as the centre takes it; f's strings keep their room.
void reader::make_failure(const address::prefix_set& white, const address::ip& client,
                          std::string_view address,
                          const std::optional<patterns::connection>& remembered,
                          std::string_view pattern, std::uint32_t attempts, std::time_t when,
                          counted_failure& f) const {
  f.when = when;
  f.attempts = attempts;
  f.is_v4 = client.is_v4;
  f.pattern = pattern;
  // The key counted and banned: the address, or the prefix it lies in. A prefix that holds a
  // whitelisted address is never banned whole; its offender is counted alone.
  f.alone = false;
  f.key = address::ban_key(client, address, v4_prefix_, v6_prefix_, white, &f.alone);
  f.connection.clear();
  if (remembered) {
    const bool same =
        remembered->client.bytes == client.bytes && remembered->client.is_v4 == client.is_v4;
    patterns::append_key(f.connection, *remembered,
                         same ? address : address::to_text(remembered->client));
  }
  f.address.assign(address);
}

// The log's line of a failure f, appended to out.
void reader::append_note(std::string& out, const counted_failure& f) const {
  out.append("failure of ").append(f.address);
  if (f.key != f.address) out.append(" in ").append(f.key);
  out.append(" (").append(f.pattern).append(") in ").append(source_->name());
}

reader::reader(const config::settings& settings, const config::watch& wanted,
               const allow::allowlist& white, centre& core)
    : wanted_(wanted),
      allowed_(white),
      white_seen_(white.generation()),
      white_(white.now()),
      core_(core),
      name_(wanted.name()),
      journal_watch_(state::journal::escape_watch(name_)),
      v4_prefix_(static_cast<int>(config::v4_prefix_of(settings, wanted))),
      v6_prefix_(static_cast<int>(config::v6_prefix_of(settings, wanted))) {}

reader::~reader() { finish(); }

result<std::unique_ptr<reader>> reader::make(const config::settings& settings,
                                             const config::watch& wanted,
                                             const allow::allowlist& white, centre& core,
                                             const state::recovered& kept,
                                             figures::registry* registry) {
  std::unique_ptr<reader> r(new reader(settings, wanted, white, core));
  std::vector<std::string> problems;
  r->recogniser_ = patterns::make_recogniser(wanted.service, settings.services, problems);
  if (!r->recogniser_) {
    return status::failed(problems.empty() ? "unknown service " + wanted.service
                                           : problems.front());
  }
  auto problem = [](const std::string& text) { log_line(text); };
  if (!wanted.file.empty()) {
    const auto ends = wanted.crlf_lines ? sources::line_ends::crlf : sources::line_ends::lf;
    r->source_ = sources::follow_file(wanted.file, ends, problem);
  } else {
    std::optional<std::string> dir;
    if (!wanted.journal_dir.empty()) dir = wanted.journal_dir;
    r->source_ = sources::follow_journal(wanted.journal, dir, problem);
  }
  // The connections counted before a reload or restart stay counted: their closing lines count
  // nothing.
  for (const auto& [key, when] : kept.connections) {
    if (const auto c = patterns::connection_of(key)) r->recogniser_->remember(*c, when);
  }
  const auto at = kept.positions.find(r->source_->name());
  r->written_position_ = at == kept.positions.end() ? std::string() : at->second;
  r->source_->resume(r->written_position_);
  log_line("watching " + r->source_->name() + " for " + wanted.service);
  if (registry) {
    r->registry_ = registry;
    r->unmatched_ = &registry->counter_of(
        "thornwall_unmatched_lines_total",
        "Lines of a watch's service that look like a failure but that no pattern reads",
        {{"watch", r->name_}});
    const reader* self = r.get();
    r->registered_ = registry->computed(
        "thornwall_lines_read_total", "Lines read from each source", figures::kind::counter,
        {{"source", r->source_->name()}},
        [self] { return static_cast<double>(self->lines_counted_.load()); });
    r->waiting_ = registry->computed(
        "thornwall_lines_waiting", "Lines read from each source and not counted yet (a backlog)",
        figures::kind::gauge, {{"source", r->source_->name()}},
        [self] { return static_cast<double>(self->in_stages_.load()); });
  }
  return r;
}

bool reader::due(const std::vector<pollfd>& ready, clock::time_point now) const {
  for (const auto& p : ready) {
    if (p.fd == source_->wait_fd() && (p.revents & (POLLIN | POLLHUP | POLLERR))) return true;
  }
  return due_ <= now;
}

void reader::pump() {
  // A whitelist swapped in since the last pump is taken for this one's lines.
  if (const std::uint64_t now = allowed_.generation(); now != white_seen_) {
    white_ = allowed_.now();
    white_seen_ = now;
  }
  {
    const log_batch lines;  // the batch's log lines, in one write
    if (recogniser_->reads_apart()) {
      pump_in_batches();
    } else {
      source_->pump([&](const sources::line& line) { take(line); });
    }
    core_.flush();  // the batch's failures, in one write
  }
  const auto retry = source_->retry_after();
  due_ = retry == std::chrono::milliseconds::max() ? clock::time_point::max()
                                                   : clock::now() + retry;
  lines_counted_ = source_->lines_read() - in_stages_.load();
  // Lines that counted nothing move the source on too; one append per pump, not per line, once
  // all it read is counted.
  const std::string position = source_->position();
  if (!stages_ && position != written_position_) {
    core_.moved(source_->name(), position);
    written_position_ = position;
  }
}

void reader::connections(std::vector<std::pair<std::string, std::time_t>>& out) const {
  for (const auto& c : recogniser_->connections()) {
    out.emplace_back(patterns::key_of(c.where), c.time);
  }
}

control::source_row reader::figures() const {
  return {source_->name(), source_->lines_read() - in_stages_.load(), source_->problem()};
}

void reader::take(const sources::line& line) {
  std::string_view text = line.text;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  patterns::framed framed;
  if (line.program.empty() && !line.time) {
    framed = patterns::frame(text, times_);
  } else {
    framed.program = line.program;
    framed.message = text;
    framed.time = line.time;
  }
  const std::time_t now = std::time(nullptr);
  // A line's own time, so that a backlog read after downtime counts as the lines came; a time
  // ahead of the clock counts as now.
  std::time_t when = framed.time ? std::min(*framed.time, now) : now;
  patterns::match m = recogniser_->classify_at(framed.program, framed.message, when);
  // nginx's and Apache's error logs write their time in a frame of their own, which the
  // recogniser reads.
  if (!framed.time && m.written.month != 0) {
    if (const auto own = times_.to_time(m.written)) when = std::min(*own, now);
  }
  if (m.what == patterns::outcome::unmatched) count_unmatched(1);
  if (m.what != patterns::outcome::counted) return;
  if (white_->contains(m.client)) return;
  count_failures(m.pattern, m.attempts);
  counted_failure f;
  make_failure(*white_, m.client, m.address, m.remembered, m.pattern, m.attempts, when, f);
  std::string note;
  append_note(note, f);
  count(f, note, source_->position());
}

void reader::count(const counted_failure& f, const std::string& note,
                    std::string_view position) {
  // Made again only when the pattern changes: a backlog's failures are mostly of one or two.
  if (reason_pattern_.data() != f.pattern.data() || reason_pattern_.size() != f.pattern.size()) {
    reason_.assign(wanted_.service).append(1, ' ').append(f.pattern);
    reason_pattern_ = f.pattern;
  }
  // One reference captured, so that the function needs no allocation of its own.
  const std::function<void()> noted = [&note] { log_line(note); };
  const std::function<void()> unnoted;
  // A line may sum up several tries (Dovecot's "auth failed, 3 attempts"): each counts, until
  // one bans.
  for (std::uint32_t attempt = 0; attempt < f.attempts; ++attempt) {
    const centre::tally t = core_.attempt(f.key, f.when, source_->name(), position, f.connection,
                                          name_, reason_, attempt == 0 ? noted : unnoted);
    if (t == centre::tally::was_banned) return;
    if (t == centre::tally::banned) {
      if (f.alone) alone(f);
      break;
    }
  }
  written_position_ = position;
}

void reader::count_failures(std::string_view pattern, std::uint64_t n) {
  if (!registry_) return;
  scoped_hold hold(figures_mtx_);
  auto it = failures_.find(pattern);
  if (it == failures_.end()) {
    figures::counter& c = registry_->counter_of(
        "thornwall_failures_total", "Failed attempts each watch's patterns read",
        {{"watch", name_}, {"pattern", std::string(pattern)}});
    it = failures_.emplace(std::string(pattern), &c).first;
  }
  it->second->add(n);
}

void reader::alone(const counted_failure& f) const {
  const int length = f.is_v4 ? v4_prefix_ : v6_prefix_;
  log_line("banning " + f.address + " alone: its /" + std::to_string(length) +
           " holds a whitelisted address");
}

void reader::pump_in_batches() {
  std::unique_ptr<scan::batch> filling;
  // A batch to fill, with room for the next line: its views into bytes never move.
  auto begin = [&](std::size_t line_bytes) {
    if (stages_) {
      filling = stages_->fresh();
    } else if (!spare_.empty()) {
      filling = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling = std::make_unique<scan::batch>();
    }
    filling->bytes.reserve(std::max(batch_text + sources::max_line_bytes, line_bytes));
    if (!filling->read) filling->read = std::make_shared<batch_lines>();
    batch_lines& extra = lines_of(*filling);
    extra.white = white_;
    extra.positions.clear();
    extra.position_ends.clear();
  };
  auto hand_on = [&] {
    if (!stages_) start_stages();
    in_stages_ += filling->lines.size();
    stages_->put(std::move(filling));
  };
  // What the pump has read so far, counted before anything after it.
  auto catch_up = [&] {
    if (stages_) {
      if (filling && !filling->lines.empty()) hand_on();
      finish();
    } else if (filling && !filling->lines.empty()) {
      scan::batch& b = *filling;
      read_batch(b);
      settle_batch(b);
      prepare_batch(b);
      count_batch(b);
      b.lines.clear();
      b.bytes.clear();
      lines_of(b).positions.clear();
      lines_of(b).position_ends.clear();
    }
  };
  source_->pump([&](const sources::line& line) {
    if (!line.program.empty() || line.time) {
      // The journal frames its own entries: those are read one at a time.
      catch_up();
      take(line);
      return;
    }
    if (filling && filling->bytes.size() + line.text.size() > filling->bytes.capacity()) hand_on();
    if (!filling) begin(line.text.size());
    scan::batch& b = *filling;
    batch_lines& extra = lines_of(b);
    const std::size_t at = b.bytes.size();
    b.bytes.insert(b.bytes.end(), line.text.begin(), line.text.end());
    b.lines.emplace_back(b.bytes.data() + at, line.text.size());
    source_->append_position(extra.positions);
    extra.position_ends.push_back(static_cast<std::uint32_t>(extra.positions.size()));
    if (b.bytes.size() >= batch_text || b.lines.size() >= batch_most_lines) hand_on();
  });
  if (stages_ && source_->retry_after() == std::chrono::milliseconds(0)) {
    // The source has more to read at once: the stages count on while the next pump reads.
    if (filling && !filling->lines.empty()) hand_on();
    return;
  }
  catch_up();
  if (filling) spare_.push_back(std::move(filling));
  // A source that has caught up with a backlog gives its batches back: they are megabytes, and
  // the lines it follows fill a new one at most.
  if (in_backlog_ && source_->retry_after() != std::chrono::milliseconds(0)) {
    spare_.clear();
    in_backlog_ = false;
    caught_up_ = true;
  }
}

void reader::start_stages() {
  stages_ = std::make_unique<scan::batch_pipeline>(
      backlog_workers(), [this](scan::batch& b) { read_batch(b); },
      [this](scan::batch& b) { settle_batch(b); },
      [this](scan::batch& b) { prepare_batch(b); },
      [this](scan::batch& b) {
        count_batch(b);
        in_stages_ -= b.lines.size();
      },
      std::move(spare_));
  in_backlog_ = true;
}

void reader::finish() {
  if (!stages_) return;
  spare_ = stages_->finish();
  stages_.reset();
}

void reader::read_batch(scan::batch& b) const {
  const scan::folding fold{*lines_of(b).white, v4_prefix_, v6_prefix_, /*keys=*/false};
  scan::read_events(*recogniser_, fold, b, lines_of(b).events);
}

void reader::settle_batch(scan::batch& b) {
  batch_lines& extra = lines_of(b);
  extra.counted = 0;
  const std::time_t now = std::time(nullptr);
  const auto& events = extra.events;
  // The connection memory is large and read at random: each slot is asked for some lines
  // before it is needed.
  constexpr std::size_t ahead = 12;
  auto fetch = [&](const scan::event& e) {
    if (e.wanted && e.waits != patterns::reading::wait::none) recogniser_->prefetch(e.reading());
  };
  for (std::size_t i = 0; i < std::min(ahead, events.size()); ++i) fetch(events[i]);
  // The batch's figures, added once at its end: a backlog's batches hold thousands of failures.
  std::uint64_t unmatched = 0, of_pattern = 0;
  std::string_view pattern;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i + ahead < events.size()) fetch(events[i + ahead]);
    const scan::event& e = events[i];
    std::optional<std::time_t> t;
    if (e.timed) t = times_.to_time(e.time());
    if (!e.wanted) continue;
    // As take() counts a line: at its own time, or now when it has none or is ahead of the clock.
    std::time_t when = t ? std::min(*t, now) : now;
    patterns::match m = recogniser_->settle(e.reading(), when);
    if (!t && m.written.month != 0) {
      if (const auto own = times_.to_time(m.written)) when = std::min(*own, now);
    }
    if (m.what == patterns::outcome::unmatched) ++unmatched;
    if (m.what != patterns::outcome::counted) continue;
    const bool white = e.waits != patterns::reading::wait::none ? e.whitelisted
                                                                 : extra.white->contains(m.client);
    if (white) continue;
    if (m.pattern != pattern) {
      if (of_pattern != 0) count_failures(pattern, of_pattern);
      pattern = m.pattern;
      of_pattern = 0;
    }
    of_pattern += m.attempts;
    if (settling_.size() == extra.counted) settling_.emplace_back();
    settled_failure& f = settling_[extra.counted++];
    f.index = e.index;
    f.attempts = m.attempts;
    f.when = when;
    f.pattern = m.pattern;
    f.client = m.client;
    f.remembered = m.remembered;
  }
  if (of_pattern != 0) count_failures(pattern, of_pattern);
  count_unmatched(unmatched);
  extra.failures.assign(settling_.begin(),
                        settling_.begin() + static_cast<std::ptrdiff_t>(extra.counted));
}

void reader::prepare_batch(scan::batch& b) {
  batch_lines& extra = lines_of(b);
  auto reason_of = [&](std::string_view pattern) -> const std::string* {
    for (const std::string& r : extra.reasons) {
      if (r.size() == wanted_.service.size() + 1 + pattern.size() && r.ends_with(pattern)) {
        return &r;
      }
    }
    return &extra.reasons.emplace_back(wanted_.service + ' ' + std::string(pattern));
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
    make_failure(*extra.white, s.client, address::write_text(s.client, text), s.remembered,
                 s.pattern, s.attempts, s.when, f);
    state::journal::failure_lines(extra.journal_text, f.key, f.when, journal_watch_,
                                  f.connection);
    const std::size_t note_at = extra.notes.size();
    append_note(extra.notes, f);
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

void reader::count_batch(scan::batch& b) {
  batch_lines& extra = lines_of(b);
  const std::string_view recorded =
      core_.attempts(extra.ready, source_->name(), name_, [&](std::size_t i) {
        const counted_failure& f = extra.made[i];
        if (f.alone) alone(f);
      });
  if (!recorded.empty()) written_position_ = recorded;
}

}  // namespace quorvan
