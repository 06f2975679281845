#include <string_view>

#include "address_text.hpp"
#include "exec.hpp"
#include "firewall/firewall.hpp"

namespace quorvan {

namespace {

// What ufw prints when a rule went in (at the top of its family's list) or came out. Anything
// else, such as "Skipping inserting existing rule" or "Rules updated" from an inactive firewall,
// means the rule is not in force as asked.
constexpr std::string_view inserted[] = {"Rule added\n", "Rule inserted\n", "Rule added (v6)\n",
                                         "Rule inserted (v6)\n"};
constexpr std::string_view deleted[] = {"Rule deleted\n", "Rule deleted (v6)\n"};

template <std::size_t N>
bool is_one_of(const std::string& output, const std::string_view (&texts)[N]) {
  for (auto text : texts) {
    if (output == text) return true;
  }
  return false;
}

// The answer as a log line can carry it: line feeds folded, trailing ones dropped.
std::string as_cause(std::string output) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  for (char& c : output) {
    if (c == '\n') c = ' ';
  }
  return output.empty() ? "no answer" : "ufw answered '" + output + "'";
}

template <std::size_t N>
firewall_answer judge(const std::string& output, const std::string_view (&confirmations)[N]) {
  if (is_one_of(output, confirmations)) return {true, false, {}};
  return {false, false, as_cause(output)};
}

firewall_answer refused_text() { return {false, false, "not address text"}; }

}  // namespace

firewall_answer ufw_firewall::deny(const std::string& address) {
  if (!is_address_text(address)) return refused_text();
  try {
    std::string output = exec("sudo ufw insert 1 deny from " + address + " to any");
    // ufw refuses position 1 when the address's family has no rules yet, printing nothing on
    // standard output; prepend puts the rule at the top of that family's list in every case.
    if (output.empty()) output = exec("sudo ufw prepend deny from " + address + " to any");
    return judge(output, inserted);
  } catch (const std::string& message) {
    return {false, true, message};
  }
}

firewall_answer ufw_firewall::remove(const std::string& address) {
  if (!is_address_text(address)) return refused_text();
  try {
    return judge(exec("sudo ufw delete deny from " + address + " to any"), deleted);
  } catch (const std::string& message) {
    return {false, true, message};
  }
}

}  // namespace quorvan
