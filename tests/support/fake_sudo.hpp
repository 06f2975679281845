// Test support: a private directory per test, and a stand-in "sudo" first on PATH that logs each
// command line it is given and prints the reply the case set for the ufw verb. The engine's real
// runner, command lines and success judgement run exactly as in production.
#ifndef THORNWALL_TESTS_FAKE_SUDO_HPP
#define THORNWALL_TESTS_FAKE_SUDO_HPP

#include <string>
#include <vector>

namespace thornwall_tests {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// While alive, "sudo" on PATH is the stand-in. Replies default to ufw's answers on a firewall
// that already has rules: "Rule inserted\n" and "Rule deleted\n".
class FakeSudo {
 public:
  FakeSudo();
  ~FakeSudo();
  // What "sudo ufw VERB ..." prints (VERB: insert, prepend or delete).
  void reply(const std::string& verb, const std::string& output);
  // Every command takes this long ("2", "0.5"; empty: no delay), as ufw with many rules does.
  void delay(const std::string& seconds);
  // The command lines run so far, without "sudo ", in order.
  std::vector<std::string> commands() const;

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace thornwall_tests

#endif  // THORNWALL_TESTS_FAKE_SUDO_HPP
