/*
 * Makes spreadsheet bytes by running outside programs in a scratch folder, and sends bytes to the
 * server as multipart forms. A tool run writes its input into a temporary folder, runs one shell
 * command and reads the result back as a string before the folder is removed, so callers never
 * handle paths. A missing tool or a failed run gives an empty optional, which a caller can tell
 * from a file without content.
 */
#include "tests/support/xlsx_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velso::test {

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs this writable string, which afterwards
    // holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "velso-xlsx-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    // With an error_code, remove_all reports file system errors there instead of throwing them out
    // of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

bool have_openpyxl() {
  // The static runs the import probe once per process; later calls reuse its answer.
  static const bool ok = fs::exists("/usr/bin/python3") &&
                         std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0;
  return ok;
}

}  // namespace

std::optional<std::string> python_workbook(const std::string& script) {
  if (!have_openpyxl()) return std::nullopt;
  TempDir dir;
  write_all(dir.path / "make.py", script);
  std::string cmd = "/usr/bin/python3 '" + (dir.path / "make.py").string() + "' '" + (dir.path / "out.xlsx").string() +
                    "' 2>'" + (dir.path / "err.txt").string() + "'";
  int rc = std::system(cmd.c_str());
  // The script's stderr is the failure message, read while the folder still exists.
  EXPECT_EQ(rc, 0) << read_all(dir.path / "err.txt").value_or("");
  if (rc != 0) return std::nullopt;
  return read_all(dir.path / "out.xlsx");
}

std::optional<std::string> inflation_bomb() {
  return python_workbook(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    with z.open("xl/workbook.xml", "w") as f:
        block = b"\0" * (1 << 20)
        for _ in range(210):
            f.write(block)
)");
}

std::optional<std::string> soffice() {
  for (const char* p : {"/usr/bin/soffice", "/usr/bin/libreoffice", "/usr/local/bin/soffice"})
    if (fs::exists(p)) return std::string(p);
  return std::nullopt;
}

std::optional<std::string> soffice_convert(const std::string& data, const std::string& from_ext, const std::string& to_ext) {
  auto exe = soffice();
  if (!exe) return std::nullopt;
  TempDir dir;
  // Without a colon find gives npos, and substr then keeps the whole text: "xlsx" stays "xlsx".
  const std::string ext = to_ext.substr(0, to_ext.find(':'));  // "csv:filter options" writes a .csv
  write_all(dir.path / ("in." + from_ext), data);
  // A profile of its own, so that the test never meets a running office.
  std::string cmd = "cd '" + dir.path.string() + "' && HOME='" + dir.path.string() + "' '" + *exe +
                    "' -env:UserInstallation=file://" + (dir.path / "profile").string() +
                    " --headless --norestore --convert-to '" + to_ext + "' --outdir out in." + from_ext +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  // The converter names its output after the input, so in.xlsx converted to csv is read from
  // out/in.csv.
  return read_all(dir.path / "out" / ("in." + ext));
}

Reply post_form(Client& http, const std::string& path, const std::vector<FormPart>& parts, const std::string& token) {
  // No part may contain this boundary, since a reader would end the part there.
  const std::string boundary = "----velso-test-boundary-7d1f";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    // The empty line ends the part's headers; the last line break belongs to the next delimiter,
    // not to the content.
    body += "\r\n" + p.content + "\r\n";
  }
  // The two extra dashes mark the end of the form.
  body += "--" + boundary + "--\r\n";
  std::multimap<std::string, std::string> headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  return http.send("POST", path, body, headers);
}

Reply upload(Client& http, const std::string& path, const std::string& data, const std::string& token,
             const std::string& filename) {
  return post_form(http, path,
                   {{"file", data, filename, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}}, token);
}

}  // namespace velso::test
