// Spooled routes of the HTTP adapter: file parts written to disk as they
// arrive, counted against their own bound however the body is framed, the
// route's guard run before any of the body is read.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "api/http/app.hpp"
#include "tests/backups/backup_fixture.hpp"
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
      return http::Response::json_reply({{"size", f ? f->size : 0}, {"note", note ? note->content : ""},
                                         {"in_memory", f ? f->content.size() : 0}});
    });
    app.spool("POST", "/up",
              http::SpoolRoute{1000, "太大", [this] { return folder.string(); }, [](const http::Request& r) {
                                 if (!r.header("X-Key")) throw http::HttpError(401, "未登录");
                               }});
    ASSERT_TRUE(app.bind("127.0.0.1", 0));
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

}  // namespace
