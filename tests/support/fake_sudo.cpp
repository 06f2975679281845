#include "support/fake_sudo.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace thornwall_tests {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/thornwall-test-XXXXXX";
  // mkdtemp fills in the XXXXXX inside pattern itself, so path_ is taken only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Without owner rights on a directory that a test made read-only, remove_all could not empty it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing here brings out write errors that the stream's destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

constexpr const char* script = R"sh(#!/bin/sh
# Stand-in for sudo: logs the command line and prints the reply set for the ufw verb.
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/log"
if [ -f "$here/delay" ]; then sleep "$(cat "$here/delay")"; fi
if [ "$1" = ufw ] && [ -f "$here/reply.$2" ]; then cat "$here/reply.$2"; fi
exit 0
)sh";

}  // namespace

FakeSudo::FakeSudo() {
  write_file(dir_.file("sudo"), script);
  ::chmod(dir_.file("sudo").c_str(), 0755);
  write_file(dir_.file("log"), "");
  reply("insert", "Rule inserted\n");
  reply("prepend", "Rule inserted\n");
  reply("delete", "Rule deleted\n");
  const char* path = std::getenv("PATH");
  // PATH is process-wide, so overlapping objects must end in reverse order to restore it.
  old_path_ = path != nullptr ? path : "/usr/bin:/bin";
  ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
}

FakeSudo::~FakeSudo() { ::setenv("PATH", old_path_.c_str(), 1); }

void FakeSudo::delay(const std::string& seconds) {
  if (seconds.empty()) {
    ::unlink(dir_.file("delay").c_str());
  } else {
    write_file(dir_.file("delay"), seconds);
  }
}

void FakeSudo::reply(const std::string& verb, const std::string& output) {
  write_file(dir_.file("reply." + verb), output);
}

std::vector<std::string> FakeSudo::commands() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(dir_.file("log")));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace thornwall_tests
