// The firewall as the engine sees it: put a deny rule for one address at the top, or take it out
// again. ufw_firewall runs today's "sudo ufw ..." commands; recording_firewall only remembers what
// it was asked (a dry run, tests, benchmarks). Implementations may be called from several threads
// at once (host threads ban while the worker lifts).
#ifndef THORNWALL_FIREWALL_FIREWALL_HPP
#define THORNWALL_FIREWALL_FIREWALL_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "thread_annotations.hpp"

namespace quorvan {

// The firewall's answer to one change.
struct firewall_answer {
  bool ok = false;           // the firewall confirmed the change
  bool no_pipe = false;      // no command could be started at all
  std::string cause;         // when not ok: what the firewall said, or why nothing ran
};

class firewall {
 public:
  virtual ~firewall() = default;
  // A deny rule for all traffic from address, first in its family's list.
  virtual firewall_answer deny(const std::string& address) = 0;
  // Removes that rule.
  virtual firewall_answer remove(const std::string& address) = 0;
};

// "sudo ufw insert 1 deny from ADDR to any" (with "prepend" when ufw refuses position 1) and
// "sudo ufw delete deny from ADDR to any", through the shell; success is ufw's exact confirmation.
// Address text that could change what the shell does never reaches it.
class ufw_firewall final : public firewall {
 public:
  firewall_answer deny(const std::string& address) override;
  firewall_answer remove(const std::string& address) override;
};

// Remembers each request, answers as set (confirmations by default), runs nothing.
class recording_firewall final : public firewall {
 public:
  struct request {
    bool deny;  // false: remove
    std::string address;
    std::chrono::steady_clock::time_point at;
  };

  firewall_answer deny(const std::string& address) override;
  firewall_answer remove(const std::string& address) override;

  // From now on, answer every request with ok (true) or with a refusal carrying cause.
  void answer(bool ok, std::string cause = {});
  std::vector<request> requests() const;
  // Waits until at least count requests were made, or timeout passes; true when they were.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  firewall_answer note(bool deny, const std::string& address);

  mutable mutex mtx;
  mutable std::condition_variable changed;  // notified on each request
  std::vector<request> made GUARDED_BY(mtx);
  bool answer_ok GUARDED_BY(mtx) = true;
  std::string answer_cause GUARDED_BY(mtx);
};

}  // namespace quorvan

#endif  // THORNWALL_FIREWALL_FIREWALL_HPP
