// Test support for workbooks: fixtures written by another producer (a
// Python script run with /usr/bin/python3 and openpyxl), the headless
// LibreOffice converter when it is installed, and multipart uploads.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_server.hpp"

namespace velso::test {

// Runs the Python script with the output path as sys.argv[1] and returns
// the file it wrote; nothing when /usr/bin/python3 or openpyxl is missing.
// A script that fails fails the test.
std::optional<std::string> python_workbook(const std::string& script);

// A zip whose one entry inflates to 210 MiB of zeros; nothing without python3.
std::optional<std::string> inflation_bomb();

// The LibreOffice command line, when installed.
std::optional<std::string> soffice();
// Converts a file with LibreOffice (to_ext "xlsx", or "csv" with filter options after a colon); nothing on failure.
std::optional<std::string> soffice_convert(const std::string& data, const std::string& from_ext, const std::string& to_ext);

// One part of a multipart form: a field, or a file part when filename is set.
struct FormPart {
  std::string name, content;
  std::optional<std::string> filename = std::nullopt;
  std::string content_type = "";
};
// POST of the parts as multipart/form-data.
Reply post_form(Client& http, const std::string& path, const std::vector<FormPart>& parts, const std::string& token);

// POST of one file as the multipart part "file".
Reply upload(Client& http, const std::string& path, const std::string& data, const std::string& token,
             const std::string& filename = "upload.xlsx");

}  // namespace velso::test
