#include "scan/report.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <cstring>
#include <map>
#include <pthread.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>

#include "address/prefix_set.hpp"
#include "keyed_hash.hpp"
#include "scan/report_html.hpp"
#include "thread_annotations.hpp"

namespace quorvan::scan {

namespace {

// Records a chunk holds: large enough that handing one over costs nothing beside its records,
// small enough that the report's thread is done soon after the scan.
constexpr std::size_t chunk_records = 4096;
// Records a slab holds: 1 MiB, so that the slab made ready ahead and never needed costs little.
constexpr std::size_t slab_records = std::size_t{1} << 15;

// The other limits the report counts again: each limit with each window.
constexpr std::uint32_t other_fail_limits[] = {3, 5, 10};
constexpr std::uint32_t other_windows_minutes[] = {10, 60};

// Keys to their numbers, in one flat table: the adding-up thread looks up every record.
class key_numbers {
 public:
  // key's number, a new one (the count so far) when it had none; added tells which.
  std::uint32_t number(const counting_key& key, bool& added) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (s.number == 0) {
        s.key = key;
        s.number = ++count_;
        added = true;
        return s.number - 1;
      }
      if (s.key == key) {
        added = false;
        return s.number - 1;
      }
    }
  }
  // Asks the memory for key's slot ahead of its number() (the table is read at random).
  void prefetch(const counting_key& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash(key) & (slots_.size() - 1)]);
  }

 private:
  struct slot {
    counting_key key;
    std::uint32_t number = 0;  // + 1; 0: free
  };
  std::uint64_t hash(const counting_key& k) const {
    std::uint64_t a, b;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    const std::uint64_t rest = k.length | std::uint64_t{k.is_v4} << 8;
    return mix(mix(a ^ seed_, b ^ 0x94d049bb133111ebull) ^ rest, seed_ | 1);
  }
  void grow() {
    std::vector<slot> old(std::max<std::size_t>(slots_.size() * 2, 4096));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.number == 0) continue;
      std::size_t i = hash(s.key) & mask;
      while (slots_[i].number != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<slot> slots_;
  std::uint32_t count_ = 0;
  std::uint64_t seed_ = random_word();
};

bool key_less(const counting_key& a, const counting_key& b) {
  if (a.is_v4 != b.is_v4) return a.is_v4;
  if (const int c = std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size())) return c < 0;
  return a.length < b.length;
}

std::string key_text(const counting_key& k) { return address::to_text(k.as_prefix()); }

// A policy with every watch's limit and window set to these, the rest as configured.
policy with_limits(policy p, std::uint32_t fail_limit, std::uint32_t window_minutes) {
  p.fail_limit = fail_limit;
  p.fail_interval = window_minutes * 60;
  for (auto& [name, l] : p.per_watch) {
    l.fail_limit = fail_limit;
    l.fail_interval = window_minutes * 60;
  }
  return p;
}

// A bucket length of the timeline that cuts the span into at most this many.
constexpr std::int64_t most_buckets = 96;
std::int64_t bucket_for(std::int64_t span) {
  static constexpr std::int64_t lengths[] = {
      60,        300,       600,       900,        1800,       3600,       2 * 3600,
      3 * 3600,  6 * 3600,  12 * 3600, 86400,      2 * 86400,  7 * 86400,  14 * 86400,
      30 * 86400, 91 * 86400, 365 * 86400};
  for (const std::int64_t l : lengths) {
    if (span / l < most_buckets) return l;
  }
  return span / most_buckets + 1;
}

// How many other limits are counted again.
constexpr std::size_t others = std::size(other_fail_limits) * std::size(other_windows_minutes);

// One key's count under each other limit, kept apart from its sums: its windows in the first
// watch it was seen in (any other watch's elsewhere), its ban in force, its offences' starts.
struct counted_again {
  std::uint16_t home = 0;                  // the watch of windows
  std::array<_fail, others> windows{};
  std::uint32_t other_windows = 0;         // + 1 into the windows of other watches; 0: none
  std::array<std::time_t, others> expires{};
  std::uint8_t held = 0;    // bit j: banned once under limit j (expires holds the last ban's end)
  struct slice {
    std::uint32_t at = 0;
    std::uint16_t size = 0, room = 0;
  };
  std::array<slice, others> past{};  // its offences' starts under limit j, in that limit's pool
};

