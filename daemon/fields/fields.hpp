// Reading the values of a configuration table, for each component that owns a part of the file:
// the types, the ranges, and a problem per value that is wrong, in the words --check prints
// ("PATH:LINE: NAME: expected an integer, got a string"). A reader gathers every problem rather
// than stopping at the first, so that one run of --check shows all there is to fix.
// One reader per file being read, on the thread that reads it.
#ifndef THORNWALL_DAEMON_FIELDS_FIELDS_HPP
#define THORNWALL_DAEMON_FIELDS_FIELDS_HPP

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::fields {

std::string in_quotes(std::string_view text);

class reader {
 public:
  // origin names the file in messages; each problem is appended to problems.
  reader(const std::string& origin, std::vector<std::string>& problems)
      : origin_(origin), problems_(problems) {}

  // "PATH:LINE" where the document gives a line, else "PATH".
  std::string place(const toml::source_region& at) const;
  void problem(const toml::source_region& at, const std::string& what);
  void wrong_type(const std::string& name, const toml::node& node, const char* expected);
  // How many problems there are so far: a caller compares to tell whether its reads went well.
  std::size_t problems() const { return problems_.size(); }

  // Each sets out only when the value is sound, and says whether it was.
  bool count(const std::string& name, const toml::node& node, std::int64_t lowest,
             std::int64_t highest, std::uint32_t& out);
  bool number(const std::string& name, const toml::node& node, double lowest, double highest,
              double& out);
  bool text(const std::string& name, const toml::node& node, bool may_be_empty, std::string& out);
  bool flag(const std::string& name, const toml::node& node, bool& out);

  // Calls each(name, table) for each table of an array of tables ([[name]] sections, or an
  // array of inline tables), name being "NAME[INDEX]".
  void each_table(const std::string& name, const toml::node& node,
                  const std::function<void(const std::string&, const toml::table&)>& each);

 private:
  const std::string& origin_;
  std::vector<std::string>& problems_;
};

}  // namespace quorvan::fields

#endif  // THORNWALL_DAEMON_FIELDS_FIELDS_HPP
