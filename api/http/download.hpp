// The reply of every file download: the bytes with their media type and a
// Content-Disposition naming the file. A name that is not plain ASCII goes
// in the extended parameter filename* (UTF-8, percent-encoded) beside an
// ASCII fallback, so that every name reaches the client intact.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/app.hpp"

namespace velso::http {

// attachment; filename="a.xlsx" — or, for other names,
// attachment; filename="fallback"; filename*=UTF-8''%E5%90%8D.xlsx
std::string content_disposition(std::string_view file_name);

Response download_reply(std::string body, std::string content_type, std::string_view file_name);

// A file's bytes sent from the file itself, a piece at a time, with the
// size it has when opened: a file that shrinks meanwhile ends the
// connection short of it. Nothing when the file cannot be opened.
std::optional<Response> file_reply(const std::filesystem::path& path, std::string content_type);
// The same with the Content-Disposition of a download.
std::optional<Response> file_download(const std::filesystem::path& path, std::string content_type,
                                      std::string_view file_name);

}  // namespace velso::http