// The offences' starts of every key under one limit, in one vector, so that a hundred thousand
// keys cost no allocation of their own (nor a free at the end). A key whose offences outgrow
// their room moves to the end.
struct offence_pool {
  std::vector<std::time_t> times;
  std::vector<std::time_t> scratch;  // the key's being counted, as the rules take them

  std::vector<std::time_t>& load(const counted_again::slice& s) {
    scratch.assign(times.begin() + s.at, times.begin() + s.at + s.size);
    return scratch;
  }
  // Puts the scratch back as the key's; the rules keep few (those within the offence memory).
  void store(counted_again::slice& s) {
    const std::size_t n = std::min<std::size_t>(scratch.size(), UINT16_MAX);
    if (n > s.room) {
      s.at = static_cast<std::uint32_t>(times.size());
      s.room = static_cast<std::uint16_t>(std::min<std::size_t>(2 * n, UINT16_MAX));
      times.resize(times.size() + s.room);
    }
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n),
              times.begin() + s.at);
    s.size = static_cast<std::uint16_t>(n);
  }
};

// What the report's thread keeps of one key.
// Trivially destroyed, so that a hundred thousand of them are freed in a few blocks.
struct key_sum {
  counting_key key;
  std::uint32_t failures = 0, while_banned = 0;
  std::time_t first = 0, last = 0;
  std::uint64_t watches = 0, patterns = 0;  // bit n: watch or pattern number n (below 64)
  std::uint32_t network = 0;                // its /24 or /64 in networks
  // Its count under the other limits, + 1 into counted; 0 while it failed at most twice: most
  // keys fail once or twice, which bans under none of them (the least limit is 3). Its first two
  // attempts are counted with its third.
  std::uint32_t again = 0;
  std::array<std::time_t, 2> opening{};  // its first two attempts' times and watches
  std::array<std::uint16_t, 2> opening_watch{};
};
static_assert(other_fail_limits[0] >= 3, "a key's first two attempts are counted late");

// The windows of keys counted in more than one watch, past the first watch's: few keys.
using watch_windows = std::vector<std::pair<std::uint16_t, std::array<_fail, others>>>;

// A key's records under limit j as the rules take them, for a key counted on its own.
struct alone_records {
  counted_again& k;
  std::size_t j;
  std::uint16_t watch;
  offence_pool& pool;
  std::vector<watch_windows>& elsewhere;
  bool loaded = false;  // offences() was asked for: the pool is to be given the scratch back

  _fail& window() {
    if (watch == k.home) return k.windows[j];
    if (k.other_windows == 0) {
      elsewhere.emplace_back();
      k.other_windows = static_cast<std::uint32_t>(elsewhere.size());
    }
    auto& mine = elsewhere[k.other_windows - 1];
    for (auto& [w, windows] : mine) {
      if (w == watch) return windows[j];
    }
    return mine.emplace_back(watch, std::array<_fail, others>{}).second[j];
  }
  void forget_windows() {
    k.windows[j] = _fail{};
    if (k.other_windows == 0) return;
    for (auto& [w, windows] : elsewhere[k.other_windows - 1]) windows[j] = _fail{};
  }
  std::vector<std::time_t>& offences() {
    loaded = true;
    return pool.load(k.past[j]);
  }
  void hold(const ban_term& b) {
    k.held |= static_cast<std::uint8_t>(1u << j);
    k.expires[j] = b.expires;
  }
};

// Values in blocks that never move: growing copies nothing and touches no page twice.
template <class T>
class block_list {
 public:
  T& operator[](std::size_t i) { return blocks_[i / block][i % block]; }
  const T& operator[](std::size_t i) const { return blocks_[i / block][i % block]; }
  std::size_t size() const { return size_; }
  T& add() {
    if (size_ % block == 0) blocks_.push_back(std::make_unique<T[]>(block));
    return (*this)[size_++];
  }

