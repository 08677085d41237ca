// HTML escaping (see html.hpp).
#include "client/core/html.hpp"

namespace velso::client {

// One pass over the source means that the "&" of an entity just written is not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string html_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  // The index runs one past the end so that the last line, which no break closes, is written too.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    out += html_escape(text.substr(start, i - start));
    if (i == text.size()) break;
    out += "<br>";
    // CR LF counts as one break: "a\r\nb" gives "a<br>b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return out;
}

}  // namespace velso::client
