#include "blocklists/kernel.hpp"

#include <nftables/libnftables.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quorvan::blocklists {

namespace {

using sinks::netlink::edit;
using sinks::netlink::element;

// The base chains, each at its hook ahead of the daemon's own table's; prerouting with
// early_drop only.
struct block_chain {
  const char* name;
  const char* priority;
};
constexpr block_chain input_chain{"input", "filter - 2"}, forward_chain{"forward", "filter - 2"},
    prerouting_chain{"prerouting", "raw - 1"};
std::vector<block_chain> chains_of(bool early_drop) {
  std::vector<block_chain> out{input_chain, forward_chain};
  if (early_drop) out.push_back(prerouting_chain);
  return out;
}

element key_of(std::uint32_t n, bool end) {
  element e;
  e.key_length = 4;
  for (int i = 3; i >= 0; --i) {
    e.key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  e.interval_end = end;
  return e;
}

element key_of(u128 n, bool end) {
  element e;
  e.key_length = 16;
  for (int i = 15; i >= 0; --i) {
    e.key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  e.interval_end = end;
  return e;
}

// A run as the kernel's interval set holds it: its first address, and the address after its
// last marked as an interval's end (none when it runs to the family's last address).
template <class N>
void elements_of(const span<N>& run, std::vector<element>& out) {
  out.push_back(key_of(run.first, false));
  if (run.last != static_cast<N>(~N{0})) out.push_back(key_of(static_cast<N>(run.last + 1), true));
}

// One region: the runs of the old list and of the new that overlap or touch, by index.
struct region {
  std::size_t old_begin, old_end, new_begin, new_end;
};

template <class N>
std::vector<region> regions_of(const std::vector<span<N>>& old_runs, const std::vector<span<N>>& new_runs) {
  std::vector<region> out;
  std::size_t o = 0, n = 0;
  while (o < old_runs.size() || n < new_runs.size()) {
    region r{o, o, n, n};
    const bool take_old = n == new_runs.size() || (o < old_runs.size() && old_runs[o].first <= new_runs[n].first);
    N end = take_old ? old_runs[o++].last : new_runs[n++].last;
    for (;;) {
      const N reach = end == static_cast<N>(~N{0}) ? end : static_cast<N>(end + 1);
      if (o < old_runs.size() && old_runs[o].first <= reach) {
        end = std::max(end, old_runs[o++].last);
      } else if (n < new_runs.size() && new_runs[n].first <= reach) {
        end = std::max(end, new_runs[n++].last);
      } else {
        break;
      }
    }
    r.old_end = o;
    r.new_end = n;
    out.push_back(r);
  }
  return out;
}

template <class N>
bool same(const std::vector<span<N>>& a, const std::vector<span<N>>& b, const region& r) {
  return r.old_end - r.old_begin == r.new_end - r.new_begin &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(r.old_begin), a.begin() + static_cast<std::ptrdiff_t>(r.old_end),
                    b.begin() + static_cast<std::ptrdiff_t>(r.new_begin));
}

// Lands one family's change, region by region in pieces; placed becomes wanted piece by piece.
template <class N>
status change_family(sinks::netlink::session& session, const char* set, std::vector<span<N>>& placed,
                     const std::vector<span<N>>& wanted, std::size_t piece, std::size_t& transactions) {
  const std::vector<region> regions = regions_of(placed, wanted);
  std::vector<span<N>> now;  // what the kernel holds: regions landed from wanted, the rest from placed
  now.reserve(std::max(placed.size(), wanted.size()));
  std::vector<element> deletes, adds;
  std::size_t landed = 0;  // regions before this are in now
  auto flush = [&](std::size_t upto) -> status {
    if (!deletes.empty() || !adds.empty()) {
      std::vector<edit> edits;
      if (!deletes.empty()) edits.push_back({set, true, false, std::move(deletes)});
      if (!adds.empty()) edits.push_back({set, false, false, std::move(adds)});
      deletes.clear();
      adds.clear();
      if (status done = session.commit(block_table_name, edits); !done) return done;
      ++transactions;
    }
    for (; landed < upto; ++landed) {
      const region& r = regions[landed];
      now.insert(now.end(), wanted.begin() + static_cast<std::ptrdiff_t>(r.new_begin),
                 wanted.begin() + static_cast<std::ptrdiff_t>(r.new_end));
    }
    return {};
  };
  status failed;
  std::size_t i = 0;
  for (; i < regions.size(); ++i) {
    const region& r = regions[i];
    if (same(placed, wanted, r)) continue;
    std::vector<element> out, in;
    // The runs in both lists stay as they are: only the others change.
    std::vector<span<N>> old_only, new_only;
    std::set_difference(placed.begin() + static_cast<std::ptrdiff_t>(r.old_begin), placed.begin() + static_cast<std::ptrdiff_t>(r.old_end),
                        wanted.begin() + static_cast<std::ptrdiff_t>(r.new_begin), wanted.begin() + static_cast<std::ptrdiff_t>(r.new_end),
                        std::back_inserter(old_only), [](const span<N>& a, const span<N>& b) { return a.first < b.first || (a.first == b.first && a.last < b.last); });
    std::set_difference(wanted.begin() + static_cast<std::ptrdiff_t>(r.new_begin), wanted.begin() + static_cast<std::ptrdiff_t>(r.new_end),
                        placed.begin() + static_cast<std::ptrdiff_t>(r.old_begin), placed.begin() + static_cast<std::ptrdiff_t>(r.old_end),
                        std::back_inserter(new_only), [](const span<N>& a, const span<N>& b) { return a.first < b.first || (a.first == b.first && a.last < b.last); });
    for (const auto& run : old_only) elements_of(run, out);
    for (const auto& run : new_only) elements_of(run, in);
    // A region whose old and new runs share a boundary address (one's end, another's start) is
    // deleted and added in one message pair: the kernel takes deletes first within a transaction.
    if (!deletes.empty() || !adds.empty()) {
      if (deletes.size() + adds.size() + out.size() + in.size() > piece) {
        failed = flush(i);
        if (!failed) break;
      }
    }
    deletes.insert(deletes.end(), out.begin(), out.end());
    adds.insert(adds.end(), in.begin(), in.end());
  }
  if (failed) failed = flush(regions.size());
  // Whatever landed, the rest is as it was.
  for (std::size_t k = landed; k < regions.size(); ++k) {
    const region& r = regions[k];
    now.insert(now.end(), placed.begin() + static_cast<std::ptrdiff_t>(r.old_begin),
               placed.begin() + static_cast<std::ptrdiff_t>(r.old_end));
  }
  placed = std::move(now);
  return failed;
}

}  // namespace

result<bool> block_table::whole() {
  for (const char* set : {"block4", "block6"}) {
    result<bool> there = session_.has_set(block_table_name, set);
    if (!there) return there;
    if (!*there) return false;
  }
  for (const block_chain& chain : chains_of(early_drop_)) {
    result<bool> there = session_.has_chain(block_table_name, chain.name);
    if (!there) return there;
    if (!*there) return false;
    result<std::size_t> rules = session_.rules(block_table_name, chain.name);
    if (!rules) return rules.failure();
    if (*rules < 2) return false;
  }
  if (!early_drop_) {  // made while early_drop was on: made anew without it
    result<bool> there = session_.has_chain(block_table_name, prerouting_chain.name);
    if (!there) return there;
    if (*there) return false;
  }
  return true;
}

namespace {

template <class N>
N number_of(const element& e) {
  N n = 0;
  for (std::size_t i = 0; i < e.key_length; ++i) n = static_cast<N>((n << 8) | e.key[i]);
  return n;
}

// Elements back to runs: each start to the next end (or to the family's last address).
template <class N>
std::vector<span<N>> runs_of(std::vector<element> elements) {
  std::vector<std::pair<N, bool>> keys;
  keys.reserve(elements.size());
  for (const element& e : elements) keys.emplace_back(number_of<N>(e), e.interval_end);
  // An end sorts before a start of the same key: a run that ends there, then one that begins.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second && !b.second);
  });
  std::vector<span<N>> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].second) continue;  // an end without its start
    if (i + 1 < keys.size() && keys[i + 1].second) {
      out.push_back({keys[i].first, static_cast<N>(keys[i + 1].first - 1)});
      ++i;
    } else {
      out.push_back({keys[i].first, static_cast<N>(~N{0})});
    }
  }
  return out;
}

}  // namespace

