#include "address/prefix_set.hpp"

#include <algorithm>
#include <bit>

namespace quorvan::address {
namespace {

// A message about an entry, quoting it as the admin wrote it.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Clears every bit from `length` on.
void clear_host_bits(ip& address, int length) {
  for (int i = 0; i < address.bits() / 8; ++i) {
    const int kept = std::clamp(length - 8 * i, 0, 8);
    address.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> kept);
  }
}

}  // namespace

result<prefix> parse_prefix(std::string_view text) {
  auto fail = [](std::string reason) -> result<prefix> { return status::failed(std::move(reason)); };
  const auto slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  auto address = parse(address_text);
  if (!address) return fail(in_quotes(text) + " is not an address or prefix");

  // An IPv4-mapped address is written with an IPv6 length whose first 96 bits are the mapping.
  const bool mapped = address->is_v4 && address_text.find(':') != std::string_view::npos;
  const int lowest = mapped ? 96 : 0;
  const int highest = mapped ? 128 : address->bits();
  int length = highest;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const bool decimal =
        !digits.empty() && digits.size() <= 3 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    length = 0;
    if (decimal) {
      for (char c : digits) length = length * 10 + (c - '0');
    }
    if (!decimal || length < lowest || length > highest) {
      return fail(in_quotes(text) + ": the prefix length must be a number from " +
                  std::to_string(lowest) + " to " + std::to_string(highest) +
                  (mapped ? " for an IPv4-mapped address" : ""));
    }
  }
  length -= lowest;
  clear_host_bits(*address, length);
  return prefix{*address, length};
}

status prefix_set::add_entry(std::string_view entry) {
  const auto parsed = parse_prefix(entry);
  if (!parsed) return parsed.failure();
  add(*parsed);
  return status::ok();
}

void prefix_set::add(const prefix& entry) {
  const int length = std::clamp(entry.length, 0, entry.first.bits());
  (entry.first.is_v4 ? v4_ : v6_).insert(key_of(entry.first), length);
  laid_out_.store(false, std::memory_order_relaxed);
}

bool prefix_set::contains(const ip& address) const {
  if (!laid_out_.load(std::memory_order_acquire)) lay_out();
  return (address.is_v4 ? v4_ranges_ : v6_ranges_).contains(wide_of(key_of(address)));
}

void prefix_set::lay_out() const {
  scoped_hold lock(lay_out_mtx_);
  if (laid_out_.load(std::memory_order_relaxed)) return;  // another reader was first
  v4_ranges_.lay_out(v4_);
  v6_ranges_.lay_out(v6_);
  laid_out_.store(true, std::memory_order_release);
}

void prefix_set::ranges::lay_out(const trie& t) {
  ranges_.clear();
  t.each_range([&](key first, key last) {
    const wide a = wide_of(first), b = wide_of(last);
    // Neighbours that touch become one range ("10.0.0.0/25" and "10.0.0.128/25").
    if (!ranges_.empty() && ranges_.back().last != ~wide{0} && ranges_.back().last + 1 == a) {
      ranges_.back().last = b;
    } else {
      ranges_.push_back({a, b});
    }
  });
  // About one range per slot, at most 2^16 slots (256 KiB).
  bits_ = std::min(16, static_cast<int>(std::bit_width(ranges_.size())));
  index_.assign((std::size_t{1} << bits_) + 1, 0);
  std::size_t r = 0;
  for (std::size_t slot = 0; slot < (std::size_t{1} << bits_); ++slot) {
    const wide start = bits_ == 0 ? 0 : static_cast<wide>(slot) << (128 - bits_);
    while (r < ranges_.size() && ranges_[r].first < start) ++r;
    index_[slot] = static_cast<std::uint32_t>(r);
  }
  index_.back() = static_cast<std::uint32_t>(ranges_.size());
}

