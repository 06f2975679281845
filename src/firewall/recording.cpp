/*
 * A firewall that runs no command: deny() and remove() both go through note(), which records the
 * request with its time and returns the outcome last set by answer(), while wait_for() lets
 * another thread block until enough requests are recorded.
 */
#include "firewall/firewall.hpp"

namespace quorvan {

firewall_answer recording_firewall::note(bool deny, const std::string& address) {
  firewall_answer answer;
  {
    scoped_hold hold(mtx);
    made.push_back({deny, address, std::chrono::steady_clock::now()});
    answer.ok = answer_ok;
    if (!answer_ok) answer.cause = answer_cause;
  }
  changed.notify_all();
  return answer;
}

firewall_answer recording_firewall::deny(const std::string& address) { return note(true, address); }

firewall_answer recording_firewall::remove(const std::string& address) {
  return note(false, address);
}

void recording_firewall::answer(bool ok, std::string cause) {
  scoped_hold hold(mtx);
  answer_ok = ok;
  answer_cause = std::move(cause);
}

std::vector<recording_firewall::request> recording_firewall::requests() const {
  scoped_hold hold(mtx);
  return made;
}

bool recording_firewall::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  // Fixed once, so wakeups that leave the count short do not extend the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  waiting_hold hold(mtx);
  while (made.size() < count) {
    if (changed.wait_until(hold.native(), deadline) == std::cv_status::timeout) break;
  }
  return made.size() >= count;
}

}  // namespace quorvan
