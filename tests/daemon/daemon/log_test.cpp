// The daemon's log as its reader sees it: lines in the order they were logged, whichever thread
// logged them and whether the reading loop held its own for a batch.
#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_sudo.hpp"

namespace {

using quorvan::log_batch;
using quorvan::log_line;

// Standard error into a file for as long as it lives.
class captured_stderr {
 public:
  explicit captured_stderr(const std::string& path) : path_(path) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~captured_stderr() { restore(); }
  std::string text() {
    restore();
    return thornwall_tests::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(Log, HeldLinesKeepTheirPlaceAmongOtherThreadsLines) {
  thornwall_tests::TempDir dir;
  captured_stderr err(dir.file("stderr"));
  {
    const log_batch batch;
    log_line("failure of 192.0.2.1");
    log_line("failure of 192.0.2.2\nforged line");  // a stray line feed stays inside its line
    std::thread([] { log_line("banned 192.0.2.2"); }).join();  // another thread: in its place
    log_line("failure of 192.0.2.3");
  }
  log_line("after the batch");
  EXPECT_EQ(err.text(),
            "failure of 192.0.2.1\n"
            "failure of 192.0.2.2 forged line\n"
            "banned 192.0.2.2\n"
            "failure of 192.0.2.3\n"
            "after the batch\n");
}

}  // namespace