bool prefix_set::ranges::contains(wide k) const {
  if (ranges_.empty()) return false;
  const std::size_t slot = bits_ == 0 ? 0 : static_cast<std::size_t>(k >> (128 - bits_));
  // The range that may hold k is the last that starts at or before it: one of the slot's, or the
  // one before them, which may reach into the slot.
  std::size_t lo = index_[slot], hi = index_[slot + 1];
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (ranges_[mid].first <= k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 && k <= ranges_[lo - 1].last;
}

prefix fold(const ip& address, int length) {
  prefix p{address, std::clamp(length, 0, address.bits())};
  for (int bit = p.length; bit < address.bits(); ++bit) {
    p.first.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return p;
}

std::string wider_key(const std::string& key, int length) {
  const auto p = parse_prefix(key);
  if (!p || length < 0 || length >= p->length) return {};
  return to_text(fold(p->first, length));
}

std::string to_text(const prefix& p) {
  const std::string first = to_text(p.first);
  return p.length >= p.first.bits() ? first : first + "/" + std::to_string(p.length);
}

bool inside(const prefix& p, const ip& address) {
  if (address.is_v4 != p.first.is_v4) return false;
  const prefix folded = fold(address, p.length);
  return folded.first.bytes == p.first.bytes;
}

prefix ban_prefix(const ip& address, int v4_length, int v6_length, const prefix_set& white,
                  bool* alone) {
  if (alone) *alone = false;
  const int length = address.is_v4 ? v4_length : v6_length;
  if (length >= address.bits()) return prefix{address, address.bits()};
  const prefix p = fold(address, length);
  if (white.overlaps(p)) {
    if (alone) *alone = true;
    return prefix{address, address.bits()};
  }
  return p;
}

std::string ban_key(const ip& address, std::string_view address_text, int v4_length,
                    int v6_length, const prefix_set& white, bool* alone) {
  const prefix p = ban_prefix(address, v4_length, v6_length, white, alone);
  // The address alone is already in its canonical text.
  return p.length >= address.bits() ? std::string(address_text) : to_text(p);
}

bool prefix_set::overlaps(const prefix& p) const {
  // The trie answers: overlaps() is asked only where addresses are folded into prefixes.
  const int length = std::min(p.length, p.first.bits());
  // An IPv4 length counts from the top of the key, where IPv4 addresses sit.
  return (p.first.is_v4 ? v4_ : v6_).overlaps(key_of(p.first), length);
}

prefix_set::key prefix_set::key_of(const ip& address) {
  key k;
  for (int i = 0; i < 8; ++i) k.high = (k.high << 8) | address.bytes[i];
  for (int i = 8; i < 16; ++i) k.low = (k.low << 8) | address.bytes[i];
  if (address.is_v4) k = {k.high & 0xffffffff00000000u, 0};
  return k;
}

// --- the trie ---------------------------------------------------------------------------------

namespace {

struct key_bits {
  // How many leading bits two keys share: 0 to 128.
  template <class K>
  static int common(const K& a, const K& b) {
    if (const std::uint64_t x = a.high ^ b.high) return std::countl_zero(x);
    if (const std::uint64_t x = a.low ^ b.low) return 64 + std::countl_zero(x);
    return 128;
  }
  // The bit at position i (0 = most significant); i < 128.
  template <class K>
  static int at(const K& k, int i) {
    return static_cast<int>(i < 64 ? (k.high >> (63 - i)) & 1u : (k.low >> (127 - i)) & 1u);
  }
  // k with every bit from length on cleared.
  template <class K>
  static K cleared(K k, int length) {
    if (length <= 0) return K{};
    if (length < 64) return K{k.high & (~std::uint64_t{0} << (64 - length)), 0};
    if (length == 64) return K{k.high, 0};
    if (length < 128) return K{k.high, k.low & (~std::uint64_t{0} << (128 - length))};
    return k;
  }
};

}  // namespace

std::uint32_t prefix_set::trie::make(key k, int length, bool entry) {
  node n;
  n.k = k;
  n.length = static_cast<std::uint8_t>(length);
  n.entry = entry;
  nodes_.push_back(n);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void prefix_set::trie::insert(key k, int length) {
  k = key_bits::cleared(k, length);
  // The link being followed, as its owner and side, since make() may move the nodes.
  std::uint32_t parent = none;
  int side = 0;
  auto link = [&]() -> std::uint32_t& {
    return parent == none ? root_ : nodes_[parent].child[side];
  };
  for (;;) {
    const std::uint32_t at = link();
    if (at == none) {
      const std::uint32_t leaf = make(k, length, true);
      link() = leaf;
      return;
    }
    const node n = nodes_[at];
    const int shared = std::min({key_bits::common(n.k, k), static_cast<int>(n.length), length});
    if (shared == n.length) {
      if (n.entry) return;  // already covered
      if (n.length == length) {
        nodes_[at].entry = true;
        nodes_[at].child[0] = nodes_[at].child[1] = none;
        return;
      }
      parent = at;
      side = key_bits::at(k, n.length);
      continue;
    }
    if (shared == length) {
      // The new entry covers this node and all below it.
      const std::uint32_t wider = make(k, length, true);
      link() = wider;
      return;
    }
    // The keys part at bit `shared`: a fork there holds the old node and the new entry.
    const std::uint32_t leaf = make(k, length, true);
    const std::uint32_t fork = make(key_bits::cleared(k, shared), shared, false);
    nodes_[fork].child[key_bits::at(k, shared)] = leaf;
    nodes_[fork].child[key_bits::at(n.k, shared)] = at;
    link() = fork;
    return;
  }
}

bool prefix_set::trie::contains(key k) const {
  std::uint32_t at = root_;
  while (at != none) {
    const node& n = nodes_[at];
    if (key_bits::common(n.k, k) < n.length) return false;
    if (n.entry) return true;
    at = n.child[key_bits::at(k, n.length)];  // a fork is shorter than 128 bits
  }
  return false;
}

template <class Out>
void prefix_set::trie::each_range(Out&& out) const {
  // Depth first, the 0 side first: keys ascend. At most 129 nodes deep.
  std::vector<std::uint32_t> stack;
  if (root_ != none) stack.push_back(root_);
  while (!stack.empty()) {
    const node& n = nodes_[stack.back()];
    stack.pop_back();
    if (n.entry) {
      key last = n.k;
      if (n.length < 64) {
        last.high |= n.length == 0 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> n.length;
        last.low = ~std::uint64_t{0};
      } else if (n.length < 128) {
        last.low |= n.length == 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> (n.length - 64);
      }
      out(n.k, last);
      continue;
    }
    if (n.child[1] != none) stack.push_back(n.child[1]);
    if (n.child[0] != none) stack.push_back(n.child[0]);
  }
}

// Every node that is no entry has entries below it (a fork has two children), so reaching a node
// inside the asked prefix means an entry is inside it.
bool prefix_set::trie::overlaps(key k, int length) const {
  std::uint32_t at = root_;
  while (at != none) {
    const node& n = nodes_[at];
    const int common = key_bits::common(n.k, k);
    if (common < std::min<int>(n.length, length)) return false;
    if (n.length >= length || n.entry) return true;
    at = n.child[key_bits::at(k, n.length)];
  }
  return false;
}

std::string why_not_bannable(const prefix& p) {
  const int widest = widest_ban(p.first.is_v4);
  if (p.length < widest) {
    return to_text(p) + " is too wide: a prefix is at most /" + std::to_string(widest);
  }
  const std::string_view why = why_not_host(p.first);
  if (!why.empty() && p.length == p.first.bits()) return "not a host address (" + std::string(why) + ")";
  if (why == "multicast") return "not a prefix of hosts (multicast)";
  return {};
}

}  // namespace quorvan::address
