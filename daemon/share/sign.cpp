/*
 * Turns a kind and its fields into one length-prefixed text, runs it through HMAC-SHA256 and gives
 * the result as hex; checking a signature rebuilds it and compares. Age is judged apart from that,
 * without state, by outside(). Only replay_guard remembers anything: a set finds repeats and a
 * deque tells which signature to forget next, so both must change together.
 */
#include "share/sign.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

namespace quorvan::share::sign {

result<std::string> read_key(const options& o) {
  if (o.key_file.empty()) return std::string();
  auto key = read_secret(o.key_file);
  if (key && key->size() < min_key_bytes) {
    return status::failed(o.key_file + " holds fewer than " + std::to_string(min_key_bytes) +
                          " bytes; make one with: head -c 32 /dev/urandom | base64 > " +
                          o.key_file);
  }
  return key;
}

namespace {

// The digest's bytes; false only when OpenSSL fails, which it does not for SHA-256 in memory.
bool digest(std::string_view key, std::string_view kind,
            std::initializer_list<std::string_view> fields, unsigned char (&out)[32]) {
  std::string message = "thornwall 1\n";
  message += std::to_string(kind.size()) + ":";
  message += kind;
  for (std::string_view f : fields) {
    // The lengths keep field borders apart: "ab","c" adds 2:ab1:c while "a","bc" adds 1:a2:bc.
    message += std::to_string(f.size()) + ":";
    message += f;
  }
  unsigned int length = 0;
  return ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
                &length) != nullptr &&
         length == 32;
}

}  // namespace

std::string signature(std::string_view key, std::string_view kind,
                      std::initializer_list<std::string_view> fields) {
  unsigned char mac[32];
  // An empty string marks the failure; holds() tests for 64 digits, so it never matches.
  if (!digest(key, kind, fields, mac)) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : mac) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool holds(std::string_view key, std::string_view sig, std::string_view kind,
           std::initializer_list<std::string_view> fields) {
  // The comparison below reads 64 bytes from sig, so the length has to be settled first.
  if (sig.size() != 64) return false;
  const std::string expected = signature(key, kind, fields);
  return expected.size() == 64 && CRYPTO_memcmp(expected.data(), sig.data(), 64) == 0;
}

std::string outside(std::uint64_t at_ms, std::uint64_t id_ms, std::uint64_t max_age_ms) {
  // Comparing before subtracting keeps the unsigned difference from wrapping.
  if (id_ms > at_ms && id_ms - at_ms > max_age_ms) {
    return "signed " + std::to_string((id_ms - at_ms) / 1000) + " s before it was added (at most " +
           std::to_string(max_age_ms / 1000) + " s): replayed";
  }
  if (at_ms > id_ms && at_ms - id_ms > max_age_ms) {
    return "signed " + std::to_string((at_ms - id_ms) / 1000) + " s after it was added";
  }
  return {};
}

bool replay_guard::first(std::string_view sig, std::uint64_t at_ms, std::uint64_t id_ms) {
  // What was signed longer than max_age before the newest entry read can only come again as an
  // entry outside() refuses: it need not be remembered.
  while (!order_.empty() && order_.front().at_ms + max_age_ms_ < id_ms) {
    seen_.erase(order_.front().sig);
    order_.pop_front();
  }
  // The floor starts at 0, so an at_ms of 0 is always refused.
  if (at_ms <= floor_ms_) return false;
  std::string key(sig);
  if (!seen_.insert(key).second) return false;
  order_.push_back({at_ms, std::move(key)});
  while (order_.size() > capacity_) {
    // Entries are queued as read, not by at_ms, so the front may be older than one dropped before;
    // max() keeps the floor from sinking.
    floor_ms_ = std::max(floor_ms_, order_.front().at_ms);
    seen_.erase(order_.front().sig);
    order_.pop_front();
  }
  return true;
}

}  // namespace quorvan::share::sign
