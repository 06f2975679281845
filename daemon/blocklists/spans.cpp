/*
 * Converts prefixes to runs of numbers and does set arithmetic on them. Each operation is one
 * template over the number type, applied to the two families separately. add() only appends, so
 * normalise() must run before subtract() or merge(), whose single passes rely on sorted, disjoint
 * input.
 */
#include "blocklists/spans.hpp"

#include <algorithm>

#include "address/address.hpp"

namespace quorvan::blocklists {

namespace {

// Works in place: out is the last finished run and never passes i. Runs 1-3, 4-6, 9-9 become 1-6,
// 9-9, as 4 - 1 equals 3.
template <class N>
void normalise_one(std::vector<span<N>>& runs) {
  if (runs.empty()) return;
  std::sort(runs.begin(), runs.end(), [](const span<N>& a, const span<N>& b) { return a.first < b.first; });
  std::size_t out = 0;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    span<N>& open = runs[out];
    // Touching: the next run starts right after this one ends (open.last + 1 cannot wrap here,
    // since a run after it exists).
    if (runs[i].first <= open.last || runs[i].first - 1 == open.last) {
      // The maximum, since a run may lie inside the open one: 1-9 then 2-3 must stay 1-9.
      open.last = std::max(open.last, runs[i].last);
    } else {
      runs[++out] = runs[i];
    }
  }
  runs.resize(out + 1);
}

// Taking 12-13 and 18-30 from 10-20 gives 10-11, moves the start to 14, gives 14-17 and stops with
// nothing left. c only moves forward; k starts from it anew for each run, because one cut may
// reach over several runs.
template <class N>
std::vector<span<N>> subtract_one(const std::vector<span<N>>& from, const std::vector<span<N>>& cut) {
  std::vector<span<N>> out;
  out.reserve(from.size());
  std::size_t c = 0;
  for (span<N> run : from) {
    while (c < cut.size() && cut[c].last < run.first) ++c;
    std::size_t k = c;
    bool left = true;
    while (k < cut.size() && cut[k].first <= run.last) {
      if (cut[k].first > run.first) out.push_back({run.first, static_cast<N>(cut[k].first - 1)});
      if (cut[k].last >= run.last) {
        left = false;
        break;
      }
      // Cannot wrap: this cut ends before run.last.
      run.first = static_cast<N>(cut[k].last + 1);
      ++k;
    }
    if (left) out.push_back(run);
  }
  return out;
}

template <class N>
std::vector<span<N>> merge_one(const std::vector<span<N>>& a, const std::vector<span<N>>& b) {
  std::vector<span<N>> out;
  out.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out),
             [](const span<N>& x, const span<N>& y) { return x.first < y.first; });
  normalise_one(out);
  return out;
}

u128 number_of(const address::ip& a) {
  u128 n = 0;
  for (int i = 0; i < 16; ++i) n = (n << 8) | a.bytes[static_cast<std::size_t>(i)];
  return n;
}

// Fills from the last byte back, as the lowest bits come first; an IPv4 address uses the first
// four bytes.
address::ip ip_of(u128 n, bool v4) {
  address::ip a;
  a.is_v4 = v4;
  const int bytes = v4 ? 4 : 16;
  for (int i = bytes - 1; i >= 0; --i) {
    a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  return a;
}

}  // namespace

span<std::uint32_t> span4_of(const address::prefix& p) {
  std::uint32_t first = 0;
  for (int i = 0; i < 4; ++i) first = (first << 8) | p.first.bytes[static_cast<std::size_t>(i)];
  const std::uint32_t host = p.length >= 32 ? 0 : (p.length <= 0 ? UINT32_MAX : (UINT32_MAX >> p.length));
  first &= ~host;
  return {first, first | host};
}

span<u128> span6_of(const address::prefix& p) {
  const u128 all = ~u128{0};
  // As for IPv4, with 128 as the length that must not be shifted by.
  const u128 host = p.length >= 128 ? 0 : (p.length <= 0 ? all : (all >> p.length));
  const u128 first = number_of(p.first) & ~host;
  return {first, first | host};
}

void add(spans& out, const address::prefix& p) {
  if (p.first.is_v4) {
    out.v4.push_back(span4_of(p));
  } else {
    out.v6.push_back(span6_of(p));
  }
}

void normalise(spans& s) {
  normalise_one(s.v4);
  normalise_one(s.v6);
}

spans subtract(const spans& s, const spans& cut) { return {subtract_one(s.v4, cut.v4), subtract_one(s.v6, cut.v6)}; }

spans merge(const spans& a, const spans& b) { return {merge_one(a.v4, b.v4), merge_one(a.v6, b.v6)}; }

std::string to_text(const span<std::uint32_t>& s) {
  return address::to_text(ip_of(s.first, true)) + "-" + address::to_text(ip_of(s.last, true));
}

std::string to_text(const span<u128>& s) {
  return address::to_text(ip_of(s.first, false)) + "-" + address::to_text(ip_of(s.last, false));
}

}  // namespace quorvan::blocklists
