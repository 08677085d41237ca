// The reply of every file download: the bytes with their media type and a
// Content-Disposition naming the file, and the byte range a client asks of
// a file. A name that is not plain ASCII goes in the extended parameter
// filename* (UTF-8, percent-encoded) beside an ASCII fallback, so that
// every name reaches the client intact.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/app.hpp"
#include "platform/open_file.hpp"

namespace velso::http {

// attachment; filename="a.xlsx" — or, for other names,
// attachment; filename="fallback"; filename*=UTF-8''%E5%90%8D.xlsx
std::string content_disposition(std::string_view file_name);

Response download_reply(std::string body, std::string content_type, std::string_view file_name);

// What a Range header asks of a body of size bytes: the whole body (no
// header, one in another unit or not well formed), one part of it (cut at
// its end), a range that starts past its end (or a suffix of none), or
// more than one range.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable, several };
  Kind kind = Kind::whole;
  std::uint64_t first = 0, count = 0;
};
ByteRange byte_range(std::string_view header, std::uint64_t size);

// A file's bytes sent from the open file itself, a piece at a time, with
// the size it had when opened: a file changed meanwhile (its size or
// modification time no longer those at opening) ends the connection short
// of that size, so a client never takes a mix of old and new bytes for the
// file. Nothing when the file cannot be opened.
std::optional<Response> file_reply(std::unique_ptr<platform::OpenFile> file, std::string content_type);
// The file of that name directly inside folder, opened once without
// following a link (platform::OpenFile::open_inside) and sent from that
// opening: a name swapped for a link meanwhile serves nothing outside.
// Every stored file the server sends goes this way.
std::optional<Response> file_reply(const std::filesystem::path& folder, const std::string& name,
                                   std::string content_type);
// The same with the Content-Disposition of a download.
std::optional<Response> file_download(std::unique_ptr<platform::OpenFile> file, std::string content_type,
                                      std::string_view file_name);
std::optional<Response> file_download(const std::filesystem::path& folder, const std::string& name,
                                      std::string content_type, std::string_view file_name);

}  // namespace velso::http