 private:
  // Under the size malloc maps apart: the blocks come from the heap, and freeing them unmaps
  // nothing (an unmapping stops every thread of the process).
  static constexpr std::size_t block = 64 * 1024 / sizeof(T);
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

static_assert(std::is_trivially_destructible_v<key_sum>);

// The /24 or /64 a key lies in; a key as wide or wider is its own network.
counting_key network_of(const counting_key& k) {
  const int wide = k.is_v4 ? 24 : 64;
  return k.length > wide ? counting_key::of(address::fold(k.as_prefix().first, wide)) : k;
}

// Each other limit: the rules with it, its limits by watch number as dense_counting has them,
// and what it came to.
struct other_limit {
  counting_rules rules;
  std::vector<limits> by_watch;
  report_data::policy_outcome outcome;
  offence_pool offences;
};

std::vector<other_limit> other_limits_of(const policy& rules) {
  std::vector<other_limit> out;
  // Where every watch has the same limits, the outcome of those is the scan's own.
  bool alike = true;
  for (const auto& [name, l] : rules.per_watch) {
    alike &= l.fail_limit == rules.fail_limit && l.fail_interval == rules.fail_interval;
  }
  for (const auto limit : other_fail_limits) {
    for (const auto minutes : other_windows_minutes) {
      other_limit o{{with_limits(rules, limit, minutes), 0}, {}, {}, {}};
      o.by_watch.push_back(o.rules.p.top());
      const limits top = o.rules.p.top();
      for (const auto& w : o.rules.p.watches) o.by_watch.push_back(o.rules.p.of(w, top));
      o.outcome.fail_limit = limit;
      o.outcome.window_minutes = minutes;
      o.outcome.configured =
          alike && limit == rules.fail_limit && minutes * 60 == rules.fail_interval;
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace

struct report_collector::shared {
  explicit shared(const policy& rules) : limits(other_limits_of(rules)) {}

  mutex mtx;
  std::condition_variable changed;  // a chunk came, or the last one did
  std::vector<std::span<const record>> chunks GUARDED_BY(mtx);
  bool closed GUARDED_BY(mtx) = false;
  std::thread adding;
  // A slab of records the adding-up thread has made ready for the counting thread, or null.
  record* spare_slab GUARDED_BY(mtx) = nullptr;

  // The adding-up thread's alone until it is joined.
  key_numbers index;
  block_list<key_sum> keys;
  // In blocks of 64 KiB that never move (and are freed without unmapping anything): a deque's
  // half-KiB blocks cost an allocation per 128 records.
  block_list<std::uint32_t> key_of_record;  // in record order
  block_list<std::uint32_t> failures_of;    // by key number: its sum, compact for the sorting
  block_list<std::uint32_t> key_of_ban;     // in the bans' order
  key_numbers network_index;
  std::vector<counting_key> networks;  // by number
  struct network_sum {
    std::uint32_t failures = 0, addresses = 0;
  };
  std::vector<network_sum> network_sums;  // by number
  std::vector<std::uint64_t> lines_of;  // by watch * 256 + pattern
  std::time_t first = 0, last = 0;
  // The lengths of the keys counted, by family (IPv4 first): bit n - 1 for length n (0 for 0).
  std::array<std::array<std::uint64_t, 3>, 2> lengths{};
  // Each key counted on its own under the other limits, as the records come: right while no key
  // lies inside another (apart()), since then no other key's ban covers it.
  std::vector<other_limit> limits;
  std::vector<watch_windows> elsewhere;
  block_list<counted_again> counted;  // of the keys that failed more than once
  std::vector<std::uint32_t> fresh;   // the keys new in the chunk being added up, in order

  bool apart() const {
    return std::all_of(lengths.begin(), lengths.end(), [](const auto& bits) {
      return std::popcount(bits[0]) + std::popcount(bits[1]) + std::popcount(bits[2]) <= 1;
    });
  }

  // Runs each chunk through f in order, as they come, until the last; keeps a slab ready.
  template <class F>
  void each_chunk(F f) {
    for (std::size_t i = 0;; ++i) {
      std::span<const record> chunk;
      bool spare = true;
      {
        waiting_hold lock(mtx);
        // The first wait makes a slab ready at once; none once the scan is done.
        spare = spare_slab != nullptr || closed;
        if (!spare && i == 0) {
          lock.unlock();
          ready_slab();
          lock.lock();
        }
        while (i >= chunks.size() && !closed) changed.wait(lock.native());
        if (i >= chunks.size()) return;
        chunk = chunks[i];
        // Once the counting thread is past the middle of its slab: a slab made ready too soon
        // is touched for nothing when the scan ends before it is needed.
        constexpr std::size_t per_slab = slab_records / chunk_records;
        const bool soon = (i + 1) % per_slab >= per_slab / 2;
        spare = spare_slab != nullptr || closed || !soon;
      }
      if (!spare) ready_slab();
      f(chunk);
    }
  }
  void ready_slab() {
    record* room = std::allocator<record>().allocate(slab_records);
    // A byte a page: the kernel zeroes each page as it first comes, and every record is written
    // whole before it is read.
    auto* bytes = reinterpret_cast<volatile unsigned char*>(room);
    for (std::size_t at = 0; at < slab_records * sizeof(record); at += 4096) bytes[at] = 0;
    scoped_hold lock(mtx);
    if (spare_slab) {
      std::allocator<record>().deallocate(room, slab_records);
      return;
    }
    spare_slab = room;
  }
  ~shared() {
    if (spare_slab) std::allocator<record>().deallocate(spare_slab, slab_records);
  }

  void add_up() {
    // How many records ahead a key's slot, then its sums, are asked for from memory: the tables
    // are read at random, and a chunk's keys are numbered in a pass of their own first, so that
    // the misses of several records overlap.
    constexpr std::size_t ahead = 8;
    std::vector<std::uint32_t> numbers;
    std::vector<counting_key> nets;
    each_chunk([&](std::span<const record> chunk) {
      numbers.resize(chunk.size());
      for (std::size_t i = 0; i < std::min(ahead, chunk.size()); ++i) index.prefetch(chunk[i].key);
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (i + ahead < chunk.size()) index.prefetch(chunk[i + ahead].key);
        numbers[i] = number_of(chunk[i]);
      }
      // The networks of the chunk's new keys, in their order, asked for ahead likewise.
      nets.clear();
      for (const std::uint32_t n : fresh) nets.push_back(network_of(keys[n].key));
      for (std::size_t i = 0; i < std::min(ahead, nets.size()); ++i) {
        network_index.prefetch(nets[i]);
      }
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i + ahead < nets.size()) network_index.prefetch(nets[i + ahead]);
        bool added = false;
        const std::uint32_t at = network_index.number(nets[i], added);
        if (added) {
          networks.push_back(nets[i]);
          network_sums.emplace_back();
        }
        ++network_sums[at].addresses;
        keys[fresh[i]].network = at;
      }
      fresh.clear();
      auto fetch = [&](std::uint32_t number) {
        const key_sum& k = keys[number];
        __builtin_prefetch(&k);
        if (k.again != 0) __builtin_prefetch(&counted[k.again - 1]);
      };
      for (std::size_t i = 0; i < std::min(ahead, chunk.size()); ++i) fetch(numbers[i]);
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (i + ahead < chunk.size()) fetch(numbers[i + ahead]);
        add(chunk[i], numbers[i]);
      }
    });
  }

