// The nftables backend: bans as elements of four sets in a table of the daemon's own, changed in
// process through libnftables (no shell, no sudo; the daemon needs CAP_NET_ADMIN):
//
//   table inet thornwall {
//     set ban4 { type ipv4_addr; flags interval, timeout; }    prefixes
//     set ban6 { type ipv6_addr; flags interval, timeout; }
//     set host4 { type ipv4_addr; flags timeout; }             single addresses
//     set host6 { type ipv6_addr; flags timeout; }
//     chain input { type filter hook input priority filter - 1; policy accept;
//                   ip saddr @ban4 drop; ip6 saddr @ban6 drop;
//                   ip saddr @host4 drop; ip6 saddr @host6 drop; }
//     chain forward { type filter hook forward priority filter - 1; policy accept;
//                     the same four rules }                            forward = true
//     chain prerouting { type filter hook prerouting priority raw; policy accept;
//                        the same four rules }                         early_drop = true
//   }
//
// Every base chain holds the same rules: a set and its rule added to that one list drop in each.
// forward is what keeps a banned address from a container's published port (Docker and Podman
// publish by DNAT, so those packets never pass input) and from VMs and guests behind the host;
// its drop comes before the FORWARD chains of Docker, libvirt or an admin, whose accept cannot
// undo it, and it drops every packet of the address, so an established session ends with the ban.
// prerouting drops before connection tracking and DNAT: a flood then costs neither a conntrack
// entry nor a NAT lookup, at the price of one more set lookup for every packet the host receives.
// A chain of the daemon's that the options leave out is taken out of the table.
//
// Single addresses stay out of the interval sets, which libnftables reads whole before any
// change of an element; their bans and lifts go to the kernel through netlink directly
// (sinks/set_elements.hpp), which reads none, so a blocklist of a million intervals beside them
// (blocklists/kernel.hpp) costs a ban nothing. A refused one (a ban of an address held, a lift of
// one gone) is landed again through libnftables after a listing, as below. The kernel refuses a prefix that overlaps another in its set, so a wider
// prefix takes the place of the narrower ones it covers (in one transaction), and they come back
// when it is lifted or runs out while they still have time; a narrower prefix banned inside a
// wider one waits so (a gap of about 50 ms when the wider one runs out, until the check()
// due then puts the narrower back). A table of the daemon's own that lacks parts (an
// older version's, which held ban4 and ban6 alone; a chain or rule an admin deleted) is
// completed.
// Each element (an address or a prefix) carries its ban's time left as its timeout, so the kernel
// drops it on time even while the daemon is down. A table of that name in any other shape is
// someone else's: it is refused, never changed. The table stays when the daemon stops.
//
// The table changed under the daemon ("nft flush ruleset", the first line of Debian's
// nftables.conf, so "systemctl reload nftables") is found by check(): it asks the kernel for the
// ruleset's generation, which counts every transaction committed in the namespace, and only when
// another program's transaction came since the daemon's last does it list the table and put back
// what it lacks, bans and all. check() runs when the kernel's nftables events say a transaction
// was committed (sinks/set_elements.hpp: netlink::events), so an idle daemon is not woken for it;
// without them (no right to subscribe) the sink asks four times a second.
//
// Commands go to libnftables as JSON built with nlohmann-json, and only from addresses that parsed
// as addresses. A batch is tried first as it stands (deletes and creates); when the kernel
// refuses it, the sets it touches are listed, so that it deletes only elements the kernel holds
// (nft 1.0.6 has no "destroy element") and re-adds those it bans again. Like every backend, it is
// called from the sink's one thread only; it has no lock.
#ifndef THORNWALL_DAEMON_SINKS_NFTABLES_HPP
#define THORNWALL_DAEMON_SINKS_NFTABLES_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sinks/backend.hpp"
#include "sinks/options.hpp"
#include "sinks/set_elements.hpp"

