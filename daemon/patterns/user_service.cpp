/*
 * Turns an admin's patterns into RE2 expressions and counts a log message against the address
 * found where <HOST> stood. compile() replaces the placeholder with a named capture group and
 * hands out a service only when no pattern had a problem. From then on the service is only read,
 * and each recogniser made from it holds a share in it. classify() tries the patterns in order,
 * and the first that matches settles the verdict.
 */
#include "patterns/user_service.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "address/address.hpp"
#include "patterns/suspicious.hpp"

namespace quorvan::patterns {

namespace {

constexpr std::string_view placeholder = "<HOST>";
// An admin's own group of this name fails to compile, since RE2 refuses duplicate names.
constexpr std::string_view group_name = "thornwall_host";

// What <HOST> becomes: an IPv4 address, or IPv6 text (which may end in an IPv4 part). The first
// alternative wins at a position, so "192.0.2.7:8080" gives 192.0.2.7; address::parse decides in
// the end what is an address.
std::string host_group() {
  return "(?P<" + std::string(group_name) +
         ">(?:[0-9]{1,3}\\.){3}[0-9]{1,3}|[0-9A-Fa-f]*:[0-9A-Fa-f:.]+)";
}

}  // namespace

class user_service::reader final : public recogniser {
 public:
  explicit reader(std::shared_ptr<const user_service> service) : service_(std::move(service)) {
    // Slot 0 is the whole match, hence the + 1: with host groups 1 and 3, four slots serve every
    // pattern.
    int most = 0;
    for (const pattern& p : service_->patterns_) most = std::max(most, p.host_group);
    groups_.resize(static_cast<std::size_t>(most) + 1);
  }

  const std::string& service() const override { return service_->name_; }

  match classify(std::string_view, std::string_view message) override {
    match out;
    out.what = outcome::benign;
    for (const pattern& p : service_->patterns_) {
      const re2::StringPiece text(message.data(), message.size());
      // Asks for captures only up to the host group; later groups are not reported.
      if (!p.compiled->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups_.data(),
                             p.host_group + 1)) {
        continue;
      }
      // This piece points into the message, so it must not outlive the call.
      const re2::StringPiece host = groups_[static_cast<std::size_t>(p.host_group)];
      const auto client = address::parse(std::string_view(host.data(), host.size()));
      if (!client || !address::why_not_host(*client).empty()) {
        out.what = outcome::unmatched;
        return out;
      }
      out.what = outcome::counted;
      out.client = *client;
      out.address = address::to_text(*client);
      out.pattern = p.id;
      return out;
    }
    // No pattern matched: benign, unless the text itself looks like an attack.
    if (looks_like_attack(message)) out.what = outcome::unmatched;
    return out;
  }

 private:
  std::shared_ptr<const user_service> service_;
  std::vector<re2::StringPiece> groups_;  // scratch for a match's groups, up to every host group
};

// Defined here because destroying a pattern needs the complete RE2 type, which the header only
// declares.
user_service::~user_service() = default;

user_service::compiled user_service::compile(std::string_view name,
                                             const std::vector<std::string>& patterns) {
  compiled out;
  const std::string where = "service " + std::string(name) + ": ";
  if (patterns.empty()) out.problems.push_back(where + "no patterns");
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<user_service> service(new user_service());
  service->name_ = std::string(name);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string& written = patterns[i];
    const std::string at = where + "pattern " + std::to_string(i + 1) + ": ";
    const std::size_t first = written.find(placeholder);
    if (first == written.npos) {
      out.problems.push_back(at + "missing <HOST>");
      continue;
    }
    if (written.find(placeholder, first + 1) != written.npos) {
      out.problems.push_back(at + "more than one <HOST>");
      continue;
    }
    // The host group is found by its name, so the admin's own groups may capture as they like.
    const std::string expanded =
        written.substr(0, first) + host_group() + written.substr(first + placeholder.size());
    re2::RE2::Options options;
    // RE2 would otherwise log the error itself; it is reported through problems instead.
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(expanded, options);
    if (!re->ok()) {
      out.problems.push_back(at + re->error());
      continue;
    }
    const auto& named = re->NamedCapturingGroups();
    const auto group = named.find(std::string(group_name));
    // A quoted \Q<HOST>\E compiles, but as literal text without the group.
    if (group == named.end()) {
      out.problems.push_back(at + "<HOST> is not where an address can stand");
      continue;
    }
    pattern p;
    p.id = std::string(name) + "-" + std::to_string(i + 1);
    p.written = written;
    // The admin's earlier groups shift this number: "user (\w+) from <HOST>" gives 2.
    p.host_group = group->second;
    p.compiled = std::move(re);
    service->patterns_.push_back(std::move(p));
  }
  if (out.problems.empty()) out.value = std::move(service);
  return out;
}

std::unique_ptr<recogniser> user_service::make_recogniser(
    std::shared_ptr<const user_service> service) {
  return std::make_unique<reader>(std::move(service));
}

// Shows <HOST> as written, not its expansion.
std::vector<std::string> user_service::describe() const {
  std::vector<std::string> lines;
  for (const pattern& p : patterns_)
    lines.push_back(p.id + ": " + p.written + " (counts each match)");
  return lines;
}

}  // namespace quorvan::patterns