result<spans> block_table::held() {
  spans out;
  result<std::vector<element>> four = session_.elements(block_table_name, "block4");
  if (!four) return four.failure().within("block4");
  result<std::vector<element>> six = session_.elements(block_table_name, "block6");
  if (!six) return six.failure().within("block6");
  out.v4 = runs_of<std::uint32_t>(std::move(*four));
  out.v6 = runs_of<u128>(std::move(*six));
  return out;
}

namespace {
status run_nft(const std::string& commands, const char* what, sinks::netlink::session& session) {
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return status::failed("libnftables: cannot make a context");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  const auto before = session.generation();
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    std::string cause = nft_ctx_get_error_buffer(ctx.get());
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    return status::failed(std::string("cannot ") + what + " table inet " + block_table_name + ": " + cause);
  }
  const auto after = session.generation();
  if (before && after && *after == *before + 1) sinks::netlink::note_own_generation(*after);
  return {};
}
}  // namespace

status block_table::remove() {
  result<bool> there = session_.has_set(block_table_name, "block4");
  if (!there) return there.failure();
  if (!*there && !*session_.has_chain(block_table_name, "input")) return {};
  return run_nft(std::string("add table inet ") + block_table_name + "\ndelete table inet " + block_table_name + "\n",
                 "remove", session_);
}

status block_table::make() {
  std::string commands = std::string("add table inet ") + block_table_name + "\n" + "delete table inet " +
                         block_table_name + "\n" + "add table inet " + block_table_name + "\n";
  const std::string at = std::string(" inet ") + block_table_name + " ";
  commands += "add set" + at + "block4 { type ipv4_addr; flags interval; }\n";
  commands += "add set" + at + "block6 { type ipv6_addr; flags interval; }\n";
  for (const block_chain& chain : chains_of(early_drop_)) {
    const std::string name = chain.name;
    commands += "add chain" + at + name + " { type filter hook " + name + " priority " +
                chain.priority + "; policy accept; }\n";
    commands += "add rule" + at + name + " ip saddr @block4 drop\n";
    commands += "add rule" + at + name + " ip6 saddr @block6 drop\n";
  }
  return run_nft(commands, "make", session_);
}

status block_table::change(spans& placed, const spans& wanted, std::size_t piece) {
  if (status done = change_family(session_, "block4", placed.v4, wanted.v4, piece, transactions_); !done) {
    return done.within("block4");
  }
  if (status done = change_family(session_, "block6", placed.v6, wanted.v6, piece, transactions_); !done) {
    return done.within("block6");
  }
  return {};
}

}  // namespace quorvan::blocklists
