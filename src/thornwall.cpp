#include "thornwall/thornwall.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "address_text.hpp"
#include "ban_file.hpp"
#include "decider.hpp"
#include "firewall/firewall.hpp"

namespace quorvan {

namespace {

// The worker's wait: until seconds have passed by the wall clock, or until flag is cleared. The
// clearing side notifies wake under its mutex, so a stop ends the wait at once.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& flag, std::mutex& wake_mtx,
              std::condition_variable& wake) {
  const std::time_t t0 = std::time(nullptr);
  std::unique_lock<std::mutex> hold(wake_mtx);
  while (flag && std::difftime(std::time(nullptr), t0) < static_cast<double>(seconds)) {
    // Whole-second steps: the wall clock decides, so a clock that jumps cannot stretch the wait.
    wake.wait_for(hold, std::chrono::seconds(1), [&] { return !flag; });
  }
}

// What a host that gave no hook sees: the runner's one message, as it always was.
void default_log(const thornwall_event& event) {
  if (event.what != thornwall_event::kind::pipe_failed) return;
  std::fprintf(stdout, "%s\n", event.cause.c_str());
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
    : thornwall(ban_duration, fail_interval, fail_limit, db, thornwall_seams{}) {}

thornwall::thornwall(const std::uint32_t& ban_duration, const std::uint32_t& fail_interval,
                     const std::uint32_t& fail_limit, const std::string& db,
                     thornwall_seams seams)
    : ban_duration(static_cast<std::uint32_t>(ban_duration * 60u)),
      fail_interval(fail_interval * 60u),
      fail_limit(fail_limit),
      db(db),
      wall(seams.wall ? std::move(seams.wall) : std::make_shared<ufw_firewall>()),
      log_hook(seams.log ? std::move(seams.log) : default_log),
      write_ban_list(seams.write_ban_list),
      fails(std::make_unique<engine_counting>(
          policy::basic(this->fail_interval, this->fail_limit, this->ban_duration, false),
          std::time(nullptr))),
      running(true) {
  load_db();
  sweeper = std::async(std::launch::async, &thornwall::work, this);
}

thornwall::~thornwall() {
  {
    std::lock_guard<std::mutex> hold(wake_mtx);
    running = false;
  }
  wake.notify_all();
  sweeper.get();
}

void thornwall::work() {
  while (running) {
    sleep_if(sweep_period, running, wake_mtx, wake);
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
    for (std::vector<_ban>::size_type i = 0; i < bans.size();) {
      if (fails->rules().ban_over(bans[i].ban_time, std::time(nullptr))) {
        unban(i);  // the next entry moves into position i
      } else {
        ++i;
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(fail_mtx);
    fails->sweep(std::time(nullptr));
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
  // Live: only the worker's sweep ends a window, so the record's age is not looked at here.
  if (fails->count_now(address, std::time(nullptr))) ban(address);
  return true;
}

bool thornwall::fail(const std::string& address, std::time_t when) {
  when = std::min(when, std::time(nullptr));
  std::lock_guard<std::mutex> hold(fail_mtx);
  if (is_in_white_list(address)) return false;
  // A failure from the past must not join a window that a sweep since would have ended.
  if (fails->attempt(address, when)) ban(address);
  return true;
}

bool thornwall::unfail(const std::string& address) {
  std::lock_guard<std::mutex> hold(fail_mtx);
  return fails->forget(address);
}

bool thornwall::restore_fail(const std::string& address, const _fail& record) {
  if (record.fail_count == 0) return false;
  std::lock_guard<std::mutex> hold(fail_mtx);
  if (is_in_white_list(address)) return false;
  fails->restore_window(address, record);
  return true;
}

std::size_t thornwall::tracked() {
  std::lock_guard<std::mutex> hold(fail_mtx);
  return fails->tracked();
}

bool thornwall::ban(const std::string& address) {
  if (is_in_white_list(address)) return false;
  if (!is_address_text(address)) return false;
  const bool in_firewall = ufw_ban(address);
  std::lock_guard<std::mutex> hold(ban_mtx);
  bans.push_back(_ban{address, std::time(nullptr)});
  ++banned[address];
  if (in_firewall) report(thornwall_event::kind::banned, address, {});
  const bool in_file = update_db();
  return in_firewall && in_file;
}

bool thornwall::unban(std::vector<_ban>::size_type position) {
  const std::string address = bans[position].ip;
  const bool lifted = ufw_unban(address);
  bans.erase(bans.begin() + static_cast<std::ptrdiff_t>(position));
  if (auto it = banned.find(address); it != banned.end() && --it->second == 0) banned.erase(it);
  if (lifted) report(thornwall_event::kind::lifted, address, {});
  const bool in_file = update_db();
  return lifted && in_file;
}

std::size_t thornwall::lift(const std::string& address) {
  std::lock_guard<std::mutex> hold(ban_mtx);
  std::size_t lifted = 0;
  for (std::vector<_ban>::size_type i = 0; i < bans.size();) {
    if (bans[i].ip == address) {
      unban(i);
      ++lifted;
    } else {
      ++i;
    }
  }
  return lifted;
}

std::vector<_ban> thornwall::bans_in_force() {
  std::lock_guard<std::mutex> hold(ban_mtx);
  return bans;
}

bool thornwall::is_banned(const std::string& address) {
  std::lock_guard<std::mutex> hold(ban_mtx);
  return banned.count(address) != 0;
}

void thornwall::load_db() {
  result<std::vector<_ban>> listed = read_bans(db);
  db_unread = !listed;
  if (listed) bans = std::move(*listed);
  for (const auto& b : bans) ++banned[b.ip];
}

bool thornwall::update_db() {
  if (!write_ban_list) return true;
  try {
    // A list that could not be read at start (descriptors exhausted, say) still holds bans whose
    // rules are in the firewall; writing over it would orphan them. Read it first, older bans
    // ahead of this run's, or leave the file alone.
    if (db_unread) {
      result<std::vector<_ban>> earlier = read_bans(db);
      if (!earlier) {
        report(thornwall_event::kind::list_failed, {},
               "cannot read " + db + " (" + std::strerror(errno) + "); it is left as it was");
        return false;
      }
      for (const auto& b : *earlier) ++banned[b.ip];
      bans.insert(bans.begin(), std::make_move_iterator(earlier->begin()),
                  std::make_move_iterator(earlier->end()));
      db_unread = false;
    }
    const status written = replace_durably(db, render_ban_list(bans));
    if (written) return true;
    report(thornwall_event::kind::list_failed, {}, written.cause());
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void thornwall::report(thornwall_event::kind what, const std::string& address,
                       std::string cause) {
  try {
    log_hook(thornwall_event{what, address, std::move(cause)});
  } catch (...) {
    // A hook that throws must not take a ban or a sweep down with it.
  }
}

bool thornwall::ufw_ban(const std::string& address) {
  if (!is_address_text(address)) return false;
  const firewall_answer answer = wall->deny(address);
  if (!answer.ok) {
    report(answer.no_pipe ? thornwall_event::kind::pipe_failed : thornwall_event::kind::ban_failed,
           address, answer.cause);
  }
  return answer.ok;
}

bool thornwall::ufw_unban(const std::string& address) {
  if (!is_address_text(address)) return false;
  const firewall_answer answer = wall->remove(address);
  if (!answer.ok) {
    report(answer.no_pipe ? thornwall_event::kind::pipe_failed : thornwall_event::kind::lift_failed,
           address, answer.cause);
  }
  return answer.ok;
}

}  // namespace quorvan
