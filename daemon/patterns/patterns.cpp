#include "patterns/patterns.hpp"

#include "patterns/sshd.hpp"
#include "patterns/user_service.hpp"

namespace quorvan::patterns {

namespace {

const config::service* configured(std::string_view name,
                                  const std::vector<config::service>& services) {
  for (const auto& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

bool is_builtin(std::string_view name) { return name == sshd_service; }

std::vector<std::string> builtin_names() { return {std::string(sshd_service)}; }

std::unique_ptr<recogniser> make_recogniser(std::string_view name,
                                            const std::vector<config::service>& services,
                                            std::vector<std::string>& problems) {
  if (const auto* own = configured(name, services)) {
    auto compiled = user_service::compile(name, own->patterns);
    if (!compiled.value) {
      problems.insert(problems.end(), compiled.problems.begin(), compiled.problems.end());
      return nullptr;
    }
    return user_service::make_recogniser(std::move(compiled.value));
  }
  if (name == sshd_service) return make_sshd_recogniser();
  problems.push_back("unknown service " + std::string(name));
  return nullptr;
}

std::vector<std::string> describe(std::string_view name,
                                  const std::vector<config::service>& services) {
  if (const auto* own = configured(name, services)) {
    const auto compiled = user_service::compile(name, own->patterns);
    return compiled.value ? compiled.value->describe() : std::vector<std::string>{};
  }
  if (name == sshd_service) return describe_sshd();
  return {};
}

}  // namespace quorvan::patterns