  // The number of r's key; a new key's sums begin (its network's number comes after, in fresh).
  std::uint32_t number_of(const record& r) {
    bool added = false;
    const std::uint32_t number = index.number(r.key, added);
    if (!added) return number;
    fresh.push_back(number);
    failures_of.add() = 0;
    key_sum& k = keys.add();
    k.key = r.key;
    k.first = k.last = r.when;
    k.opening[0] = r.when;
    k.opening_watch[0] = r.watch;
    const unsigned bit = r.key.length == 0 ? 0 : r.key.length - 1u;
    lengths[r.key.is_v4 ? 0 : 1][bit / 64] |= std::uint64_t{1} << (bit % 64);
    return number;
  }

  // r added to the sums of its key, numbered number.
  void add(const record& r, std::uint32_t number) {
    key_sum& k = keys[number];
    key_of_record.add() = number;
    if (r.flags & 4) key_of_ban.add() = number;
    ++failures_of[number];
    ++network_sums[k.network].failures;
    ++k.failures;
    k.while_banned += (r.flags & 2) ? 1 : 0;
    k.first = std::min(k.first, r.when);
    k.last = std::max(k.last, r.when);
    if (r.watch < 64) k.watches |= std::uint64_t{1} << r.watch;
    if (r.pattern < 64) k.patterns |= std::uint64_t{1} << r.pattern;
    if (r.flags & 1) {
      const std::size_t at = std::size_t{r.watch} * 256 + r.pattern;
      if (at >= lines_of.size()) lines_of.resize(at + 1);
      ++lines_of[at];
    }
    if (first == 0 || r.when < first) first = r.when;
    last = std::max(last, r.when);
    if (k.failures <= 2) {
      k.opening[k.failures - 1] = r.when;
      k.opening_watch[k.failures - 1] = r.watch;
      return;
    }
    if (k.again == 0) {
      counted_again& c = counted.add();
      k.again = static_cast<std::uint32_t>(counted.size());
      c.home = k.opening_watch[0];
      count_again(c, k.opening[0], k.opening_watch[0]);
      count_again(c, k.opening[1], k.opening_watch[1]);
    }
    count_again(counted[k.again - 1], r.when, r.watch);
  }

