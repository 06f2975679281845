#include "scan/line_events.hpp"

#include "patterns/frame.hpp"

namespace quorvan::scan {

namespace {

// A written time that line_clock::to_time() surely turns into an instant, whatever year it
// guesses: then a later line of the same hour asks it nothing new and may stay on its worker.
bool surely_valid(const patterns::stamp& w) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return w.month >= 1 && w.month <= 12 && w.day >= 1 && w.day <= days[w.month - 1] &&
         w.hour >= 0 && w.hour <= 23 && w.minute >= 0 && w.minute <= 59 && w.second >= 0 &&
         w.second <= 60 && (w.year == 0 || (w.year >= 1970 && w.year <= 9999));
}

bool same_hour(const patterns::stamp& a, const patterns::stamp& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.utc_offset == b.utc_offset;
}

}  // namespace

void read_events(const patterns::recogniser& rec, const folding& fold, const batch& b,
                 std::vector<event>& out) {
  out.clear();
  std::uint32_t last = 0;        // the last timed line's index, when have_last
  patterns::stamp last_written;  // and its time
  bool have_last = false, last_sure = false;
  std::int64_t sent_timed = -1;  // the last timed line handed on
  patterns::stamp_memo memo;     // the lines of one second share their time's text
  auto push = [&](std::uint32_t i, bool timed, const patterns::stamp& w, bool wanted,
                  const patterns::reading& r) {
    event& e = out.emplace_back();
    e.index = i;
    if (timed) e.set_time(w);
    e.wanted = wanted;
    if (wanted) e.set_reading(r);
    if (e.waits != patterns::reading::wait::none) {
      const address::ip& client = e.c.client;
      e.whitelisted = fold.white.contains(client);
      if (!e.whitelisted && fold.keys) {
        // Counted per prefix where the watch asks for it, as the daemon counts.
        e.key = counting_key::of(
            address::ban_prefix(client, fold.v4_prefix, fold.v6_prefix, fold.white));
      }
    }
    if (timed) sent_timed = i;
  };
  auto send_last = [&] {
    if (have_last && sent_timed != static_cast<std::int64_t>(last)) {
      push(last, true, last_written, false, {});
    }
  };
  for (std::uint32_t i = 0; i < b.lines.size(); ++i) {
    const patterns::split_line parts = patterns::split(b.lines[i], memo);
    patterns::reading r = rec.read_apart(parts.program, parts.message);
    const bool wanted = r.waits != patterns::reading::wait::none ||
                        r.m.what == patterns::outcome::counted ||
                        r.m.what == patterns::outcome::unmatched;
    if (parts.written.month != 0) {
      const bool sure = surely_valid(parts.written);
      // A doubtful time may leave the clock without an answer: the surely valid one before it
      // must have reached the clock, for the untimed lines that borrow it.
      if (!sure && last_sure) send_last();
      const bool quiet =
          sure && have_last && last_sure && same_hour(last_written, parts.written);
      last = i;
      last_written = parts.written;
      have_last = true;
      last_sure = sure;
      if (!quiet || wanted) push(i, true, parts.written, wanted, r);
      continue;
    }
    if (!wanted) continue;
    send_last();
    push(i, false, {}, true, r);
  }
  send_last();
}

}  // namespace quorvan::scan
