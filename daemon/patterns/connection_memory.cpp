#include "patterns/connection_memory.hpp"

#include <cstring>

namespace quorvan::patterns {

namespace {

std::size_t hash_of(const address::ip& client, std::uint16_t port) {
  // FNV-1a over the address and port: cheap, and good enough for a table that evicts rather
  // than degrades when an attacker crowds one bucket.
  std::uint64_t h = 1469598103934665603ULL;
  const int n = client.is_v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) h = (h ^ client.bytes[i]) * 1099511628211ULL;
  h = (h ^ (port & 0xff)) * 1099511628211ULL;
  h = (h ^ (port >> 8)) * 1099511628211ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

bool same(const auto& e, const address::ip& client, std::uint16_t port) {
  return e.age != 0 && e.port == port && e.is_v4 == client.is_v4 &&
         std::memcmp(e.bytes.data(), client.bytes.data(), 16) == 0;
}

}  // namespace

connection_memory::connection_memory() : entries_(capacity) {}

connection_memory::entry* connection_memory::bucket_of(const address::ip& client,
                                                       std::uint16_t port) {
  return entries_.data() + (hash_of(client, port) & (buckets - 1)) * ways;
}

const connection_memory::entry* connection_memory::bucket_of(const address::ip& client,
                                                             std::uint16_t port) const {
  return entries_.data() + (hash_of(client, port) & (buckets - 1)) * ways;
}

void connection_memory::remember(const address::ip& client, std::uint16_t port) {
  entry* bucket = bucket_of(client, port);
  entry* slot = bucket;
  for (std::size_t i = 0; i < ways; ++i) {
    if (same(bucket[i], client, port)) {
      slot = &bucket[i];
      break;
    }
    if (bucket[i].age < slot->age) slot = &bucket[i];  // an empty one (age 0) or the oldest
  }
  slot->bytes = client.bytes;
  slot->is_v4 = client.is_v4;
  slot->port = port;
  slot->age = ++clock_;
}

bool connection_memory::holds(const address::ip& client, std::uint16_t port) const {
  const entry* bucket = bucket_of(client, port);
  for (std::size_t i = 0; i < ways; ++i) {
    if (same(bucket[i], client, port)) return true;
  }
  return false;
}

void connection_memory::forget(const address::ip& client, std::uint16_t port) {
  entry* bucket = bucket_of(client, port);
  for (std::size_t i = 0; i < ways; ++i) {
    if (same(bucket[i], client, port)) bucket[i] = entry{};
  }
}

}  // namespace quorvan::patterns