  // One attempt of a key under each other limit.
  void count_again(counted_again& c, std::time_t when, std::uint16_t at) {
    for (std::size_t j = 0; j < limits.size(); ++j) {
      other_limit& o = limits[j];
      const bool banned_before = c.held >> j & 1;
      if (banned_before && counting_rules::in_force(c.expires[j], when)) continue;
      const std::uint16_t watch = at < o.by_watch.size() ? at : 0;
      alone_records records{c, j, watch, o.offences, elsewhere};
      if (o.rules.count_attempt(records, when, o.by_watch[watch])) {
        ++o.outcome.bans;
        o.outcome.keys_banned += banned_before ? 0 : 1;
      }
      if (records.loaded) o.offences.store(c.past[j]);
    }
  }
};

namespace {

using chunk_list = std::vector<std::span<const report_collector::record>>;

// Where a key lies inside another, the failures counted again through the scan's own table, in
// the scan's order, one thread per limit.
void count_again_whole(const chunk_list& chunks, std::vector<other_limit>& limits) {
  std::vector<std::thread> threads;
  for (auto& o : limits) {
    threads.emplace_back([&] {
      ::pthread_setname_np(::pthread_self(), "report-limits");
      dense_counting counting(o.rules.p);
      std::vector<counting_key> banned;
      for (const auto& chunk : chunks) {
        for (const auto& r : chunk) {
          bool banned_then = false;
          if (counting.attempt(r.key, r.when, banned_then, r.watch)) banned.push_back(r.key);
        }
      }
      o.outcome.bans = banned.size();
      std::sort(banned.begin(), banned.end(), key_less);
      o.outcome.keys_banned = static_cast<std::uint64_t>(
          std::unique(banned.begin(), banned.end()) - banned.begin());
    });
  }
  for (auto& t : threads) t.join();
}

// The numbers of the at most n largest of values, the largest first, the lower number first
// among equals.
template <class Values>
std::vector<std::uint32_t> most_first(const Values& values, std::size_t n) {
  std::vector<std::uint64_t> packed(values.size());
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    packed[i] = std::uint64_t{values[i]} << 32 | (UINT32_MAX - i);
  }
  n = std::min(n, packed.size());
  std::partial_sort(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n), packed.end(),
                    std::greater<>());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(UINT32_MAX - static_cast<std::uint32_t>(packed[i]));
  }
  return out;
}

}  // namespace

report_collector::report_collector(const policy& rules)
    : rules_(rules), s_(std::make_unique<shared>(rules)) {
  shared& s = *s_;
  s.adding = std::thread([&s] {
    ::pthread_setname_np(::pthread_self(), "report-sum");
    s.add_up();
  });
}

