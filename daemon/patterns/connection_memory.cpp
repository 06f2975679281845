/*
 * A hash table in one flat vector, where remember() and close() both start from find(), which
 * yields either the connection's slot or the free one that ends its run. Growing and sweeping copy
 * the entries to keep and insert them anew through rebuild(). Ages are judged against now_, which
 * moves only when a caller passes a time.
 */
#include "patterns/connection_memory.hpp"

#include <algorithm>
#include <cstring>

#include "keyed_hash.hpp"

namespace quorvan::patterns {

namespace {

constexpr std::size_t first_slots = 64;

}  // namespace

connection_memory::connection_memory() : slots_(first_slots) {
  seed_[0] = random_word();
  seed_[1] = random_word();
}

std::size_t connection_memory::home_of(const std::array<std::uint8_t, 16>& bytes,
                                       std::uint16_t port, bool is_v4) const {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, bytes.data(), 8);
  std::memcpy(&low, bytes.data() + 8, 8);
  // The flag sits at bit 16, just above the port's 16 bits, so the two cannot overlap.
  const std::uint64_t rest = port | (std::uint64_t{is_v4} << 16);
  const std::uint64_t h = mix(high ^ seed_[0], low ^ seed_[1]);
  // The mask works because the size is a power of two. A home depends on that size, so a resize
  // has to insert every entry again.
  return static_cast<std::size_t>(mix(h ^ rest ^ seed_[1], seed_[0] | 1)) & (slots_.size() - 1);
}

std::size_t connection_memory::find(const connection& c) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(c.client.bytes, c.port, c.client.is_v4);
  // Ends only because the table always keeps free slots.
  while (slots_[i].used) {
    const slot& s = slots_[i];
    if (s.port == c.port && s.is_v4 == c.client.is_v4 && s.bytes == c.client.bytes) return i;
    i = (i + 1) & mask;
  }
  return i;
}

void connection_memory::insert(const slot& s) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(s.bytes, s.port, s.is_v4);
  while (slots_[i].used) i = (i + 1) & mask;
  slots_[i] = s;
  slots_[i].used = true;
  ++used_;
}

void connection_memory::erase_at(std::size_t i) {
  // Each later slot of the run moves back into the hole unless its home lies after the hole
  // (cyclically, up to itself): then a lookup from its home still finds it.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
    const std::size_t home = home_of(slots_[j].bytes, slots_[j].port, slots_[j].is_v4);
    // The second form is for a run that wraps past the table's end. With 64 slots, hole 62 and j
    // 1, an entry with home 63 or 0 stays, while one with home 62 or 60 moves.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = slot{};
  --used_;
}

void connection_memory::rebuild(std::vector<slot> keep, std::size_t slots) {
  slots_.assign(slots, slot{});
  used_ = 0;
  for (const slot& s : keep) insert(s);
}

void connection_memory::grow() {
  std::vector<slot> keep;
  keep.reserve(used_);
  for (const slot& s : slots_) {
    if (s.used) keep.push_back(s);
  }
  rebuild(std::move(keep), slots_.size() * 2);
}

void connection_memory::make_room() {
  std::vector<slot> keep;
  keep.reserve(used_);
  for (const slot& s : slots_) {
    if (s.used && s.time + max_age >= now_) keep.push_back(s);
  }
  // 32768 - 4096 = 28672 entries stay at most, so at least 4096 new ones fit before the next
  // sweep.
  constexpr std::size_t most = capacity - capacity / 8;
  if (keep.size() > most) {
    // Every entry is younger than max_age: a flood of connections that never closed. The oldest
    // are the likeliest to be gone without a closing line.
    const auto cut = keep.begin() + static_cast<std::ptrdiff_t>(keep.size() - most);
    // Only the split at cut matters, not the order on either side, so this avoids a full sort.
    std::nth_element(keep.begin(), cut, keep.end(),
                     [](const slot& a, const slot& b) { return a.order < b.order; });
    keep.erase(keep.begin(), cut);
  }
  rebuild(std::move(keep), slots_.size());
}

void connection_memory::remember(const connection& c, std::optional<std::time_t> when) {
  if (when) now_ = *when;
  const std::size_t i = find(c);
  if (slots_[i].used) {
    slots_[i].time = now_;
    slots_[i].order = ++tries_;
    return;
  }
  // Tested before growth, so the table stops at 65536 slots. Below capacity it doubles before
  // passing half full: with 64 slots, the 33rd entry makes it 128.
  if (used_ >= capacity) {
    make_room();
  } else if ((used_ + 1) * 2 > slots_.size()) {
    grow();
  }
  slot s;
  s.bytes = c.client.bytes;
  s.is_v4 = c.client.is_v4;
  s.port = c.port;
  s.time = now_;
  s.order = ++tries_;
  // The index found above may be out of date after a rebuild, so insert() probes afresh.
  insert(s);
}

bool connection_memory::close(const connection& c, std::optional<std::time_t> when) {
  if (when) now_ = *when;
  const std::size_t i = find(c);
  if (!slots_[i].used) return false;
  // Read before erase_at(), which overwrites the slot. A try at 1000 still counts at 1600 but not
  // at 1601.
  const bool fresh = slots_[i].time + max_age >= now_;
  erase_at(i);
  return fresh;
}

std::vector<counted_connection> connection_memory::entries() const {
  std::vector<counted_connection> out;
  for (const slot& s : slots_) {
    if (!s.used || s.time + max_age < now_) continue;
    counted_connection e;
    e.where.client.bytes = s.bytes;
    e.where.client.is_v4 = s.is_v4;
    e.where.port = s.port;
    e.time = s.time;
    out.push_back(e);
  }
  // Slots lie in hash order, so age order has to be made here.
  std::stable_sort(out.begin(), out.end(), [](const counted_connection& a,
                                              const counted_connection& b) {
    return a.time < b.time;
  });
  return out;
}

}  // namespace quorvan::patterns
