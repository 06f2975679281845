// The scan's report for people to look at (--html): what the scan's counting thread saw, kept
// compactly as it goes, and made at the end into the figures of one page: the summary, a
// timeline, the top attackers and why each ban began, failures per service, pattern and
// network, what other limits would have done and what the whitelist kept from counting.
//
// The counting thread hands each counted failure over as a small record (its key, time, watch,
// pattern and what the counting made of it: 32 bytes), each whitelisted line and each ban;
// records go in chunks to a thread of the report's own, which adds them up per key and counts
// them again under six other limits by the decider's own rules (counting_rules, each key on its
// own; through dense_counting over all records where some keys lie inside others), while the
// scan goes on. Nothing is read twice, and a scan without --html makes no collector at all.
// Threads: a collector is fed by one thread (the scan's counting thread); finish() is called
// once the feeding is done (by that thread, or one it started after); the report's thread is
// joined there (or by the destructor). finish() leaves the
// freeing of the records and sums to a thread of its own, which the destructor joins.
#ifndef THORNWALL_DAEMON_SCAN_REPORT_HPP
#define THORNWALL_DAEMON_SCAN_REPORT_HPP

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "address/address.hpp"
#include "decider.hpp"
#include "result.hpp"
#include "scan/dense_counting.hpp"

namespace quorvan::scan {

// The page's figures, as report_html.hpp draws them. Times are seconds since the epoch.
struct report_data {
  struct file_read {
    std::string path;
    std::uint64_t lines = 0;
    std::string watch;  // the watch it was read as
  };
  struct watch_limits {
    std::string name, service;
    limits lim;
    double growth = 1;
    int v4_prefix = 32, v6_prefix = 128;
  };
  struct ban_cause {
    std::time_t time = 0, lifts_at = 0;
    std::uint32_t offence = 1;
    std::string file;        // the file the line is in
    std::uint64_t line = 0;  // its number in that file, from 1
    std::string text;
  };
  struct attacker {
    std::string key;  // an address, or the prefix counted
    std::uint64_t failures = 0, while_banned = 0;
    std::time_t first = 0, last = 0;
    std::vector<std::string> services, patterns;
    std::uint64_t bans = 0;
    std::vector<ban_cause> causes;  // the first few
  };
  struct count_row {
    std::string service, name;  // name: a pattern id, a network or an address
    std::uint64_t failures = 0, addresses = 0, bans = 0;
    std::uint64_t whitelisted = 0;  // a pattern's lines that the whitelist kept
  };
  struct policy_outcome {
    std::uint32_t fail_limit = 0, window_minutes = 0;
    std::uint64_t bans = 0, keys_banned = 0;
    bool configured = false;  // the limits every watch of the scan had
  };

  // The scan's own figures, as its --json gives them.
  std::uint64_t lines = 0, matched = 0, whitelisted = 0, while_banned = 0, unmatched = 0;
  std::uint64_t addresses = 0, bans = 0;
  double seconds = 0;
  std::vector<file_read> files;
  std::vector<watch_limits> watches;
  std::time_t first = 0, last = 0;  // the first and last failure, 0 without any
  std::uint64_t failures = 0;       // attempts counted (a line may sum up several)

  // The timeline: buckets of bucket_seconds from timeline_start; per bucket the failures of each
  // of the top attackers (in top order), of all others, and the bans begun.
  std::time_t timeline_start = 0;
  std::int64_t bucket_seconds = 0;
  std::vector<std::string> top_keys;
  std::vector<std::vector<std::uint64_t>> top_failures;  // [top][bucket]
  std::vector<std::uint64_t> other_failures, bucket_bans;

  std::vector<attacker> attackers;  // the most failures first, at most attackers_shown
  std::vector<count_row> patterns;  // per service and pattern: lines counted, whitelisted apart
  std::vector<count_row> v4_networks, v6_networks;  // /24 and /64, the most failures first
  std::uint64_t v4_network_count = 0, v6_network_count = 0;
  std::vector<policy_outcome> other_limits;
  std::vector<count_row> whitelisted_addresses;  // the most failures first
  std::uint64_t whitelisted_address_count = 0;
};

// How long the tables are cut; the totals above them are whole.
inline constexpr std::size_t attackers_shown = 100;
inline constexpr std::size_t networks_shown = 25;
inline constexpr std::size_t whitelisted_shown = 25;
inline constexpr std::size_t timeline_top = 5;
inline constexpr std::size_t causes_shown = 3;

class report_collector {
 public:
  // rules: the scan's policy (its watches by number, as dense_counting numbers them).
  explicit report_collector(const policy& rules);
  ~report_collector();  // joins the report's thread if finish() did not
  report_collector(const report_collector&) = delete;
  report_collector& operator=(const report_collector&) = delete;

