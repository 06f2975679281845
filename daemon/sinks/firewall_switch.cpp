#include "sinks/firewall_switch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "durable_file.hpp"
#include "sinks/registry.hpp"

namespace quorvan::sinks {

namespace {

using log_hook = std::function<void(const std::string&)>;

bool known(const std::string& kind) { return firewall_named(kind) != nullptr; }

// A firewall of kind for changes from this process; null with the cause in why when it cannot
// be reached (nftables: no CAP_NET_ADMIN, or a table of another shape).
std::unique_ptr<backend> backend_named(const std::string& kind, std::string& why) {
  const firewall_kind* k = firewall_named(kind);
  if (!k) {
    why = "no firewall of that kind";
    return nullptr;
  }
  if (const outcome may = k->access(); !may.ok) {
    why = may.cause;
    return nullptr;
  }
  // The old firewall only lifts what it holds. Whether its bans had route rules (ufw with
  // forward = true) is not known here: its lifts try those too, and one already gone is lifted.
  options o;
  o.kind = kind;
  o.forward = true;
  return k->make(o);
}

std::string record_path(const std::string& state_dir) { return state_dir + "/firewall"; }

// The kinds the record names, in its order; none when there is no record. A line naming no
// firewall is skipped.
std::vector<std::string> recorded(const std::string& state_dir) {
  std::vector<std::string> kinds;
  std::FILE* in = std::fopen(record_path(state_dir).c_str(), "re");
  if (in == nullptr) return kinds;
  char line[64];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string kind(line);
    while (!kind.empty() && (kind.back() == '\n' || kind.back() == '\r')) kind.pop_back();
    if (known(kind) && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
      kinds.push_back(kind);
    }
  }
  std::fclose(in);
  return kinds;
}

void record(const std::string& state_dir, const std::vector<std::string>& kinds,
            const log_hook& log) {
  std::string text;
  for (const std::string& kind : kinds) text += kind + "\n";
  if (!replace_file(record_path(state_dir), text)) {
    log("firewall: cannot record which firewall holds the bans in " + record_path(state_dir) +
        ": " + std::strerror(errno) + "; a later switch of firewall may leave them in this one");
  }
}

// What an admin does about the bans (one: alone) the daemon could not take out of a firewall of
// kind.
std::string by_hand(const std::string& kind, bool alone) {
  if (kind == "nftables") {
    return std::string(alone ? "its element stays" : "their elements stay") +
           " in table inet thornwall until the timeout runs out "
           "(sudo nft delete table inet thornwall removes them all at once)";
  }
  return std::string(alone ? "its deny rule stays" : "their deny rules stay") +
         " in ufw until removed by hand (sudo ufw delete deny from ADDRESS to any)";
}

// "1 ban", "2 bans".
std::string bans_of(std::size_t n) { return std::to_string(n) + (n == 1 ? " ban" : " bans"); }

std::string joined(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& k : keys) text += (text.empty() ? "" : ", ") + k;
  return text;
}

// The lines of what became of a handover from old to now.
void report(const std::string& old, const std::string& now, const std::vector<change>& bans,
            const std::vector<outcome>& applied, const std::vector<change>& leftovers,
            const std::vector<outcome>& removed, const log_hook& log) {
  std::size_t landed = 0;
  for (std::size_t i = 0; i < bans.size(); ++i) {
    if (applied[i].ok) {
      ++landed;
    } else {
      // It stays recorded, and is lifted in due course like any refused ban.
      log("firewall: ban of " + bans[i].address + " not applied in " + now + ": " +
          applied[i].cause);
    }
  }
  if (!bans.empty()) {
    log("firewall: moved into " + now + ": " + std::to_string(landed) + " of " +
        bans_of(bans.size()) + " applied");
  }

  std::size_t gone = 0;
  std::map<std::string, std::vector<std::string>> left;  // by cause
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    if (i < removed.size() && removed[i].ok) {
      ++gone;
      continue;
    }
    // Out of reach from the start: its cause is in the log already, above.
    std::string cause = i < removed.size() ? removed[i].cause : "out of reach";
    // nftables' word for a table or set that is not there: it holds nothing to take out.
    if (old == "nftables" && cause.find("No such file or directory") != std::string::npos) {
      ++gone;
      continue;
    }
    left[cause].push_back(leftovers[i].address);
  }
  log("firewall: moved out of " + old + ": " + std::to_string(gone) + " of " +
      bans_of(leftovers.size()) + " removed");
  for (const auto& [cause, keys] : left) {
    log("firewall: cannot remove " + joined(keys) + " from " + old + " (" + cause + "); " +
        by_hand(old, keys.size() == 1));
  }
}

}  // namespace


sink::handover plan_handover(const std::string& state_dir, const std::string& now,
                             const std::vector<change>& in_force,
                             const std::vector<std::string>& lifts, const log_hook& log) {
  if (!known(now)) return {};  // the recording firewall of tests holds nothing to hand over
  const std::vector<std::string> kinds = recorded(state_dir);
  std::string old;
  for (const std::string& kind : kinds) {
    if (kind != now) old = kind;
  }
  if (old.empty()) {
    if (kinds.empty()) record(state_dir, {now}, log);
    return {};
  }

  sink::handover move;
  for (const change& c : in_force) {
    change ban = c;
    ban.again = true;  // the new firewall may hold it already: a handover cut short, or nftables'
                       // start, which fills its sets with the bans in force
    move.bans.push_back(ban);
  }
  // Each ban leaves the old firewall, applied in the new one or not: a ban the new one refused
  // is not in force anywhere, as any refused ban; left in the old one, no lift would reach it.
  for (const change& c : in_force) {
    move.leftovers.push_back({change::verb::lift, c.address, 0, true});
  }
  for (const std::string& key : lifts) move.leftovers.push_back({change::verb::lift, key, 0, true});
  if (move.bans.empty() && move.leftovers.empty()) {
    log("firewall: " + old + " before, " + now + " now; no bans in force to move");
    record(state_dir, {now}, log);
    return {};
  }
  log("firewall: " + old + " before, " + now + " now: moving " + bans_of(move.bans.size()) +
      " in force from " + old + " to " + now);
  std::string unreachable;
  move.from = backend_named(old, unreachable);
  if (!move.from) {
    log("firewall: cannot reach " + old + " to remove the bans it holds: " + unreachable);
  }
  // Both recorded from now until the handover is done: whichever firewall the next start names,
  // it takes the bans out of the other.
  record(state_dir, {old, now}, log);
  move.done = [state_dir, old, now, bans = move.bans, leftovers = move.leftovers, log](
                  const std::vector<outcome>& applied, const std::vector<outcome>& removed) {
    report(old, now, bans, applied, leftovers, removed, log);
    record(state_dir, {now}, log);
  };
  return move;
}

}  // namespace quorvan::sinks
