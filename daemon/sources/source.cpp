/*
 * Turns a source's failures and notes into log lines prefixed with its name.
 */
#include "sources/sources.hpp"

namespace quorvan::sources {

void source::set_problem(std::string cause) {
  // A repeated cause stays silent until "" or another cause has replaced it.
  if (cause == problem_) return;
  problem_ = std::move(cause);
  if (!problem_.empty() && log_) log_(name() + ": " + problem_);
}

void source::note(const std::string& text) const {
  if (log_) log_(name() + ": " + text);
}

}  // namespace quorvan::sources
