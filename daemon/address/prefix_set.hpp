// The whitelist as the daemon asks it: a set of IPv4 and IPv6 prefixes, and whether an address
// falls inside any of them. Every address the daemon takes in is asked once, so a lookup must not
// grow with the number of entries. Entries go into a path-compressed binary trie per family,
// which keeps them disjoint (an entry inside another is dropped) and answers overlaps(); for
// contains() each family is then laid out as its entries' sorted, disjoint ranges of addresses in
// one array, with an index by the address's top bits (about one range per slot of the index), so
// a lookup costs an index read and a search among the one or two ranges of its slot: two or three
// cache misses whether the set holds ten entries or a hundred thousand, where walking the trie
// took one per fork (seventeen deep at a hundred thousand). The layout is made at the first
// lookup after an add(), once.
//
// Threading: a set is built by one thread (add), then only read (contains, overlaps, empty), and
// any number of threads may read it at once; the first lookup lays the ranges out under the
// set's own lock, later ones take no lock. add() on a set that others are reading is a data race;
// to change a whitelist, build a new set and swap it in whole.
#ifndef THORNWALL_DAEMON_ADDRESS_PREFIX_SET_HPP
#define THORNWALL_DAEMON_ADDRESS_PREFIX_SET_HPP

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/address.hpp"
#include "result.hpp"
#include "thread_annotations.hpp"

namespace quorvan::address {

// One entry: the prefix's first address (host bits cleared) and its length in bits of its family.
struct prefix {
  ip first;
  int length = 0;
};

// Parses "ADDR" (the address alone: /32 or /128) or "ADDR/LEN", LEN decimal from 0 to the
// family's bits. Host bits are allowed and cleared ("192.0.2.77/24" is 192.0.2.0/24). An
// IPv4-mapped address takes an IPv6 length of 96 to 128 and becomes the IPv4 prefix inside it.
// Fails on anything else, saying what is wrong, quoting the text.
result<prefix> parse_prefix(std::string_view text);

// The prefix of length bits that holds address (its host bits cleared); the address alone when
// length is its family's bits or more.
prefix fold(const ip& address, int length);
// "ADDR/LEN" in canonical text, or the address alone for a full-length prefix.
std::string to_text(const prefix& p);
// The key (canonical text) of the prefix of length bits that holds key, an address or prefix
// in canonical text; "" when key is neither, or is no longer than length.
std::string wider_key(const std::string& key, int length);
// Whether address lies in p.
bool inside(const prefix& p, const ip& address);

// The widest prefix a ban may cover, by family: no setting or request may shut out a whole
// network.
inline constexpr int widest_v4_ban = 16;
inline constexpr int widest_v6_ban = 32;
inline int widest_ban(bool v4) { return v4 ? widest_v4_ban : widest_v6_ban; }

// Why p may not be banned, whoever asks (an admin, a peer of the fleet): "PREFIX is too wide: a
// prefix is at most /N", "not a host address (unspecified)" for an address of no host, "not a
// prefix of hosts (multicast)"; empty when it may.
std::string why_not_bannable(const prefix& p);

class prefix_set;

// What a failure of address is counted and banned under, for prefixes of v4_length and
// v6_length bits: the prefix the address lies in, canonical ("2001:db8:1:2::/64"), or the address
// alone when the length is full or the prefix holds an entry of white (then *alone, when given,
// is set).
std::string ban_key(const ip& address, std::string_view address_text, int v4_length,
                    int v6_length, const prefix_set& white, bool* alone = nullptr);
// The same key as a prefix (full length for the address alone): to_text() of it is ban_key().
prefix ban_prefix(const ip& address, int v4_length, int v6_length, const prefix_set& white,
                  bool* alone = nullptr);

class prefix_set {
 public:
  prefix_set() = default;
  // A copy lays out its ranges again at its own first lookup.
  prefix_set(const prefix_set& other) : v4_(other.v4_), v6_(other.v6_) {}
  prefix_set& operator=(const prefix_set& other) {
    if (this != &other) {
      v4_ = other.v4_;
      v6_ = other.v6_;
      laid_out_.store(false, std::memory_order_relaxed);
    }
    return *this;
  }

  // Adds one entry as parse_prefix() reads it. Fails, saying why the text is no entry, and the
  // set is then unchanged. Entries may overlap and repeat; costs O(address bits).
  status add_entry(std::string_view entry);
  // The same for an entry already parsed; a length past the family's bits is the address alone.
  void add(const prefix& entry);

  // Whether the address lies in an entry of its own family. O(address bits), no allocation.
  bool contains(const ip& address) const;
  // Whether any address of p lies in an entry: p inside an entry, or an entry inside p.
  bool overlaps(const prefix& p) const;

  // True when no entry was added.
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  friend class prefix_set_test_access;
  // Bits of an address from the most significant: IPv4 fills the top 32 bits of high.
  struct key {
    std::uint64_t high = 0, low = 0;
  };

  // A trie of one family. A node stands for the prefix key/length; a node that is an entry has
  // no children, since an entry covers everything below it.
  class trie {
   public:
    void insert(key k, int length);
    bool contains(key k) const;
    bool overlaps(key k, int length) const;
    bool empty() const { return root_ == none; }
    // Calls out(first, last) for each entry's range of keys, in ascending order; the ranges are
    // disjoint.
    template <class Out>
    void each_range(Out&& out) const;

   private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct node {
      key k;                                  // every bit from length on is 0
      std::uint32_t child[2] = {none, none};  // indices in nodes_, by the bit at length
      std::uint8_t length = 0;                // 0 to 128
      bool entry = false;                     // the prefix itself is in the set
    };
    std::uint32_t make(key k, int length, bool entry);

    // Nodes cut off when a wider entry arrives stay here unused: a whitelist is built once, so
    // the waste is bounded by what was added.
    std::vector<node> nodes_;
    std::uint32_t root_ = none;
  };

  __extension__ using wide = unsigned __int128;  // a key as one number

  // One family's entries as sorted, disjoint, merged ranges of keys, and the index: slot s holds
  // the first range that starts at or after the s-th 1/2^bits of the key space.
  class ranges {
   public:
    void lay_out(const trie& t);
    bool contains(wide k) const;

   private:
    struct range {
      wide first, last;
    };
    std::vector<range> ranges_;
    std::vector<std::uint32_t> index_;  // 2^bits_ + 1 slots
    int bits_ = 0;
  };

  static key key_of(const ip& address);
  static wide wide_of(key k) { return (static_cast<wide>(k.high) << 64) | k.low; }
  // The ranges of both families, laid out when they are not yet.
  void lay_out() const;

  trie v4_;
  trie v6_;
  mutable mutex lay_out_mtx_;              // held while the ranges are laid out
  mutable std::atomic<bool> laid_out_{};   // the ranges hold every entry added
  // Written under lay_out_mtx_ before laid_out_ is set; read without it once it is (release and
  // acquire on laid_out_ order the two), which the analysis cannot express.
  mutable ranges v4_ranges_, v6_ranges_;
};

}  // namespace quorvan::address

#endif  // THORNWALL_DAEMON_ADDRESS_PREFIX_SET_HPP
