#include "patterns/connection_memory.hpp"

#include <algorithm>

namespace quorvan::patterns {

connection_memory::key connection_memory::key_from(const connection& c) {
  return {c.client.bytes, c.port, c.client.is_v4};
}

void connection_memory::move_now(std::optional<std::time_t> when) {
  if (when) now_ = *when;
}

void connection_memory::remember(const connection& c, std::optional<std::time_t> when) {
  move_now(when);
  const key k = key_from(c);
  auto it = held_.find(k);
  if (it != held_.end()) {
    it->second = now_;
    return;
  }
  if (held_.size() >= capacity) make_room();
  held_.emplace(k, now_);
}

bool connection_memory::close(const connection& c, std::optional<std::time_t> when) {
  move_now(when);
  auto it = held_.find(key_from(c));
  if (it == held_.end()) return false;
  const bool fresh = it->second + max_age >= now_;
  held_.erase(it);
  return fresh;
}

void connection_memory::make_room() {
  std::erase_if(held_, [this](const auto& e) { return e.second + max_age < now_; });
  constexpr std::size_t keep = capacity - capacity / 8;
  if (held_.size() <= keep) return;
  // Every entry is younger than max_age: a flood of connections that never closed. The oldest
  // are the likeliest to be gone without a closing line.
  std::vector<std::time_t> times;
  times.reserve(held_.size());
  for (const auto& e : held_) times.push_back(e.second);
  const std::size_t drop = held_.size() - keep;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   times.end());
  const std::time_t newest_dropped = times[drop - 1];
  std::size_t dropped = 0;
  // Older than the cut first, then as many of the cut's own second as it takes.
  for (auto it = held_.begin(); it != held_.end();) {
    it = it->second < newest_dropped ? (++dropped, held_.erase(it)) : std::next(it);
  }
  for (auto it = held_.begin(); it != held_.end() && dropped < drop;) {
    it = it->second == newest_dropped ? (++dropped, held_.erase(it)) : std::next(it);
  }
}

std::vector<counted_connection> connection_memory::entries() const {
  std::vector<counted_connection> out;
  out.reserve(held_.size());
  for (const auto& [k, time] : held_) {
    if (time + max_age < now_) continue;
    counted_connection h;
    h.where.client.bytes = k.bytes;
    h.where.client.is_v4 = k.is_v4;
    h.where.port = k.port;
    h.time = time;
    out.push_back(h);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const counted_connection& a, const counted_connection& b) { return a.time < b.time; });
  return out;
}

}  // namespace quorvan::patterns
