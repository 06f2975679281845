/*
 * Turns failed attempts into bans over a linear-probing hash table. attempt() finds or creates the
 * key's slot, answers at once while a ban is in force, and otherwise feeds the slot's window to
 * the shared counting rules; a full window becomes a ban whose length depends on the earlier bans
 * still remembered in past_. Growing moves the slots, so a slot reference holds only until the
 * next find_or_add().
 */
#include "scan/dense_counting.hpp"

#include <algorithm>
#include <utility>

#include "keyed_hash.hpp"

namespace quorvan::scan {

namespace {

// Must stay a power of two, since hashes are masked with size - 1.
constexpr std::size_t first_slots = std::size_t{1} << 12;

}  // namespace

counting_key counting_key::of(const address::prefix& p) {
  counting_key k;
  k.bytes = p.first.bytes;
  k.is_v4 = p.first.is_v4;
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
  // Keys are the attackers' choice: a seed of this run's keeps them from piling up in one place.
  seed_ = random_word() ^ 0x9e3779b97f4a7c15ull;
}

std::uint64_t dense_counting::hash(const counting_key& key) const {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  // The length is at most 128, so the family bit at 256 never overlaps it: an IPv4 /24 gives 280.
  const std::uint64_t rest = key.length | (std::uint64_t{key.is_v4} << 8);
  return mix(mix(high ^ seed_, low ^ 0x94d049bb133111ebull) ^ rest, seed_ | 1);
}

void dense_counting::prefetch(const counting_key& key) const {
  __builtin_prefetch(&slots_[hash(key) & (slots_.size() - 1)]);
}

dense_counting::slot& dense_counting::find_or_add(const counting_key& key) {
  // Grows before probing, even for a known key: with 2048 of 4096 slots used, the next call
  // doubles the table. The free half guarantees that the probe ends.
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

void dense_counting::grow() {
  std::vector<slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (!s.used) continue;
    // Keys are already distinct, so the first free slot will do without comparing.
    std::size_t i = hash(s.key) & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::optional<dense_ban> dense_counting::attempt(const counting_key& key, std::time_t when,
                                                 bool& banned_then) {
  banned_then = false;
  slot& s = find_or_add(key);
  // The decider keeps a lifted ban's term until a sweep drops it, and the scan sweeps never, so
  // an old term only ever answers "not in force", as here.
  if (s.banned && s.ban_expires > when) {
    banned_then = true;
    return std::nullopt;
  }
  const limits l = r_.p.top();
  if (r_.window_swept_by(s.window, when, l.fail_interval)) s.window = _fail{};
  if (!counting_rules::count(s.window, when, l.fail_limit)) return std::nullopt;
  // The failures that led to this ban must not count towards the next.
  s.window = _fail{};
  if (s.offences == 0) {
    past_.emplace_back();
    s.offences = static_cast<std::uint32_t>(past_.size());
  }
  auto& past = past_[s.offences - 1];
  // A ban exactly offence_memory old still counts; with two left, this one is offence 3.
  std::erase_if(past, [&](std::time_t t) { return when - t > r_.p.offence_memory; });
  const auto n = static_cast<std::uint32_t>(past.size()) + 1;
  past.push_back(when);
  const dense_ban b{when, r_.ban_expiry(when, r_.ban_length(l.ban_duration, n)), n};
  s.banned = true;
  s.ban_expires = b.expires;
  return b;
}

}  // namespace quorvan::scan
