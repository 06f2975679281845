/*
 * Counts failed attempts per address or prefix in one open-addressed hash table and says when a
 * key earns a ban. attempt() finds or adds the key's slot, leaves out tries made under a ban
 * already in force, and hands the rest to the shared counting rules through records, which shows
 * them the slot as their storage. Data that few keys need sits in extras_, reached by an index in
 * the slot. Bans of prefixes are also tallied by family and length, so that the search for a wider
 * ban tries only lengths that have had one.
 */
#include "scan/dense_counting.hpp"

#include <algorithm>
#include <utility>

#include "keyed_hash.hpp"

namespace quorvan::scan {

namespace {

// Must be a power of two: a slot's index is its hash masked with the size less one, and grow()
// only doubles.
constexpr std::size_t first_slots = std::size_t{1} << 12;

}  // namespace

counting_key counting_key::of(const address::prefix& p) {
  counting_key k;
  k.bytes = p.first.bytes;
  k.is_v4 = p.first.is_v4;
  // Clamping to the family's width makes the cast lossless and keeps the bit loops inside the
  // address.
  k.length = static_cast<std::uint8_t>(std::clamp(p.length, 0, p.first.bits()));
  return k;
}

address::prefix counting_key::as_prefix() const {
  address::prefix p;
  p.first.bytes = bytes;
  p.first.is_v4 = is_v4;
  p.length = length;
  return p;
}

dense_counting::dense_counting(policy p, std::time_t sweep_origin)
    : r_{std::move(p), sweep_origin}, slots_(first_slots) {
  // limits_[0] holds the top limits and limits_[n] those of the nth watch, the numbering
  // watch_number() gives.
  const limits top = r_.p.top();
  limits_.push_back(top);
  for (const auto& w : r_.p.watches) limits_.push_back(r_.p.of(w, top));
  in_slot_ = r_.p.watches.empty() ? 0 : 1;
  // Keys are the attackers' choice: a seed of this run's keeps them from piling up in one place.
  seed_ = random_word() ^ 0x9e3779b97f4a7c15ull;
}

std::uint16_t dense_counting::watch_number(const std::string& watch) const {
  const auto& names = r_.p.watches;
  const auto it = std::find(names.begin(), names.end(), watch);
  return it == names.end() ? 0 : static_cast<std::uint16_t>(it - names.begin() + 1);
}

std::uint64_t dense_counting::hash(const counting_key& key) const {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  // Length and family go into the hash, so prefixes of different lengths that share a first
  // address start their probes apart.
  const std::uint64_t rest = key.length | (std::uint64_t{key.is_v4} << 8);
  return mix(mix(high ^ seed_, low ^ 0x94d049bb133111ebull) ^ rest, seed_ | 1);
}

void dense_counting::prefetch(const counting_key& key) const {
  __builtin_prefetch(&slots_[hash(key) & (slots_.size() - 1)]);
}

dense_counting::slot& dense_counting::find_or_add(const counting_key& key) {
  // Grows before the table is over half full (at 4096 slots, with 2048 used), so a probe always
  // meets an empty slot. Growing moves the slots, so a reference returned earlier does not outlive
  // this call.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (!s.used) {
      s.used = true;
      s.key = key;
      ++used_;
      return s;
    }
    if (s.key == key) return s;
  }
}

const dense_counting::slot* dense_counting::find(const counting_key& key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s;
  }
}

bool dense_counting::inside_banned_prefix(const counting_key& key, std::time_t when) const {
  const std::size_t family = key.is_v4 ? 0 : 1;
  if (prefix_bans_[family] == 0) return false;
  const auto& lengths = prefix_lengths_[family];
  for (std::uint8_t length = 0; length < key.length; ++length) {
    if (lengths[length] == 0) continue;
    counting_key wider = key;
    wider.length = length;
    // The prefix's first address: the bits past its length cleared.
    for (std::size_t bit = length; bit < std::size_t{key.is_v4 ? 32u : 128u}; ++bit) {
      // With length 20, a third byte of 19 becomes 16 and the fourth becomes 0.
      wider.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    const slot* s = find(wider);
    if (s && s->banned && counting_rules::in_force(s->ban_expires, when)) return true;
  }
  return false;
}

void dense_counting::grow() {
  std::vector<slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (!s.used) continue;
    // The mask has changed, so each key is placed anew; its extra index stays good in the copy.
    std::size_t i = hash(s.key) & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

dense_counting::extra& dense_counting::extra_of(slot& s) {
  if (s.extra == 0) {
    extras_.emplace_back();
    // The index is one past the position, leaving 0 to mean no extra.
    s.extra = static_cast<std::uint32_t>(extras_.size());
  }
  return extras_[s.extra - 1];
}

// A key's slot as the rules take it, with its window in one watch: the first watch's (none's
// in a policy without watches) in the slot, any other's beside it.
struct dense_counting::records {
  dense_counting& t;
  slot& s;
  std::uint16_t watch;

  _fail& window() {
    if (watch == t.in_slot_) return s.window;
    auto& others = t.extra_of(s).other_windows;
    if (others.size() < t.limits_.size() - 1) others.resize(t.limits_.size() - 1);
    // The in-slot watch is skipped: when that is 1, watch 0 uses entry 0 and watch 2 entry 1.
    return others[watch < t.in_slot_ ? watch : watch - 1];
  }
  void forget_windows() {
    s.window = _fail{};
    if (s.extra != 0) {
      for (auto& w : t.extras_[s.extra - 1].other_windows) w = _fail{};
    }
  }
  std::vector<std::time_t>& offences() { return t.extra_of(s).past; }
  void hold(const ban_term& b) {
    s.banned = true;
    s.ban_expires = b.expires;
  }
};

std::optional<ban_term> dense_counting::attempt(const counting_key& key, std::time_t when,
                                                bool& banned_then, std::uint16_t watch) {
  banned_then = false;
  slot& s = find_or_add(key);
  // The decider keeps a lifted ban's term until a sweep drops it, and the scan sweeps never, so
  // an old term only ever answers "not in force", as here.
  if (s.banned && counting_rules::in_force(s.ban_expires, when)) {
    banned_then = true;
    return std::nullopt;
  }
  if (inside_banned_prefix(key, when)) {
    banned_then = true;
    return std::nullopt;
  }
  if (watch >= limits_.size()) watch = 0;
  // Read before counting, which may set the flag through hold(), so a key banned again is not
  // tallied twice.
  const bool banned_before = s.banned;
  records k{*this, s, watch};
  std::optional<ban_term> made = r_.count_attempt(k, when, limits_[watch]);
  if (made && !banned_before && key.length < (key.is_v4 ? 32 : 128)) {
    ++prefix_lengths_[key.is_v4 ? 0 : 1][key.length];
    ++prefix_bans_[key.is_v4 ? 0 : 1];
  }
  return made;
}

}  // namespace quorvan::scan