report_collector::~report_collector() {
  if (s_) {
    {
      scoped_hold lock(s_->mtx);
      s_->closed = true;
      s_->changed.notify_all();
    }
    if (s_->adding.joinable()) s_->adding.join();
  }
  if (dropping_.joinable()) dropping_.join();
}

void report_collector::hand_over() {
  if (next_ == chunk_begin_) return;
  scoped_hold lock(s_->mtx);
  s_->chunks.emplace_back(chunk_begin_, next_);
  s_->changed.notify_all();
}

void report_collector::publish() {
  hand_over();
  if (next_ == slab_end_) {
    record* room = nullptr;
    {
      scoped_hold lock(s_->mtx);
      std::swap(room, s_->spare_slab);
    }
    if (!room) room = std::allocator<record>().allocate(slab_records);
    slabs_.emplace_back(room, slab_free{slab_records});
    next_ = room;
    slab_end_ = room + slab_records;
  }
  chunk_begin_ = next_;
  chunk_end_ = std::min(next_ + chunk_records, slab_end_);
}

std::uint8_t report_collector::pattern_number(std::string_view pattern) {
  auto it = std::find(patterns_.begin(), patterns_.end(), pattern);
  if (it == patterns_.end()) {
    // More ids than a byte holds do not occur; the last number takes any past it.
    if (patterns_.size() == 255) return last_number_ = 254;
    it = patterns_.insert(patterns_.end(), std::string(pattern));
  }
  last_pattern_ = pattern;
  return last_number_ = static_cast<std::uint8_t>(it - patterns_.begin());
}

void report_collector::add_watch(std::uint16_t number, const std::string& name,
                                 const std::string& service, int v4_prefix, int v6_prefix) {
  if (watches_.size() <= number) watches_.resize(number + 1);
  auto& w = watches_[number];
  w.name = name.empty() ? "(the top-level settings)" : name;
  w.service = service;
  w.lim = rules_.of(name, rules_.top());
  w.growth = rules_.ban_growth;
  w.v4_prefix = v4_prefix;
  w.v6_prefix = v6_prefix;
}

void report_collector::begin_file(const std::string& path, std::uint64_t first_line,
                                  std::uint16_t watch) {
  files_.emplace_back(first_line, path);
  file_watches_.push_back(watch);
}

void report_collector::whitelisted(const address::ip& client, std::time_t when,
                                   std::uint16_t watch, std::string_view pattern) {
  white_.push_back({client, when, watch, pattern_number(pattern)});
}

void report_collector::ban(std::time_t when, std::uint64_t line, const std::string& text,
                           std::time_t lifts_at, std::uint32_t offence) {
  bans_.push_back({when, lifts_at, line, text, offence});
}

