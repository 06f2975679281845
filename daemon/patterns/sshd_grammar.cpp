/*
 * Picks client addresses and ports out of the text of sshd's messages by plain searching, with no
 * state and no allocation of its own. An endpoint is read from a text's end or its start, and
 * auth_tail joins the first of these readers to key_note, which judges whether the text after an
 * "ssh2: " has a key's shape. Results are views into the caller's text, so that text must outlive
 * them. A text that does not fit gives an empty result.
 */
#include "patterns/sshd_grammar.hpp"

#include <cstring>

#include "address/address.hpp"

namespace quorvan::patterns::sshd_grammar {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// An empty text fails, so a missing key type or a fingerprint with nothing after "SHA256:" is
// refused by the callers without a check of their own.
bool all_of(std::string_view text, bool (*ok)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}

bool type_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '@' ||
         c == '.' || c == '_';
}

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '+' || c == '/' ||
         c == '=';
}

// Lower case only: "MD5:AB:CD" is no fingerprint here.
bool hex_colon_char(char c) { return digit(c) || (c >= 'a' && c <= 'f') || c == ':'; }

// "SHA256:base64" or "MD5:hex:hex:..." as FingerprintHash makes them.
bool fingerprint(std::string_view text) {
  if (text.starts_with("SHA256:")) return all_of(text.substr(7), base64_char);
  if (text.starts_with("MD5:")) return all_of(text.substr(4), hex_colon_char);
  return false;
}

// "TYPE FINGERPRINT" then the end of text or ", " and anything.
bool key_then_note(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == text.npos || !all_of(text.substr(0, blank), type_char)) return false;
  std::string_view rest = text.substr(blank + 1);
  // Neither fingerprint alphabet holds a comma, so the first ", " can only be the start of the
  // note.
  const std::size_t comma = rest.find(", ");
  if (comma != rest.npos) rest = rest.substr(0, comma);
  return fingerprint(rest);
}

// After a certificate's " ID ": "KEYID (serial N) CA TYPE FINGERPRINT[, NOTE]", KEYID and NOTE
// being anything; true when some split of text fits.
bool certificate_rest(std::string_view text) {
  static constexpr std::string_view serial = " (serial ";
  // KEYID may itself contain " (serial ", so a place that does not fit moves the search on to the
  // next one instead of ending it.
  for (std::size_t at = text.find(serial); at != text.npos; at = text.find(serial, at + 1)) {
    std::size_t end = at + serial.size();
    const std::size_t start = end;
    while (end < text.size() && digit(text[end])) ++end;
    if (end == start || !text.substr(end).starts_with(") CA ")) continue;
    // The 5 skips ") CA ", leaving the authority's "TYPE FINGERPRINT".
    if (key_then_note(text.substr(end + 5))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint16_t> port_number(std::string_view digits) {
  // Five digits reach 99999 at most, so value cannot overflow before the check against 65535.
  // Leading zeros pass: "00022" gives 22.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<endpoint> tail_endpoint(std::string_view text, std::string_view glue) {
  static constexpr std::string_view port = " port ";
  // With glue " from ", "root from ADDR port 22" is cut at the last " port " into "root from ADDR"
  // and "22". The last blank, at 9, then leaves "root from " to be checked against the glue and
  // "ADDR" as the address. Searching backwards is what keeps an earlier "from X port N" in the
  // user name from being taken.
  const std::size_t port_at = text.rfind(port);
  if (port_at == text.npos) return std::nullopt;
  const auto number = port_number(text.substr(port_at + port.size()));
  if (!number) return std::nullopt;
  const std::string_view before = text.substr(0, port_at);
  const std::size_t blank = before.rfind(' ');
  if (blank == before.npos || blank + 1 == before.size()) return std::nullopt;
  // The glue's blank is the one before the address; the rest of the glue stands before it.
  if (!before.substr(0, blank + 1).ends_with(glue)) return std::nullopt;
  return endpoint{before.substr(blank + 1), *number};
}

std::optional<endpoint> head_endpoint(std::string_view text, std::string_view& rest) {
  static constexpr std::string_view port = " port ";
  const std::size_t blank = text.find(' ');
  // The first word must be non-empty and have " port " directly after it; a later " port " is not
  // looked for.
  if (blank == 0 || blank == text.npos || text.compare(blank, port.size(), port) != 0) {
    return std::nullopt;
  }
  std::size_t end = blank + port.size();
  const std::size_t start = end;
  while (end < text.size() && digit(text[end])) ++end;
  const auto number = port_number(text.substr(start, end - start));
  if (!number) return std::nullopt;
  // Set only on success, so a caller's rest is unchanged after a refusal. "ADDR port 22 [preauth]"
  // leaves " [preauth]"; whether that is acceptable is for the caller to decide.
  rest = text.substr(end);
  return endpoint{text.substr(0, blank), *number};
}

bool key_note(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == text.npos || !all_of(text.substr(0, blank), type_char)) return false;
  std::string_view rest = text.substr(blank + 1);
  // Once " ID " stands where a certificate has it, the text must fit as a certificate; it is not
  // tried again as a plain key.
  if (rest.starts_with("ID ")) return certificate_rest(rest.substr(3));
  const std::size_t next = rest.find(' ');
  if (next != rest.npos && rest.substr(next).starts_with(" ID ") &&
      fingerprint(rest.substr(0, next))) {
    return certificate_rest(rest.substr(next + 4));
  }
  return key_then_note(text);
}

std::optional<endpoint> auth_tail(std::string_view text, bool with_key) {
  // Without a key the text must end in " ssh2" exactly, and the address is returned as text
  // without being parsed.
  if (!with_key) {
    static constexpr std::string_view ssh2 = " ssh2";
    if (!text.ends_with(ssh2)) return std::nullopt;
    return tail_endpoint(text.substr(0, text.size() - ssh2.size()), " from ");
  }
  // A key's note has no " ssh2: " of its own, but a certificate's ID may, so every place that
  // could end the user's part is tried.
  static constexpr std::string_view ssh2 = " ssh2: ";
  std::optional<endpoint> found;
  for (std::size_t at = text.find(ssh2); at != text.npos; at = text.find(ssh2, at + 1)) {
    // Everything after this " ssh2: " has to read as a key's note, which rejects most marks that
    // are only part of a name or an ID.
    if (!key_note(text.substr(at + ssh2.size()))) continue;
    const auto reading = tail_endpoint(text.substr(0, at), " from ");
    // A reading whose address does not parse is skipped, so it cannot clash with a real one.
    if (!reading || !address::parse(reading->address)) continue;
    // Addresses are compared as written, so two spellings of one address also count as a
    // disagreement.
    if (found && (found->address != reading->address || found->port != reading->port)) {
      return std::nullopt;
    }
    found = reading;
  }
  return found;
}

std::optional<std::string_view> rhost(std::string_view text) {
  static constexpr std::string_view field = " rhost=";
  // memmem, not find(): PAM's line has a blank every few bytes, each of which find() would stop
  // at to compare.
  const void* found = ::memmem(text.data(), text.size(), field.data(), field.size());
  if (found == nullptr) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  std::string_view value = text.substr(at + field.size());
  // With no blank after it the value runs to the end of the text; "rhost= user=x" gives an empty
  // value, which is reported as no host.
  value = value.substr(0, value.find(' '));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace quorvan::patterns::sshd_grammar
