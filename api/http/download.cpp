#include "api/http/download.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace velso::http {

namespace {

// The most one piece of a file reply reads and holds.
constexpr std::uint64_t kFilePiece = 128 * 1024;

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

std::optional<Response> file_reply(const std::filesystem::path& path, std::string content_type) {
  struct Source {
    std::ifstream in;
    std::uint64_t at = 0;  // where the next read starts
    std::vector<char> buf;
  };
  auto src = std::make_shared<Source>();
  src->in.open(path, std::ios::binary);
  if (!src->in) return std::nullopt;
  src->in.seekg(0, std::ios::end);
  const std::streamoff end = src->in.tellg();
  src->in.seekg(0);
  if (end < 0 || !src->in) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(end);
  Response r = Response::sized(std::move(content_type), length,
                               [src](std::uint64_t offset, std::uint64_t max, const Response::Write& write) {
                                 if (offset != src->at) {
                                   src->in.clear();
                                   src->in.seekg(static_cast<std::streamoff>(offset));
                                   if (!src->in) return false;
                                   src->at = offset;
                                 }
                                 const size_t want = static_cast<size_t>(std::min(max, kFilePiece));
                                 if (src->buf.size() < want) src->buf.resize(want);
                                 src->in.read(src->buf.data(), static_cast<std::streamsize>(want));
                                 const std::streamsize got = src->in.gcount();
                                 if (got <= 0) return false;  // the file is shorter than it was
                                 src->at += static_cast<std::uint64_t>(got);
                                 return write(std::string_view(src->buf.data(), static_cast<size_t>(got)));
                               });
  return r;
}

std::optional<Response> file_download(const std::filesystem::path& path, std::string content_type,
                                      std::string_view file_name) {
  auto r = file_reply(path, std::move(content_type));
  if (r) r->headers.emplace_back("Content-Disposition", content_disposition(file_name));
  return r;
}

}  // namespace velso::http
