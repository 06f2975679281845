// The whitelist as the daemon asks it: a set of IPv4 and IPv6 prefixes, and whether an address
// falls inside any of them. Every address the daemon takes in is asked once, so a lookup must not
// grow with the number of entries: each family is a path-compressed binary trie, and a lookup
// walks at most one node per differing bit (32 for IPv4, 128 for IPv6), whether the set holds ten
// entries or a hundred thousand. Nodes are as many as twice the entries, 32 bytes each.
//
// Threading: a set is built by one thread (add), then only read (contains, empty), and any number
// of threads may read it at once without a lock. add() on a set that others are reading is a data
// race; to change a whitelist, build a new set and swap it in whole.
#ifndef THORNWALL_DAEMON_ADDRESS_PREFIX_SET_HPP
#define THORNWALL_DAEMON_ADDRESS_PREFIX_SET_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/address.hpp"

namespace quorvan::address {

// One entry: the prefix's first address (host bits cleared) and its length in bits of its family.
struct prefix {
  ip first;
  int length = 0;
};

// Parses "ADDR" (the address alone: /32 or /128) or "ADDR/LEN", LEN decimal from 0 to the
// family's bits. Host bits are allowed and cleared ("192.0.2.77/24" is 192.0.2.0/24). An
// IPv4-mapped address takes an IPv6 length of 96 to 128 and becomes the IPv4 prefix inside it.
// On anything else, empty, and *why (when given) says what is wrong, quoting the text.
std::optional<prefix> parse_prefix(std::string_view text, std::string* why = nullptr);

// The prefix of length bits that holds address (its host bits cleared); the address alone when
// length is its family's bits or more.
prefix fold(const ip& address, int length);
// "ADDR/LEN" in canonical text, or the address alone for a full-length prefix.
std::string to_text(const prefix& p);
// Whether address lies in p.
bool inside(const prefix& p, const ip& address);

// The widest prefix a ban may cover, by family: no setting or request may shut out a whole
// network.
inline constexpr int widest_v4_ban = 16;
inline constexpr int widest_v6_ban = 32;
inline int widest_ban(bool v4) { return v4 ? widest_v4_ban : widest_v6_ban; }

class prefix_set;

// What a failure of address is counted and banned under, for prefixes of v4_length and
// v6_length bits: the prefix the address lies in, canonical ("2001:db8:1:2::/64"), or the address
// alone when the length is full or the prefix holds an entry of white (then *alone, when given,
// is set).
std::string ban_key(const ip& address, const std::string& address_text, int v4_length,
                    int v6_length, const prefix_set& white, bool* alone = nullptr);
// The same key as a prefix (full length for the address alone): to_text() of it is ban_key().
prefix ban_prefix(const ip& address, int v4_length, int v6_length, const prefix_set& white,
                  bool* alone = nullptr);

class prefix_set {
 public:
  // Adds one entry as parse_prefix() reads it. Empty on success, else why the text is no entry;
  // the set is then unchanged. Entries may overlap and repeat; costs O(address bits).
  std::optional<std::string> add(std::string_view entry);
  // The same for an entry already parsed; a length past the family's bits is the address alone.
  void add(const prefix& entry);

  // Whether the address lies in an entry of its own family. O(address bits), no allocation.
  bool contains(const ip& address) const;
  // Whether any address of p lies in an entry: p inside an entry, or an entry inside p.
  bool overlaps(const prefix& p) const;

  // True when no entry was added.
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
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

  static key key_of(const ip& address);

  trie v4_;
  trie v6_;
};

}  // namespace quorvan::address

#endif  // THORNWALL_DAEMON_ADDRESS_PREFIX_SET_HPP
