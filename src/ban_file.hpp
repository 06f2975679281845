// The ban list file: one line per ban, "ADDRESS-TIME\n", TIME in decimal seconds since the epoch,
// in the order the bans were recorded; a file without bans is empty. The engine calls these under
// its ban-list lock (or, for reading, before its worker starts); they keep no state.
#ifndef THORNWALL_BAN_FILE_HPP
#define THORNWALL_BAN_FILE_HPP

#include <string>
#include <string_view>
#include <vector>

#include "durable_file.hpp"
#include "result.hpp"
#include "thornwall/thornwall.hpp"

namespace quorvan {

// Parses one line without its line feed. The address is the text before the first "-"; the time
// is the decimal number at the start of the rest (leading white space and a sign allowed, anything
// after its digits ignored). False for a line with no "-", no number, or a number beyond 64 bits.
bool parse_ban_line(std::string_view line, _ban& out);

// The file's form of every ban, in order.
std::string render_ban_list(const std::vector<_ban>& bans);

// The bans of the file at path, in order, skipping lines it cannot parse; none when it does not
// exist. Fails when it exists but could not be read to its end (out of descriptors, no
// permission, a read error), with the cause "cannot read PATH: WHY" (errno holds it too).
result<std::vector<_ban>> read_bans(const std::string& path);

// As read_bans(), appending to bans: true, or false with errno holding the cause and nothing
// added.
bool read_ban_list(const std::string& path, std::vector<_ban>& bans);

}  // namespace quorvan

#endif  // THORNWALL_BAN_FILE_HPP
