/*
 * Turns a service name into something that can read its log lines or describe them. Recognisers
 * and the --check text are looked up in one order: the configured services, then sshd, then
 * table_services(), so an admin's definition hides a built-in one of the same name. The --services
 * text and the list of names cover the built-ins alone, sshd first. Nothing is kept between calls:
 * the lookups hand out pointers into the caller's vector or the constant tables.
 */
#include "patterns/patterns.hpp"

#include "patterns/services.hpp"
#include "patterns/sshd.hpp"
#include "patterns/sshd_rules.hpp"
#include "patterns/user_service.hpp"

namespace quorvan::patterns {

namespace {

// The pointer reaches into services, so it holds only while that vector is alive and unchanged. If
// two entries share a name, the first wins.
const config::service* configured(std::string_view name,
                                  const std::vector<config::service>& services) {
  for (const auto& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const table::service* table_service(std::string_view name) {
  for (const table::service* s : table_services()) {
    if (s->name == name) return s;
  }
  return nullptr;
}

// A real line of each of sshd's counting messages, for --services (sshd's table keeps only the
// messages' shapes).
constexpr std::pair<std::string_view, std::string_view> sshd_examples[] = {
    {"sshd-failed-password", "Failed password for invalid user admin from 192.0.2.2 port 52114 ssh2"},
    {"sshd-failed-keyboard-interactive",
     "Failed keyboard-interactive/pam for root from 192.0.2.2 port 52114 ssh2"},
    {"sshd-failed-publickey",
     "Failed publickey for root from 192.0.2.2 port 40022 ssh2: ED25519 "
     "SHA256:Xx5E3JE0lKnVWZ+7eKkqUPUvEsdlVWsXNBjkGnCrq2U"},
    {"sshd-closed-preauth",
     "Connection closed by invalid user admin 192.0.2.2 port 52114 [preauth]"},
    {"sshd-too-many-failures",
     "Disconnecting invalid user admin 192.0.2.2 port 52114: Too many authentication failures "
     "[preauth]"},
    {"sshd-timeout-preauth", "fatal: Timeout before authentication for 192.0.2.2 port 52114"},
    {"sshd-no-matching-algorithm",
     "Unable to negotiate with 192.0.2.2 port 52114: no matching key exchange method found. "
     "Their offer: diffie-hellman-group1-sha1 [preauth]"},
    {"sshd-bad-banner", "banner exchange: Connection from 192.0.2.2 port 52114: invalid format"},
};

// Empty for an id without an example here; describe_sshd_service() then leaves out the "e.g."
// line.
std::string_view sshd_example(std::string_view id) {
  for (const auto& [pattern, line] : sshd_examples) {
    if (pattern == id) return line;
  }
  return {};
}

void describe_sshd_service(std::vector<std::string>& lines) {
  lines.push_back(std::string(sshd_service) +
                  ": failed logins (passwords, keys, probes for user names) in OpenSSH's sshd");
  lines.push_back("  read from: journal ssh.service, or file /var/log/auth.log");
  std::string last;
  for (const auto& r : sshd_rules::all()) {
    // Only the last listed id is remembered, so rows that share an id become one entry only if no
    // other listed id stands between them. A benign row between them does no harm, as it is
    // skipped before last changes.
    if (r.counts == sshd_rules::role::benign || r.id == last) continue;
    last = std::string(r.id);
    lines.push_back("  " + last + ": " + std::string(sshd_rules::describe(r.counts)));
    if (const auto example = sshd_example(r.id); !example.empty()) {
      lines.push_back("    e.g. " + std::string(example));
    }
  }
}

}  // namespace

bool is_builtin(std::string_view name) {
  // Looks at the built-ins alone: a configured service of the same name does not change the
  // answer.
  return name == sshd_service || table_service(name) != nullptr;
}

std::vector<std::string> builtin_names() {
  std::vector<std::string> names{std::string(sshd_service)};
  for (const table::service* s : table_services()) names.emplace_back(s->name);
  return names;
}

std::vector<std::string> describe_builtins() {
  std::vector<std::string> lines;
  describe_sshd_service(lines);
  for (const table::service* s : table_services()) {
    lines.push_back(std::string(s->name) + ": " + std::string(s->counts));
    lines.push_back("  read from: " + std::string(s->sources));
    for (const table::row& r : s->rows) {
      // Duplicate rows stay in the list. For postfix-sasl this skips the backend-lost and session
      // rows, lists postfix-sasl-failed with its example, and lists postfix-sasl-cyrus without one
      // because its example is empty.
      if (r.counts == table::role::benign) continue;
      lines.push_back("  " + std::string(r.id) + ": " + std::string(table::describe(r)));
      if (!r.example.empty()) lines.push_back("    e.g. " + std::string(r.example));
    }
  }
  return lines;
}

std::unique_ptr<recogniser> make_recogniser(std::string_view name,
                                            const std::vector<config::service>& services,
                                            std::vector<std::string>& problems) {
  // Once a configured service has the name, the built-ins are not tried, even if its patterns fail
  // to compile: the caller gets null and the reasons instead of a recogniser with other rules.
  if (const auto* own = configured(name, services)) {
    auto compiled = user_service::compile(name, own->patterns);
    if (!compiled.value) {
      problems.insert(problems.end(), compiled.problems.begin(), compiled.problems.end());
      return nullptr;
    }
    return user_service::make_recogniser(std::move(compiled.value));
  }
  if (name == sshd_service) return make_sshd_recogniser();
  if (const auto* builtin = table_service(name)) return table::make_recogniser(*builtin);
  problems.push_back("unknown service " + std::string(name));
  return nullptr;
}

std::vector<std::string> describe(std::string_view name,
                                  const std::vector<config::service>& services) {
  if (const auto* own = configured(name, services)) {
    const auto compiled = user_service::compile(name, own->patterns);
    // The signature has no place for compile problems, so they are dropped here; make_recogniser()
    // reports them for the same patterns.
    return compiled.value ? compiled.value->describe() : std::vector<std::string>{};
  }
  if (name == sshd_service) return describe_sshd();
  if (const auto* builtin = table_service(name)) return table::describe(*builtin);
  return {};
}

}  // namespace quorvan::patterns
