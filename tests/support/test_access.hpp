// The tests' one door into the engine's private operations and state. Each call takes the lock
// that guards what it touches, as the engine itself would.
#ifndef THORNWALL_TESTS_TEST_ACCESS_HPP
#define THORNWALL_TESTS_TEST_ACCESS_HPP

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "decider.hpp"
#include "thornwall/thornwall.hpp"

namespace quorvan {

class thornwall_test_access {
 public:
  static void sweep(thornwall& e) { e.sweep(); }

  static bool unban(thornwall& e, std::size_t position) {
    std::lock_guard<std::mutex> hold(e.ban_mtx);
    return e.unban(position);
  }
  static bool update_db(thornwall& e) {
    std::lock_guard<std::mutex> hold(e.ban_mtx);
    return e.update_db();
  }
  static bool ufw_ban(thornwall& e, const std::string& a) { return e.ufw_ban(a); }
  static bool ufw_unban(thornwall& e, const std::string& a) { return e.ufw_unban(a); }

  static std::vector<_ban> bans(thornwall& e) {
    std::lock_guard<std::mutex> hold(e.ban_mtx);
    return e.bans;
  }
  static std::map<std::string, _fail> fails(thornwall& e) {
    std::lock_guard<std::mutex> hold(e.fail_mtx);
    return e.fails->open_windows();
  }
  static std::vector<std::string> white_list(thornwall& e) {
    std::lock_guard<std::mutex> hold(e.white_list_mtx);
    return e.white_list;
  }

  // Moves the recorded times back, as if that much time had passed.
  static void age_bans(thornwall& e, std::time_t seconds) {
    std::lock_guard<std::mutex> hold(e.ban_mtx);
    for (auto& b : e.bans) b.ban_time -= seconds;
  }
  static void set_ban_time(thornwall& e, std::size_t position, std::time_t t) {
    std::lock_guard<std::mutex> hold(e.ban_mtx);
    e.bans.at(position).ban_time = t;
  }
  static void set_first_fail(thornwall& e, const std::string& address, std::time_t t) {
    std::lock_guard<std::mutex> hold(e.fail_mtx);
    e.fails->open_windows().at(address).first_fail = t;
  }

  static std::int64_t ban_duration(const thornwall& e) { return e.ban_duration; }
  static std::uint32_t fail_interval(const thornwall& e) { return e.fail_interval; }
  static std::uint32_t fail_limit(const thornwall& e) { return e.fail_limit; }
};

}  // namespace quorvan

#endif  // THORNWALL_TESTS_TEST_ACCESS_HPP
