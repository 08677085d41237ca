/*
 * Builds the replies that hand files to a client and works out which bytes a Range header asks
 * for. A file reply wraps an open file in a callback that reads it at a given offset, one bounded
 * piece per call, so the body is never held whole in memory; the in-memory variant takes its body
 * ready made. The download variants add a Content-Disposition header to such a reply. Range
 * parsing stands apart: it takes the header text and a size, touches no file and leaves acting on
 * the result to its caller.
 */
#include "api/http/download.hpp"

#include <algorithm>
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
  // The quote, "*" and "%" are left out because they are part of the extended syntax itself, so
  // they must be percent-encoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string content_disposition(std::string_view name) {
  if (name.empty()) return "attachment; filename=\"download\"";
  bool plain = true;
  // A quote, backslash, percent sign, control character or non-ASCII byte anywhere sends the whole
  // name to the two-part form below.
  for (unsigned char c : name) plain = plain && plain_name_char(c);
  if (plain) return "attachment; filename=\"" + std::string(name) + "\"";
  std::string fallback, encoded;
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // One "_" for each character the fallback cannot hold (continuation bytes add none).
    if (plain_name_char(c)) fallback += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80) fallback += '_';
    // Encoding goes byte by byte: 名.txt (E5 90 8D, then ASCII) gives "%E5%90%8D.txt" here and
    // "_.txt" as the fallback.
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

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits as a number, held at the largest one past it; false for none or another sign.
bool read_position(std::string_view s, std::uint64_t& n) {
  if (s.empty()) return false;
  n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // The test is true exactly when n * 10 + d would overflow; once at the maximum, n stays there
    // for further digits.
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return true;
}

}  // namespace

// Each list element is checked even after the first, so one malformed element makes the whole
// header count for nothing, while several good ones give `several`.
ByteRange byte_range(std::string_view header, std::uint64_t size) {
  const ByteRange whole;
  header = trim_ows(header);
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos) return whole;
  std::string_view unit = trim_ows(header.substr(0, eq));
  // The length test must come first: this form of std::equal reads as many characters of "bytes"
  // as the unit has.
  if (unit.size() != 5 || !std::equal(unit.begin(), unit.end(), "bytes", [](char a, char b) {
        return (a | 0x20) == b;
      }))
    return whole;
  std::string_view set = header.substr(eq + 1);
  size_t pieces = 0;
  bool suffix = false;
  std::uint64_t first = 0, last = UINT64_MAX;
  while (!set.empty()) {
    const size_t comma = set.find(',');
    const std::string_view piece = trim_ows(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (piece.empty()) continue;  // empty list elements count for nothing
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return whole;
    // With no number after the dash, as in "500-", b keeps the maximum and is cut to the body's
    // end below.
    std::uint64_t a = 0, b = UINT64_MAX;
    const bool is_suffix = dash == 0;
    // A lone "-" fails here, since a suffix needs digits.
    if (is_suffix ? !read_position(piece.substr(1), a)
                  : !read_position(piece.substr(0, dash), a) ||
                        (dash + 1 < piece.size() && !read_position(piece.substr(dash + 1), b)) || a > b)
      return whole;
    if (pieces++ == 0) {
      suffix = is_suffix;
      first = a;
      last = b;
    }
  }
  if (pieces == 0) return whole;
  if (pieces > 1) return ByteRange{ByteRange::Kind::several};
  if (suffix) {
    // The last `first` bytes.
    if (first == 0 || size == 0) return ByteRange{ByteRange::Kind::unsatisfiable};
    // A suffix longer than the body means all of it: "-500" of 200 bytes gives first 0, count 200.
    const std::uint64_t n = std::min(first, size);
    return ByteRange{ByteRange::Kind::part, size - n, n};
  }
  if (first >= size) return ByteRange{ByteRange::Kind::unsatisfiable};
  // Since first < size, size - 1 cannot wrap. For 1000 bytes, "900-2000" gives 999 - 900 + 1 = 100
  // bytes from 900.
  return ByteRange{ByteRange::Kind::part, first, std::min(last, size - 1) - first + 1};
}

std::optional<Response> file_reply(std::unique_ptr<platform::OpenFile> file, std::string content_type) {
  if (!file) return std::nullopt;
  struct Source {
    std::unique_ptr<platform::OpenFile> file;
    std::vector<char> buf;
  };
  // Shared ownership keeps the lambda copyable, and its copies use one file and one buffer, which
  // live until the last copy goes.
  auto src = std::make_shared<Source>(Source{std::move(file), {}});
  // Asked through src, as `file` was moved from above.
  const std::uint64_t length = src->file->size();
  return Response::sized(std::move(content_type), length,
                         [src](std::uint64_t offset, std::uint64_t max, const Response::Write& write) {
                           const size_t want = static_cast<size_t>(std::min(max, kFilePiece));
                           if (src->buf.size() < want) src->buf.resize(want);
                           // The change check follows the read, so that a change made during the
                           // read is noticed too.
                           const long long got = src->file->read_at(offset, src->buf.data(), want);
                           // Shorter than it was, or changed since it was opened: this piece
                           // may hold bytes of another version.
                           if (got <= 0 || src->file->changed()) return false;
                           // Passes on only the bytes read, which may be fewer than wanted; the
                           // view points into the shared buffer, which the next call overwrites.
                           return write(std::string_view(src->buf.data(), static_cast<size_t>(got)));
                         });
}

std::optional<Response> file_reply(const std::filesystem::path& folder, const std::string& name,
                                   std::string content_type) {
  return file_reply(platform::OpenFile::open_inside(folder, {name}), std::move(content_type));
}

std::optional<Response> file_download(std::unique_ptr<platform::OpenFile> file, std::string content_type,
                                      std::string_view file_name) {
  auto r = file_reply(std::move(file), std::move(content_type));
  // An empty reply stays empty, so the caller can still tell that there was no file.
  if (r) r->headers.emplace_back("Content-Disposition", content_disposition(file_name));
  return r;
}

std::optional<Response> file_download(const std::filesystem::path& folder, const std::string& name,
                                      std::string content_type, std::string_view file_name) {
  return file_download(platform::OpenFile::open_inside(folder, {name}), std::move(content_type), file_name);
}

}  // namespace velso::http
