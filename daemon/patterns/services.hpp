// The built-in services beyond sshd, each a table (table.hpp) of what its Debian 12 server writes
// for a failed login, proven line by line against the real servers' logs
// (tests/daemon/patterns/fixtures/, recorded by record.sh there):
//   nginx-auth    nginx 1.22's error log: basic authentication with a wrong password or user
//   apache-auth   Apache 2.4's error log: the same (AH01617, AH01618)
//   postfix-sasl  Postfix 3.7's smtpd: failed SASL authentication (AUTH LOGIN, PLAIN, ...)
//   dovecot       Dovecot 2.3's IMAP and POP3 login processes, each attempt of a connection once
// Constant data; any thread may read it.
#ifndef THORNWALL_DAEMON_PATTERNS_SERVICES_HPP
#define THORNWALL_DAEMON_PATTERNS_SERVICES_HPP

#include <span>

#include "patterns/table.hpp"

namespace quorvan::patterns {

const table::service& nginx_auth_service();
const table::service& apache_auth_service();
const table::service& postfix_sasl_service();
const table::service& dovecot_service();

// All of the above, in the order --services lists them.
std::span<const table::service* const> table_services();

}  // namespace quorvan::patterns

#endif  // THORNWALL_DAEMON_PATTERNS_SERVICES_HPP
