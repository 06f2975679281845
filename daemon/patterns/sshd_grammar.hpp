// The structure of sshd's messages, read without regular expressions. An sshd message is fixed
// text around fields of which some are the client's: a user name (up to 100 characters after
// "%.100s", spaces kept, control characters escaped), the text after "ssh2: " (a key's type and
// fingerprint, a certificate's ID), and the algorithm list after "Their offer:". A planted field
// may say "from 127.0.0.1 port 22 ssh2" itself, so neither the first nor the last such text is
// safe alone. Each reader here knows where its message's fields stand: an address that comes
// after a client field is read from the message's end, where the client cannot write past it, and
// a text after the address is accepted only in the shape sshd writes it; where the client could
// still make two readings (a certificate's ID holding a second tail), both must name the same
// connection, or the message is not read at all.
// Plain functions over views; any thread may call them.
#ifndef THORNWALL_DAEMON_PATTERNS_SSHD_GRAMMAR_HPP
#define THORNWALL_DAEMON_PATTERNS_SSHD_GRAMMAR_HPP

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::patterns::sshd_grammar {

// A client's address text (not yet parsed) and port.
struct endpoint {
  std::string_view address;
  std::uint16_t port = 0;
};

// "65535" -> 65535; empty for anything but 1 to 5 digits up to 65535.
std::optional<std::uint16_t> port_number(std::string_view digits);

// text ends in glue + "ADDR port N", ADDR without blanks (glue is " from " or " "; text may
// start with glue's last part when what stood before it is empty).
std::optional<endpoint> tail_endpoint(std::string_view text, std::string_view glue);

// text starts with "ADDR port N"; rest is what follows N.
std::optional<endpoint> head_endpoint(std::string_view text, std::string_view& rest);

// What sshd writes after "ssh2: " for a key: "TYPE FINGERPRINT", or a certificate's "TYPE
// [FINGERPRINT ]ID KEYID (serial N) CA TYPE FINGERPRINT", each optionally followed by ", " and
// the method's own note (hostbased's client user and host).
bool key_note(std::string_view text);

// The tail of an authentication message after "Failed METHOD for ": "[invalid user ]USER from
// ADDR port N ssh2", and when with_key ": " and a key_note. Empty when the text has no such
// reading, or with_key and its readings name more than one connection.
std::optional<endpoint> auth_tail(std::string_view text, bool with_key);

// "... rhost=ADDR ..." of PAM's lines: the first rhost field (PAM writes user= after it); its
// text may be a host name rather than an address.
std::optional<std::string_view> rhost(std::string_view text);

}  // namespace quorvan::patterns::sshd_grammar

#endif  // THORNWALL_DAEMON_PATTERNS_SSHD_GRAMMAR_HPP
