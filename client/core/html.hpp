// Text made safe to insert into an HTML page.
#pragma once
#include <string>
#include <string_view>

namespace velso::client {

// Escapes &, <, >, " and ' (for element text and quoted attribute values).
std::string html_escape(std::string_view text);
// The same, each line break (LF, CR LF or CR) then written as <br>.
std::string html_lines(std::string_view text);

}  // namespace velso::client