report_data report_collector::finish(const totals& t) {
  hand_over();
  chunk_begin_ = next_;
  {
    scoped_hold lock(s_->mtx);
    s_->closed = true;
    s_->changed.notify_all();
  }
  s_->adding.join();
  shared& s = *s_;
  chunk_list chunks;
  {
    scoped_hold lock(s.mtx);
    chunks = std::move(s.chunks);
  }

  report_data d;
  d.lines = t.lines;
  d.matched = t.matched;
  d.whitelisted = t.whitelisted;
  d.while_banned = t.while_banned;
  d.unmatched = t.unmatched;
  d.addresses = t.addresses;
  d.seconds = t.seconds;
  d.bans = bans_.size();
  d.failures = s.key_of_record.size();
  auto watch_name = [&](std::uint16_t n) -> const report_data::watch_limits& {
    static const report_data::watch_limits none{};
    return n < watches_.size() ? watches_[n] : none;
  };
  for (const auto& w : watches_) {
    if (!w.service.empty()) d.watches.push_back(w);
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const std::uint64_t end = i + 1 < files_.size() ? files_[i + 1].first : t.lines + 1;
    d.files.push_back({files_[i].second, end - files_[i].first, watch_name(file_watches_[i]).name});
  }
  auto file_line = [&](std::uint64_t line, report_data::ban_cause& c) {
    auto it = std::upper_bound(files_.begin(), files_.end(), line,
                               [](std::uint64_t l, const auto& f) { return l < f.first; });
    if (it == files_.begin()) return;
    --it;
    c.file = it->second;
    c.line = line - it->first + 1;
  };

  // The span: every failure's time, whitelisted ones too.
  d.first = s.first;
  d.last = s.last;
  for (const auto& w : white_) {
    if (d.first == 0 || w.when < d.first) d.first = w.when;
    d.last = std::max(d.last, w.when);
  }

  // Bans per key, and the causes of the keys shown.
  // Each ban's key, by the failure that made it.
  std::vector<std::uint32_t> ban_key(bans_.size(), UINT32_MAX), bans_of(s.keys.size(), 0);
  for (std::size_t i = 0; i < std::min(bans_.size(), s.key_of_ban.size()); ++i) {
    ++bans_of[ban_key[i] = s.key_of_ban[i]];
  }

  // The attackers, the most failures first.
  // The first seen first among equals.
  const std::vector<std::uint32_t> order = most_first(s.failures_of, attackers_shown);
  const std::size_t shown = order.size();
  auto names_of = [](std::uint64_t mask, auto name) {
    std::vector<std::string> out;
    for (unsigned n = 0; n < 64; ++n) {
      if (mask >> n & 1) {
        std::string text = name(n);
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
      }
    }
    return out;
  };
  auto service_of = [&](unsigned n) { return watch_name(static_cast<std::uint16_t>(n)).service; };
  auto pattern_of = [&](unsigned n) { return n < patterns_.size() ? patterns_[n] : std::string(); };
  // The place of each key shown, 0xffff for the others.
  std::vector<std::uint16_t> place(s.keys.size(), 0xffff);
  for (std::size_t i = 0; i < shown; ++i) place[order[i]] = static_cast<std::uint16_t>(i);
  for (std::size_t i = 0; i < shown; ++i) {
    const key_sum& k = s.keys[order[i]];
    report_data::attacker a;
    a.key = key_text(k.key);
    a.failures = k.failures;
    a.while_banned = k.while_banned;
    a.first = k.first;
    a.last = k.last;
    a.services = names_of(k.watches, service_of);
    a.patterns = names_of(k.patterns, pattern_of);
    a.bans = bans_of[order[i]];
    d.attackers.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < bans_.size(); ++i) {
    if (ban_key[i] == UINT32_MAX || place[ban_key[i]] == 0xffff) continue;
    auto& causes = d.attackers[place[ban_key[i]]].causes;
    if (causes.size() >= causes_shown) continue;
    const ban_line& b = bans_[i];
    report_data::ban_cause c;
    c.time = b.when;
    c.lifts_at = b.lifts_at;
    c.offence = b.offence;
    c.text = b.text;
    file_line(b.line, c);
    causes.push_back(std::move(c));
  }

  // The timeline, the top attackers' share apart.
  if (d.last > 0) {
    d.bucket_seconds = bucket_for(d.last - d.first);
    d.timeline_start = d.first - d.first % d.bucket_seconds;
    const auto buckets =
        static_cast<std::size_t>((d.last - d.timeline_start) / d.bucket_seconds + 1);
    const std::size_t top = std::min(shown, timeline_top);
    for (std::size_t i = 0; i < top; ++i) d.top_keys.push_back(d.attackers[i].key);
    d.top_failures.assign(top, std::vector<std::uint64_t>(buckets, 0));
    d.other_failures.assign(buckets, 0);
    d.bucket_bans.assign(buckets, 0);
    auto bucket = [&](std::time_t when) {
      return std::min(buckets - 1,
                      static_cast<std::size_t>(std::max<std::int64_t>(0, when - d.timeline_start) /
                                               d.bucket_seconds));
    };
    std::size_t n = 0;
    for (const auto& chunk : chunks) {
      for (const record& r : chunk) {
        const std::uint16_t at = place[s.key_of_record[n++]];
        (at >= top ? d.other_failures : d.top_failures[at])[bucket(r.when)]++;
      }
    }
    for (const auto& b : bans_) ++d.bucket_bans[bucket(b.when)];
  }

  // Per service and pattern: the lines counted and those the whitelist kept.
  std::map<std::pair<std::string, std::string>, report_data::count_row> rows;
  auto row = [&](std::uint16_t watch, std::uint8_t pattern) -> report_data::count_row& {
    auto& r = rows[{watch_name(watch).service, pattern_of(pattern)}];
    r.service = watch_name(watch).service;
    r.name = pattern_of(pattern);
    return r;
  };
  for (std::size_t at = 0; at < s.lines_of.size(); ++at) {
    if (s.lines_of[at] == 0) continue;
    row(static_cast<std::uint16_t>(at / 256), static_cast<std::uint8_t>(at % 256)).failures +=
        s.lines_of[at];
  }
  for (const auto& w : white_) ++row(w.watch, w.pattern).whitelisted;
  for (auto& [name, r] : rows) d.patterns.push_back(r);
  std::sort(d.patterns.begin(), d.patterns.end(),
            [](const auto& a, const auto& b) {
              return a.failures + a.whitelisted > b.failures + b.whitelisted;
            });

  // Per network: /24 and /64 (a key wider than that is its own network).
  std::vector<std::uint32_t> network_bans(s.networks.size(), 0);
  for (const std::uint32_t k : ban_key) {
    if (k != UINT32_MAX) ++network_bans[s.keys[k].network];
  }
  for (const bool v4 : {true, false}) {
    std::vector<std::uint32_t> failures(s.networks.size(), 0);  // 0 for the other family's
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < s.networks.size(); ++i) {
      if (s.networks[i].is_v4 != v4) continue;
      failures[i] = s.network_sums[i].failures;
      ++count;
    }
    auto& out = v4 ? d.v4_networks : d.v6_networks;
    for (const std::uint32_t i : most_first(failures, networks_shown)) {
      if (failures[i] == 0) break;
      out.push_back({"", key_text(s.networks[i]), s.network_sums[i].failures,
                     s.network_sums[i].addresses, network_bans[i]});
    }
    (v4 ? d.v4_network_count : d.v6_network_count) = count;
  }

  if (!s.apart()) {
    for (auto& o : s.limits) o.outcome.bans = o.outcome.keys_banned = 0;
    count_again_whole(chunks, s.limits);
  }
  for (const auto& o : s.limits) d.other_limits.push_back(o.outcome);

  // The whitelist's effect: its addresses, the most lines first.
  std::unordered_map<std::string, report_data::count_row> white;
  for (const auto& w : white_) {
    auto& r = white[address::to_text(w.client)];
    r.failures += 1;
    if (r.service.empty()) r.service = watch_name(w.watch).service;
  }
  d.whitelisted_address_count = white.size();
  std::vector<report_data::count_row> wl;
  for (auto& [text, r] : white) {
    r.name = text;
    wl.push_back(r);
  }
  const std::size_t wn = std::min(wl.size(), whitelisted_shown);
  std::partial_sort(wl.begin(), wl.begin() + static_cast<std::ptrdiff_t>(wn), wl.end(),
                    [](const auto& a, const auto& b) {
                      return a.failures != b.failures ? a.failures > b.failures : a.name < b.name;
                    });
  wl.resize(wn);
  d.whitelisted_addresses = std::move(wl);

  // The records and the sums are given back on a thread of their own while the scan writes the
  // page and prints: tens of megabytes of pages take milliseconds to unmap.
  dropping_ = std::thread([s = std::move(s_), slabs = std::move(slabs_)]() mutable {
    ::pthread_setname_np(::pthread_self(), "report-free");
    s.reset();
    slabs.clear();
  });
  return d;
}

// The page goes to PATH.tmp and is renamed over path, so that no reader ever sees half a page
// and a scan that stops leaves the page before it whole. Not synced: a page is made again by
// scanning again, and a sync would cost a tenth of a scan.
status write_report(const std::string& path, const report_data& data) {
  const std::string page = render_html(data);
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0666);
  if (fd < 0) return status::from_errno("cannot write " + temporary);
  std::size_t done = 0;
  while (done < page.size()) {
    const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temporary.c_str());
      return status::from_errno("cannot write " + temporary, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return status::from_errno("cannot write " + temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return status::from_errno("cannot rename " + temporary + " to " + path, error);
  }
  return status::ok();
}

}  // namespace quorvan::scan
