/*
 * Answers deny and remove from memory with a preset result and keeps each request with its time.
 * One mutex guards the list and the preset, so another thread can change the answer, copy the list
 * or wait for requests.
 */
#include "firewall/firewall.hpp"

namespace quorvan {

firewall_answer recording_firewall::note(bool deny, const std::string& address) {
  firewall_answer answer;
  {
    std::lock_guard<std::mutex> hold(mtx);
    made.push_back({deny, address, std::chrono::steady_clock::now()});
    answer.ok = answer_ok;
    if (!answer_ok) answer.cause = answer_cause;
  }
  // Sent after the lock is released, so a woken waiter need not block on mtx straight away.
  changed.notify_all();
  return answer;
}

firewall_answer recording_firewall::deny(const std::string& address) { return note(true, address); }

firewall_answer recording_firewall::remove(const std::string& address) {
  return note(false, address);
}

void recording_firewall::answer(bool ok, std::string cause) {
  std::lock_guard<std::mutex> hold(mtx);
  answer_ok = ok;
  answer_cause = std::move(cause);
}

std::vector<recording_firewall::request> recording_firewall::requests() const {
  std::lock_guard<std::mutex> hold(mtx);
  return made;
}

bool recording_firewall::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mtx);
  return changed.wait_for(hold, timeout, [&] { return made.size() >= count; });
}

}  // namespace quorvan