  // The watch counted under number, read as service with these prefixes.
  void add_watch(std::uint16_t number, const std::string& name, const std::string& service,
                 int v4_prefix, int v6_prefix);
  // A file begins; its first line has the number first_line over all files (from 1).
  void begin_file(const std::string& path, std::uint64_t first_line, std::uint16_t watch);

  // One counted attempt: first marks the first of its line's attempts; banned_then as the
  // counting said; banned: it began the ban given to ban() just before. Costs a copy into the
  // open chunk.
  void failure(const counting_key& key, std::time_t when, std::uint16_t watch,
               std::string_view pattern, bool first, bool banned_then, bool banned) {
    if (next_ == chunk_end_) publish();
    const auto flags = static_cast<std::uint8_t>((first ? 1 : 0) | (banned_then ? 2 : 0) |
                                                 (banned ? 4 : 0));
    // A pattern's id is the recogniser's own text: the same id is mostly the same view.
    const std::uint8_t number =
        pattern.data() == last_pattern_.data() && pattern.size() == last_pattern_.size()
            ? last_number_
            : pattern_number(pattern);
    std::construct_at(next_++, record{key, number, flags, watch, when});
  }
  // A line the whitelist kept from counting.
  void whitelisted(const address::ip& client, std::time_t when, std::uint16_t watch,
                   std::string_view pattern);
  // A ban the scan would make, with line counted over all files; the failure() that made it
  // follows.
  void ban(std::time_t when, std::uint64_t line, const std::string& text, std::time_t lifts_at,
           std::uint32_t offence);

  // The scan's own figures; joins the report's thread and adds everything up. Once: the records
  // are freed then.
  struct totals {
    std::uint64_t lines = 0, matched = 0, whitelisted = 0, while_banned = 0, unmatched = 0;
    std::uint64_t addresses = 0;
    double seconds = 0;
  };
  report_data finish(const totals& t);

  // The record of one counted attempt.
  struct record {
    counting_key key;
    std::uint8_t pattern;
    std::uint8_t flags;  // 1: the first attempt of its line; 2: its key was banned then;
                         // 4: it began a ban
    std::uint16_t watch;
    std::time_t when;
  };

 private:
  struct shared;  // the chunks and the report's thread
  std::uint8_t pattern_number(std::string_view pattern);
  // Hands the open chunk over and opens the next, in a new slab when this one is full: the one
  // the report's thread made ready (its pages touched there, not on the counting thread).
  void publish();
  void hand_over();

  // Records live in slabs of a megabyte, each chunk a stretch of one, so that a million
  // records cost few allocations and, at the end, few unmappings.
  struct slab_free {
    std::size_t size;
    void operator()(record* p) const { std::allocator<record>().deallocate(p, size); }
  };
  policy rules_;
  std::unique_ptr<shared> s_;  // null once finish() handed it to dropping_
  std::thread dropping_;       // frees what finish() no longer needs
  std::vector<std::unique_ptr<record, slab_free>> slabs_;
  record* chunk_begin_ = nullptr;  // the open chunk
  record* next_ = nullptr;         // where its next record goes
  record* chunk_end_ = nullptr;    // its room's end
  record* slab_end_ = nullptr;
  std::vector<std::string> patterns_;  // by number; the last one asked first
  std::string_view last_pattern_;
  std::uint8_t last_number_ = 0;
  struct white_line {
    address::ip client;
    std::time_t when;
    std::uint16_t watch;
    std::uint8_t pattern;
  };
  std::vector<white_line> white_;
  struct ban_line {
    std::time_t when, lifts_at;
    std::uint64_t line;
    std::string text;
    std::uint32_t offence;
  };
  std::vector<ban_line> bans_;
  std::vector<std::pair<std::uint64_t, std::string>> files_;  // first line, path
  std::vector<std::uint16_t> file_watches_;
  std::vector<report_data::watch_limits> watches_;  // by watch number
};

// Writes the page at path, whole or not at all (through path + ".tmp").
status write_report(const std::string& path, const report_data& data);

}  // namespace quorvan::scan

#endif  // THORNWALL_DAEMON_SCAN_REPORT_HPP
