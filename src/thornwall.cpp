#include "thornwall/thornwall.hpp"

#include <cstdio>
#include <iterator>
#include <string_view>
#include <unistd.h>

#include "address_text.hpp"
#include "ban_file.hpp"
#include "exec.hpp"

namespace quorvan {

namespace {

// The worker's wait: whole-second sleeps until seconds have passed by the wall clock, or until
// flag is cleared (seen after the sleep in progress ends).
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& flag) {
  const std::time_t t0 = std::time(nullptr);
  do {
    ::sleep(1);
  } while (std::difftime(std::time(nullptr), t0) < static_cast<double>(seconds) && flag);
}

// What ufw prints when a rule went in (at the top of its family's list) or came out. Anything
// else, such as "Skipping inserting existing rule" or "Rules updated" from an inactive firewall,
// means the rule is not in force as asked.
constexpr std::string_view inserted[] = {"Rule added\n", "Rule inserted\n", "Rule added (v6)\n",
                                         "Rule inserted (v6)\n"};
constexpr std::string_view deleted[] = {"Rule deleted\n", "Rule deleted (v6)\n"};

template <std::size_t N>
bool is_one_of(const std::string& output, const std::string_view (&texts)[N]) {
  for (auto text : texts) {
    if (output == text) return true;
  }
  return false;
}

// The one place a broken command pipe is reported.
void report(const std::string& message) {
  std::fprintf(stdout, "%s\n", message.c_str());
  std::fflush(stdout);
}

}  // namespace

bool is_address_text(const std::string& address) {
  if (address.empty() || address.size() > max_address_text) return false;
  for (char c : address) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

thornwall::thornwall(const std::uint32_t& ban_duration, const std::uint32_t& fail_interval,
                     const std::uint32_t& fail_limit, const std::string& db)
    : ban_duration(static_cast<std::uint32_t>(ban_duration * 60u)),
      fail_interval(fail_interval * 60u),
      fail_limit(fail_limit),
      db(db),
      running(true) {
  load_db();
  sweeper = std::async(std::launch::async, &thornwall::work, this);
}

thornwall::~thornwall() {
  running = false;
  sweeper.get();
}

void thornwall::work() {
  while (running) {
    sleep_if(60, running);
    try {
      sweep();
    } catch (...) {
      // Out of memory while rewriting the list: the next sweep tries again.
    }
  }
}

void thornwall::sweep() {
  {
    std::lock_guard<std::mutex> hold(ban_mtx);
    const double duration = static_cast<double>(ban_duration);
    for (std::vector<_ban>::size_type i = 0; i < bans.size();) {
      if (std::difftime(std::time(nullptr), bans[i].ban_time) >= duration) {
        unban(i);  // the next entry moves into position i
      } else {
        ++i;
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(fail_mtx);
    const double interval = static_cast<double>(fail_interval);
    for (auto it = fails.begin(); it != fails.end();) {
      if (std::difftime(std::time(nullptr), it->second.first_fail) >= interval) {
        it = fails.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void thornwall::add_white_list(const std::string& address) {
  std::lock_guard<std::mutex> hold(white_list_mtx);
  for (const auto& entry : white_list) {
    if (entry == address) return;
  }
  white_list.push_back(address);
}

void thornwall::add_white_list(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) add_white_list(address);
}

bool thornwall::is_in_white_list(const std::string& address) {
  std::lock_guard<std::mutex> hold(white_list_mtx);
  for (const auto& entry : white_list) {
    if (entry == address) return true;
  }
  return false;
}

bool thornwall::fail(const std::string& address) {
  std::lock_guard<std::mutex> hold(fail_mtx);
  if (is_in_white_list(address)) return false;
  const auto it = fails.try_emplace(address).first;  // one lookup, a copy of the key only if new
  _fail& record = it->second;
  if (record.fail_count == 0) {
    record.fail_count = 1;
    record.first_fail = std::time(nullptr);
    return true;
  }
  if (++record.fail_count >= fail_limit) {
    ban(address);
    fails.erase(it);
  }
  return true;
}

bool thornwall::unfail(const std::string& address) {
  std::lock_guard<std::mutex> hold(fail_mtx);
  return fails.erase(address) > 0;
}

bool thornwall::ban(const std::string& address) {
  if (is_in_white_list(address)) return false;
  if (!is_address_text(address)) return false;
  const bool in_firewall = ufw_ban(address);
  std::lock_guard<std::mutex> hold(ban_mtx);
  bans.push_back(_ban{address, std::time(nullptr)});
  const bool in_file = update_db();
  return in_firewall && in_file;
}

bool thornwall::unban(std::vector<_ban>::size_type position) {
  const bool lifted = ufw_unban(bans[position].ip);
  bans.erase(bans.begin() + static_cast<std::ptrdiff_t>(position));
  const bool in_file = update_db();
  return lifted && in_file;
}

void thornwall::load_db() { db_unread = !read_ban_list(db, bans); }

bool thornwall::update_db() {
  try {
    // A list that could not be read at start (descriptors exhausted, say) still holds bans whose
    // rules are in the firewall; writing over it would orphan them. Read it first, older bans
    // ahead of this run's, or leave the file alone.
    if (db_unread) {
      std::vector<_ban> earlier;
      if (!read_ban_list(db, earlier)) return false;
      bans.insert(bans.begin(), std::make_move_iterator(earlier.begin()),
                  std::make_move_iterator(earlier.end()));
      db_unread = false;
    }
    return replace_file(db, render_ban_list(bans));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool thornwall::ufw_ban(const std::string& address) {
  if (!is_address_text(address)) return false;
  try {
    std::string output = exec("sudo ufw insert 1 deny from " + address + " to any");
    // ufw refuses position 1 when the address's family has no rules yet, printing nothing on
    // standard output; prepend puts the rule at the top of that family's list in every case.
    if (output.empty()) output = exec("sudo ufw prepend deny from " + address + " to any");
    return is_one_of(output, inserted);
  } catch (const std::string& message) {
    report(message);
    return false;
  }
}

bool thornwall::ufw_unban(const std::string& address) {
  if (!is_address_text(address)) return false;
  try {
    return is_one_of(exec("sudo ufw delete deny from " + address + " to any"), deleted);
  } catch (const std::string& message) {
    report(message);
    return false;
  }
}

}  // namespace quorvan
