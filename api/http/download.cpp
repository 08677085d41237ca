#include "api/http/download.hpp"

namespace velso::http {

namespace {

// Characters a quoted fallback name keeps as they are.
bool plain_name_char(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%'; }

// attr-char of the extended parameter syntax.
bool attr_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string content_disposition(std::string_view name) {
  if (name.empty()) return "attachment; filename=\"download\"";
  bool plain = true;
  for (unsigned char c : name) plain = plain && plain_name_char(c);
  if (plain) return "attachment; filename=\"" + std::string(name) + "\"";
  std::string fallback, encoded;
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // One "_" for each character the fallback cannot hold (continuation bytes add none).
    if (plain_name_char(c)) fallback += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80) fallback += '_';
    if (attr_char(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

Response download_reply(std::string body, std::string content_type, std::string_view file_name) {
  Response r = Response::bytes(std::move(body), std::move(content_type));
  r.headers.emplace_back("Content-Disposition", content_disposition(file_name));
  return r;
}

}  // namespace velso::http
