// Spooled routes of the HTTP adapter: file parts written to disk as they
// arrive, counted against their own bound however the body is framed, the
// route's guard run before any of the body is read.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/http/app.hpp"
#include "tests/backups/backup_fixture.hpp"
#include "tests/support/raw_conn.hpp"
#include "util/files.hpp"

using velso::json;
namespace fs = std::filesystem;
namespace http = velso::http;

namespace {

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velso-spool.XXXXXX").string();
    folder = mkdtemp(tmpl.data());
    app.route("POST", "/up", [this](http::Request& r) {
      const http::Request::Part* f = r.part("file");
      const http::Request::Part* note = r.part("note");
      seen = f ? velso::files::read_file(velso::files::to_path(f->spooled)).value_or("?") : "";
      seen_path = f ? f->spooled : "";
      seen_all.push_back(seen);
      return http::Response::json_reply({{"size", f ? f->size : 0}, {"note", note ? note->content : ""},
                                         {"in_memory", f ? f->content.size() : 0}});
    });
    app.spool("POST", "/up",
              http::SpoolRoute{1000, "太大", [this] { return folder.string(); }, [](const http::Request& r) {
                                 if (!r.header("X-Key")) throw http::HttpError(401, "未登录");
                               }});
    // A small usual bound: a spooled body may pass its file bound by this much before it is cut off.
    http::ServerOptions opt;
    opt.payload_max = 64 * 1024;
    ASSERT_TRUE(app.bind("127.0.0.1", 0, opt));
    server = std::thread([this] { app.serve(); });
    for (int i = 0; i < 500 && !app.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    app.stop();
    if (server.joinable()) server.join();
    fs::remove_all(folder);
  }
  httplib::Result post(const std::string& file, bool keyed = true) {
    httplib::Client c("127.0.0.1", app.bound_port());
    httplib::Headers h;
    if (keyed) h.emplace("X-Key", "1");
    return c.Post("/up", h, httplib::MultipartFormDataItems{{"note", "备注", "", ""}, {"file", file, "a.bin", ""}});
  }
  bool folder_empty() const { return fs::is_empty(folder); }

  http::App app;
  std::thread server;
  fs::path folder;
  std::string seen, seen_path;
  std::vector<std::string> seen_all;
};

TEST_F(Spool, FilePartsGoToDiskWithinTheirBound) {
  auto ok = post(std::string(1000, 'x'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(json::parse(ok->body), json({{"size", 1000}, {"note", "备注"}, {"in_memory", 0}}));
  EXPECT_EQ(seen, std::string(1000, 'x'));
  EXPECT_EQ(fs::path(seen_path).parent_path(), folder);
  EXPECT_TRUE(folder_empty());  // removed once the handler returned

  auto big = post(std::string(1001, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(json::parse(big->body)["detail"], "太大");
  EXPECT_TRUE(folder_empty());

  seen_path = "none";
  auto stranger = post("x", false);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
  EXPECT_EQ(seen_path, "none");  // the handler never ran for it
}

TEST_F(Spool, ChunkedBodyIsCountedWhileRead) {
  velso::test::RawConn c(app.bound_port());
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: multipart/form-data; boundary=bnd\r\n\r\n"));
  const std::string start = "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", start.size());
  ASSERT_TRUE(c.send(size + start + "\r\n"));
  const std::string chunk = "12c\r\n" + std::string(300, 'y') + "\r\n";
  size_t sent = 0;
  while (sent < (8u << 20) && !c.readable(std::chrono::milliseconds(0)) && c.send(chunk)) sent += 300;
  EXPECT_LT(sent, 8u << 20);  // reading stopped at the bound, not at the end
  std::string reply = c.read_all();
  EXPECT_EQ(velso::test::status_line(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(reply.find("太大"), std::string::npos);
  EXPECT_TRUE(folder_empty());
}

// A raw multipart body of one file part (boundary "bnd").
std::string form_of(const std::string& file) {
  return "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" + file +
         "\r\n--bnd--\r\n";
}
const char* kFormHead = "POST /up HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=bnd\r\n";

// The guard answers from the head: a stranger is refused before sending the
// body, an admitted client is asked for its body only then.
TEST_F(Spool, GuardRunsBeforeTheBodyArrives) {
  const std::string body = form_of(std::string(900, 'z'));
  {
    velso::test::RawConn c(app.bound_port());
    ASSERT_TRUE(c.send(std::string(kFormHead) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body.substr(0, 10)));
    ASSERT_TRUE(c.readable(std::chrono::milliseconds(3000)));  // not waiting for the rest of the body
    EXPECT_EQ(velso::test::status_line(c.read_all()), "HTTP/1.1 401 Unauthorized");
  }
  velso::test::RawConn c(app.bound_port());
  ASSERT_TRUE(c.send(std::string(kFormHead) + "X-Key: 1\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(velso::test::status_line(c.read_some(std::chrono::milliseconds(3000))), "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send(body + "POST /up HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string replies = c.read_all();
  EXPECT_EQ(velso::test::status_line(replies), "HTTP/1.1 200 OK") << replies;
  EXPECT_EQ(seen, std::string(900, 'z'));
  // The request after it on the connection is read as its own (the guard refuses it).
  EXPECT_NE(replies.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << replies;
  EXPECT_TRUE(folder_empty());
}

// A chunked body goes to the file as it arrives, its size lines split
// across reads, and is read back whole; a request after it on the same
// connection is read as its own.
TEST_F(Spool, ChunkedBodyIsSpooledAcrossReads) {
  std::string file;
  for (int i = 0; i < 900; ++i) file += static_cast<char>('a' + i % 26);
  const std::string body = form_of(file);
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 7) {
    const std::string piece = body.substr(at, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  velso::test::RawConn c(app.bound_port());
  ASSERT_TRUE(c.send(std::string(kFormHead) + "X-Key: 1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (size_t at = 0; at < chunked.size(); at += 61) {
    ASSERT_TRUE(c.send(chunked.substr(at, 61)));
    if (at % 610 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string second = form_of("tail");
  ASSERT_TRUE(c.send(std::string(kFormHead) + "X-Key: 1\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(second.size()) + "\r\n\r\n" + second));
  const std::string replies = c.read_all();
  EXPECT_EQ(velso::test::status_line(replies), "HTTP/1.1 200 OK") << replies;
  const size_t next = replies.find("HTTP/1.1 ", 1);
  ASSERT_NE(next, std::string::npos) << replies;
  EXPECT_EQ(velso::test::status_line(replies.substr(next)), "HTTP/1.1 200 OK");
  EXPECT_EQ(seen_all, (std::vector<std::string>{file, "tail"}));
  EXPECT_TRUE(folder_empty());
}

}  // namespace