namespace quorvan::sinks {

class nftables_backend final : public backend {
 public:
  // The chains o asks for: input; forward when o.forwards(); prerouting with o.early_drop. The
  // default options ask for input alone.
  explicit nftables_backend(const options& o = {});
  ~nftables_backend() override;  // leaves the table and its bans in place
  nftables_backend(const nftables_backend&) = delete;
  nftables_backend& operator=(const nftables_backend&) = delete;

  std::string kind() const override { return "nftables"; }
  // Creates the table when it is missing, or checks the shape of the one it finds and completes
  // it; then makes the sets hold exactly in_force, in one transaction.
  outcome start(const std::vector<change>& in_force) override;
  // One transaction for the single addresses, one for the prefixes. A lift of an element the
  // kernel no longer holds is ok; a ban of one it holds refreshes its timeout. When the kernel
  // refuses the addresses' transaction (the table removed), it is tried again in halves, so that
  // only the refused changes fail, each with nft's cause and marked to be retried.
  std::vector<outcome> apply(const std::vector<change>& batch) override;
  // A netlink round trip while no other program committed a transaction since the daemon's last;
  // otherwise a listing of the table and, when it lacks anything, one transaction that puts it
  // back. The listing is what a check every second could not afford: at 100,000 bans nft takes
  // half a second of CPU for it (a third even without the elements), the generation a few
  // microseconds.
  check_report check(const in_force_now& in_force) override;
  // The named counters of the drop rules (drop_ban4, ...): a netlink dump of the table's
  // counters alone, never of its sets, so it costs the same at 100,000 bans as at none.
  std::vector<dropped_count> dropped() override;
  bool checks() const override { return true; }
  // The kernel's nftables events, when this process may subscribe to them; null otherwise.
  std::unique_ptr<watch> watch_changes() override;
  // The next lapse of a wider prefix that holds narrower ones back, or the listing put off (a
  // burst of other programs' commits, a restore that failed and waits out its backoff).
  std::chrono::steady_clock::time_point check_due() const override;

  struct context;  // the libnftables context and its buffers

 private:
  struct net_change;
  struct model;  // the prefixes in force and those the interval sets hold
  outcome commit(const nlohmann::json& commands);  // runs a transaction; notes another program's
  outcome commit_direct(const std::vector<netlink::edit>& edits);  // the same through netlink
  outcome land_prefixes(std::time_t now);
  check_report restore(const std::vector<change>& in_force, std::time_t now);
  void settle(const std::vector<net_change>& net, std::size_t begin, std::size_t end, std::vector<outcome>& outcomes);
  outcome land(const std::vector<net_change>& net, std::size_t begin, std::size_t end);
  bool land_unlisted(const std::vector<net_change>& net, std::size_t begin, std::size_t end);
  outcome land_listed(const std::vector<net_change>& net, std::size_t begin, std::size_t end);

  options chosen;
  std::unique_ptr<context> nft;
  std::unique_ptr<model> prefixes;
  std::optional<std::uint32_t> generation;  // the ruleset's after the daemon's last transaction
  bool doubt = true;  // the table may have changed since: the next check lists it
  std::chrono::seconds backoff{0};  // after restores that failed: 1 s, doubled, up to a minute
  std::chrono::steady_clock::time_point listed_until{};  // no listing before: the last one's cost
  std::chrono::steady_clock::time_point quiet_until{};   // and none before this while nothing
                                                         // changes: a failed restore's backoff
  std::chrono::steady_clock::time_point put_off = std::chrono::steady_clock::time_point::max();
                                                         // the listing a check put off, when
};

// For thornwalld --check: ok when this process may change nftables (CAP_NET_ADMIN, and
// libnftables can list the ruleset) and any existing inet thornwall table has the shape above;
// otherwise the cause says which of these failed.
outcome nftables_access();

// Whether this network namespace's nftables holds that chain: one read-only listing through
// libnftables; false without CAP_NET_ADMIN, which listing needs.
bool nftables_chain_exists(const std::string& family, const std::string& table, const std::string& chain);

}  // namespace quorvan::sinks

#endif  // THORNWALL_DAEMON_SINKS_NFTABLES_HPP
