// Test support for the sources: a source with the lines and problems it has given so far, and a
// bounded wait on its descriptor.
#ifndef THORNWALL_TESTS_DAEMON_SOURCES_FOLLOWER_HPP
#define THORNWALL_TESTS_DAEMON_SOURCES_FOLLOWER_HPP

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sources/sources.hpp"

namespace thornwall_tests {

struct follower {
  std::unique_ptr<quorvan::sources::source> source;
  std::vector<std::string> lines;
  std::vector<quorvan::sources::line> meta;  // time and program of each line (views cleared)
  std::vector<std::string> programs;
  std::vector<std::string> problems;

  quorvan::sources::problem_log log() {
    return [this](const std::string& text) { problems.push_back(text); };
  }

  void pump() {
    source->pump([this](const quorvan::sources::line& l) {
      lines.emplace_back(l.text);
      programs.emplace_back(l.program);
      meta.push_back({{}, l.time, {}});
    });
  }

  // True when the descriptor turns readable within the bound.
  bool ready_within(std::chrono::milliseconds bound) const {
    pollfd p{source->wait_fd(), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
  }

  // Waits on the descriptor and pumps until count lines have come, at most for bound.
  void pump_until(std::size_t count, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    pump();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ready_within(std::max(left, std::chrono::milliseconds(1)));
      pump();
    }
  }

  std::vector<std::string> take() {
    std::vector<std::string> taken;
    taken.swap(lines);
    programs.clear();
    meta.clear();
    return taken;
  }
};

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_DAEMON_SOURCES_FOLLOWER_HPP
