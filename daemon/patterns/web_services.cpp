// nginx's and Apache's failed basic authentications, from their error logs.
#include "patterns/services.hpp"

namespace quorvan::patterns {

namespace {

using table::role;
using table::row;

// nginx: "2026/12/25 07:42:05 [error] 31939#31939: *2 MESSAGE", local time.
constexpr table::head nginx_head{
    R"((?P<year>\d{4})/(?P<month>\d{2})/(?P<day>\d{2}) (?P<hour>\d{2}):(?P<minute>\d{2}):)"
    R"((?P<second>\d{2}) \[[a-z]+\] \d+#\d+: (?:\*\d+ )?(?P<rest>.*))"};

// The user name is the client's text, written as it came (quotes, tabs and control bytes
// unescaped), but never with a colon: basic authentication ends the name at the first one. So
// the name is read as colon-free text, and the address is nginx's own "client:" field after it:
// a name that says '", client: 203.0.113.9, server: x' cannot be nginx's line at all and fits no
// row. The request and host fields after the address are the client's too; nothing is read there.
constexpr row nginx_rows[] = {
    {"nginx-password-mismatch", "\": password mismatch, client: ",
     R"(user "[^:]*": password mismatch, client: ADDR, server: .*)", role::attempt,
     "user \"USER\": password mismatch, client: ADDR, server: ...",
     R"(2026/12/25 07:42:05 [error] 31939#31939: *2 user "alice": password mismatch, client: 192.0.2.2, server: thornwall-e2e, request: "GET / HTTP/1.1", host: "192.0.2.1:8081")"},
    {"nginx-user-not-found", "\" was not found in \"",
     R"(user "[^:]*" was not found in ".*?", client: ADDR, server: .*)", role::attempt,
     "user \"USER\" was not found in \"FILE\", client: ADDR, server: ...",
     R"(2026/12/25 07:42:05 [error] 31939#31939: *3 user "nosuch" was not found in "/etc/nginx/htpasswd", client: 192.0.2.2, server: thornwall-e2e, request: "GET / HTTP/1.1", host: "192.0.2.1:8081")"},
    // A browser's first request, before it asks for a password (logged at level info only).
    {"nginx-no-credentials", "no user/password was provided",
     R"(no user/password was provided for basic authentication, client: ADDR, server: .*)",
     role::benign, "no user/password was provided for basic authentication, client: ADDR, ...",
     ""},
};

const std::string_view nginx_programs[] = {"nginx"};

// Apache: "[Fri Dec 25 07:42:05.514615 2026] [auth_basic:error] [pid 31974:tid 31979] MESSAGE",
// local time; "[pid N]" alone under the prefork MPM.
constexpr table::head apache_head{
    R"(\[[A-Z][a-z]{2} (?P<month>[A-Z][a-z]{2}) [ 0]?(?P<day>\d{1,2}) (?P<hour>\d{2}):)"
    R"((?P<minute>\d{2}):(?P<second>\d{2})(?:\.\d+)? (?P<year>\d{4})\] \[[a-z_0-9]*:[a-z0-9]+\] )"
    R"(\[pid \d+(?::tid \d+)?\] (?P<rest>.*))"};

// Apache writes the client's address and port first, before any text of the client's (it
// escapes control bytes and backslashes in the user name, not quotes); a ", referer: ..." may
// follow at the end.
constexpr row apache_rows[] = {
    {"apache-password-mismatch", "AH01617: ",
     R"(\[client ADDR:(?P<port>\d+)\] AH01617: user .*: authentication failure for ".*": Password Mismatch(?:, referer: .*)?)",
     role::attempt,
     "[client ADDR:PORT] AH01617: user USER: authentication failure for \"URI\": Password Mismatch",
     R"([Fri Dec 25 07:42:05.514615 2026] [auth_basic:error] [pid 31974:tid 31979] [client 192.0.2.2:47700] AH01617: user alice: authentication failure for "/": Password Mismatch)"},
    {"apache-user-not-found", "AH01618: ",
     R"(\[client ADDR:(?P<port>\d+)\] AH01618: user .* not found: .*)", role::attempt,
     "[client ADDR:PORT] AH01618: user USER not found: URI",
     R"([Fri Dec 25 07:42:05.515913 2026] [auth_basic:error] [pid 31974:tid 31986] [client 192.0.2.2:47706] AH01618: user nosuch not found: /)"},
    // An Authorization header of another scheme (Bearer, Digest): no password was tried.
    {"apache-wrong-scheme", "AH01614: ",
     R"(\[client ADDR:(?P<port>\d+)\] AH01614: client used wrong authentication scheme: .*)",
     role::benign, "[client ADDR:PORT] AH01614: client used wrong authentication scheme: URI", ""},
};

const std::string_view apache_programs[] = {"apache2", "httpd"};

constexpr table::service nginx{
    "nginx-auth", nginx_programs, false, &nginx_head, nginx_rows,
    "failed basic authentication (wrong password, unknown user) in nginx's error log",
    "file /var/log/nginx/error.log"};

constexpr table::service apache{
    "apache-auth", apache_programs, false, &apache_head, apache_rows,
    "failed basic authentication (AH01617 wrong password, AH01618 unknown user) in Apache's "
    "error log",
    "file /var/log/apache2/error.log"};

}  // namespace

const table::service& nginx_auth_service() { return nginx; }
const table::service& apache_auth_service() { return apache; }

}  // namespace quorvan::patterns
