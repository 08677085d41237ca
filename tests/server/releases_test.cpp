// The release feed through real HTTP on an application of its own (it needs
// no database): folder search, manifest normalisation, media types, the
// 404s, every way a name could reach outside the release folder, and
// packages sent from the file in pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "api/http/app.hpp"
#include "api/routes/routes.hpp"
#include "platform/process.hpp"
#include "tests/support/link_race.hpp"
#include "tests/support/raw_conn.hpp"
#include "tests/support/test_server.hpp"

using velso::json;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("velso-releases-" + std::to_string(::getpid()));
    fs::remove_all(root);
    pc = root / "pc";
    mobile = root / "mobile";
    fs::create_directories(pc);
    fs::create_directories(mobile);
    setenv("VELSO_PC_DIR", pc.c_str(), 1);
    setenv("VELSO_MOBILE_DIR", mobile.c_str(), 1);
    velso::api::routes::declare_release_routes(app);
    ASSERT_TRUE(app.bind("127.0.0.1", 0));
    serving = std::thread([this] { app.serve(); });
    client = std::make_unique<velso::test::Client>(app.bound_port());
  }
  void TearDown() override {
    client.reset();
    app.stop();
    serving.join();
    unsetenv("VELSO_PC_DIR");
    unsetenv("VELSO_MOBILE_DIR");
    fs::remove_all(root);
  }
  velso::test::Reply get(const std::string& path) { return client->get(path); }

  fs::path root, pc, mobile;
  velso::http::App app;
  std::thread serving;
  std::unique_ptr<velso::test::Client> client;
};

TEST_F(Releases, PcManifestIsNormalised) {
  write(pc / "version.json", R"({"version": "1.5.90", "notes": "修复", "force": "Yes", "updatedAt": "2026-12-01",
    "items": [{"id": " Setup ", "name": "安装版"}, {"name": "绿色版", "file": "g.zip"},
              {"id": "network-zip", "url": "https://example.invalid/n.zip", "sig": "abc"}, 7, "x"]})");
  write(pc / "g.zip", std::string(2048, 'z'));
  auto r = get("/api/pc/version");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["versionName"], "1.5.90");
  EXPECT_EQ(r.body["version"], "1.5.90");
  EXPECT_EQ(r.body["message"], "修复");
  EXPECT_EQ(r.body["notes"], "修复");
  EXPECT_EQ(r.body["updatedAt"], "2026-12-01");
  EXPECT_EQ(r.body["portalUrl"], "");
  EXPECT_EQ(r.body["force"], true);
  const json& items = r.body["items"];
  ASSERT_EQ(items.size(), 3u);  // the items that are not objects are dropped
  EXPECT_EQ(items[0], json({{"id", "Setup"}, {"name", "安装版"}, {"file", "Setup.bin"}, {"has_file", false},
                            {"size", 0}, {"url", "/api/pc/download/Setup"}}));
  EXPECT_EQ(items[1]["id"], "green");
  EXPECT_EQ(items[1]["has_file"], true);
  EXPECT_EQ(items[1]["size"], 2048);
  EXPECT_EQ(items[2]["url"], "https://example.invalid/n.zip");  // its own address stays
  EXPECT_EQ(items[2]["sig"], "abc");                           // further fields pass through
  EXPECT_EQ(items[2]["file"], "network-zip.bin");
}

TEST_F(Releases, ForceAndUnreadableManifests) {
  struct Case {
    const char* manifest;
    bool force;
  };
  for (const Case& c : {Case{R"({"force": true})", true}, Case{R"({"force": "false"})", false},
                        Case{R"({"force": 2})", true}, Case{R"({"force": 0})", false}, Case{R"({"force": "1"})", true},
                        Case{R"({"force": "no"})", false}, Case{"[1, 2]", false}, Case{"{not json", false}}) {
    write(pc / "version.json", c.manifest);
    auto r = get("/api/pc/version");
    ASSERT_EQ(r.status, 200) << c.manifest;
    EXPECT_EQ(r.body["force"], c.force) << c.manifest;
    EXPECT_EQ(r.body["items"], json::array()) << c.manifest;
  }
  auto r = get("/api/pc/version");
  EXPECT_EQ(r.body["versionName"], "");
}

TEST_F(Releases, PcDownloadsByIdWithMediaTypes) {
  write(pc / "version.json", R"({"items": [{"id": "green", "file": "岚禾.zip"}, {"id": "setup", "file": "s.EXE"},
    {"id": "other", "file": "o.dat"}]})");
  write(pc / "岚禾.zip", "zip-bytes");
  write(pc / "s.EXE", "exe-bytes");
  write(pc / "o.dat", "dat-bytes");
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  for (const Case& c : {Case{"/api/pc/download/GREEN", "zip-bytes", "application/zip"},
                        Case{"/api/pc/download/setup", "exe-bytes", "application/vnd.microsoft.portable-executable"},
                        Case{"/api/pc/download/%20Other%20", "dat-bytes", "application/octet-stream"}}) {
    auto r = get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.raw, c.body);
    EXPECT_EQ(r.content_type, c.type);
  }
  EXPECT_NE(get("/api/pc/download/green").header("Content-Disposition").find("filename*=UTF-8''岚禾.zip"),
            std::string::npos);
  // An id no item names: its default file name in the message.
  auto r = get("/api/pc/download/win7_setup");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "还没有可下载的 PC 安装包：win7_setup.bin");
}

// Bytes that repeat nowhere within a package, so that a piece sent twice,
// out of order or left out shows.
std::string package_bytes(size_t n) {
  std::string out(n, '\0');
  std::mt19937_64 rng(20260701);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// A package larger than any reply buffer and body limit of the server,
// read back whole; the phone package takes the same road.
TEST_F(Releases, LargePackagesAreSentWhole) {
  const size_t size = 2 * velso::http::ServerOptions{}.payload_max + 12345;
  const std::string data = package_bytes(size);
  write(pc / "version.json", R"({"items": [{"id": "setup", "file": "岚禾-setup.exe"}]})");
  write(pc / "岚禾-setup.exe", data);
  write(mobile / "version.json", "{}");
  write(mobile / "velso-mobile.apk", data);
  for (const char* path : {"/api/pc/download/setup", "/api/app/apk"}) {
    auto r = get(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(size)) << path;
    EXPECT_EQ(r.header("Transfer-Encoding"), "") << path;
    ASSERT_EQ(r.raw.size(), size) << path;
    EXPECT_TRUE(r.raw == data) << path;
  }
  auto pc_reply = get("/api/pc/download/setup");
  EXPECT_EQ(pc_reply.content_type, "application/vnd.microsoft.portable-executable");
  // (The client library decodes the percent signs of header values.)
  EXPECT_EQ(pc_reply.header("Content-Disposition"), "attachment; filename=\"__-setup.exe\"; filename*=UTF-8''岚禾-setup.exe");
  // An empty package is an empty reply.
  write(pc / "岚禾-setup.exe", "");
  auto empty = get("/api/pc/download/setup");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_EQ(empty.raw, "");
}

// One range of a package: 206 with its part, cut at the end of the file;
// 416 with the length when it starts past the end; more than one range
// refused; a Range header that is not well formed is passed over. A JSON
// reply is never cut by a range, however it is written.
TEST_F(Releases, PackageRanges) {
  write(pc / "version.json", R"({"items": [{"id": "green", "file": "g.zip"}]})");
  write(pc / "g.zip", "0123456789AB");
  struct Case {
    const char* range;
    const char* status;
    const char* content_range;
    const char* body;
  };
  const char* const partial = "HTTP/1.1 206 Partial Content";
  const char* const refused = "HTTP/1.1 416 Range Not Satisfiable";
  for (const Case& c : {Case{"bytes=2-5", partial, "bytes 2-5/12", "2345"},
                        Case{"bytes=8-99", partial, "bytes 8-11/12", "89AB"},
                        Case{"bytes=0-99999999999999999999999", partial, "bytes 0-11/12", "0123456789AB"},
                        Case{"bytes=-3", partial, "bytes 9-11/12", "9AB"},
                        Case{"bytes=-20", partial, "bytes 0-11/12", "0123456789AB"},
                        Case{"Bytes = 10- ", partial, "bytes 10-11/12", "AB"},
                        Case{"bytes=11-11", partial, "bytes 11-11/12", "B"},
                        Case{"bytes=12-", refused, "bytes */12", ""},
                        Case{"bytes=99999999999999999999999-", refused, "bytes */12", ""},
                        Case{"bytes=-0", refused, "bytes */12", ""},
                        Case{"bytes=0-1,4-5", refused, nullptr, ""},
                        Case{"bytes=5-2", "HTTP/1.1 200 OK", nullptr, "0123456789AB"},
                        Case{"items=0-1", "HTTP/1.1 200 OK", nullptr, "0123456789AB"},
                        Case{"bytes=x-1", "HTTP/1.1 200 OK", nullptr, "0123456789AB"}}) {
    velso::test::RawConn conn(app.bound_port());
    ASSERT_TRUE(conn.send(std::string("GET /api/pc/download/green HTTP/1.1\r\nHost: t\r\nConnection: close\r\nRange: ") +
                          c.range + "\r\n\r\n"));
    const std::string reply = conn.read_all();
    EXPECT_EQ(velso::test::status_line(reply), c.status) << c.range;
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    if (c.content_range) {
      EXPECT_NE(head.find(std::string("\r\nContent-Range: ") + c.content_range + "\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Content-Range"), std::string::npos) << head;
    }
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(std::strlen(c.body)) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(velso::test::reply_body(reply), c.body) << c.range;
  }
  const std::string manifest = get("/api/pc/version").raw;
  for (const char* range : {"bytes=0-9", "bytes=5-", "bytes=-1", "bytes=999-", "bytes=0-1,3-4", "bytes=x"}) {
    velso::test::RawConn conn(app.bound_port());
    ASSERT_TRUE(conn.send(std::string("GET /api/pc/version HTTP/1.1\r\nHost: t\r\nConnection: close\r\nRange: ") + range +
                          "\r\n\r\n"));
    const std::string reply = conn.read_all();
    EXPECT_EQ(velso::test::status_line(reply), "HTTP/1.1 200 OK") << range;
    EXPECT_EQ(velso::test::reply_body(reply), manifest) << range;
  }
}

// A package changed while it is sent ends the connection before the length
// it announced, the bytes sent all of the version opened: cut short,
// rewritten in place at the same size. One replaced under its name
// meanwhile is still sent whole as it was.
TEST_F(Releases, PackageChangedWhileSent) {
  const size_t size = 64u << 20;
  const std::string data = package_bytes(size);
  write(pc / "version.json", R"({"items": [{"id": "green", "file": "g.zip"}]})");
  const std::string request = "GET /api/pc/download/green HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  enum class Change { cut, rewritten, replaced };
  for (Change change : {Change::cut, Change::rewritten, Change::replaced}) {
    write(pc / "g.zip", data);
    velso::test::RawConn c(app.bound_port());
    ASSERT_TRUE(c.send(request));
    std::string got = c.read_some(std::chrono::milliseconds(5000));  // the head and the first bytes
    ASSERT_EQ(velso::test::status_line(got), "HTTP/1.1 200 OK");
    if (change == Change::cut) {
      fs::resize_file(pc / "g.zip", 1000);
    } else if (change == Change::rewritten) {
      std::fstream f(pc / "g.zip", std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(size - 4096));
      f << std::string(4096, 'n');
    } else {
      write(pc / "g.zip.new", "new package");
      fs::rename(pc / "g.zip.new", pc / "g.zip");
    }
    got += c.read_all(std::chrono::milliseconds(5000));
    const std::string body = velso::test::reply_body(got);
    if (change == Change::replaced) {
      ASSERT_EQ(body.size(), size);
      EXPECT_TRUE(body == data);
    } else {
      EXPECT_LT(body.size(), size) << static_cast<int>(change);
      EXPECT_TRUE(data.compare(0, body.size(), body) == 0) << static_cast<int>(change);
    }
  }
}

// Readers that never read hold no worker: while they wait for their
// packages, other requests are answered at once. A peer that takes none of
// its reply for the write time-out is disconnected.
TEST(ReleaseReaders, SilentReadersHoldNoWorker) {
  const fs::path dir = fs::temp_directory_path() / ("velso-readers-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  write(dir / "version.json", R"({"items": [{"id": "green", "file": "g.zip"}]})");
  write(dir / "g.zip", package_bytes(16u << 20));
  setenv("VELSO_PC_DIR", dir.c_str(), 1);
  velso::http::App app;
  velso::api::routes::declare_release_routes(app);
  velso::http::ServerOptions opt;
  opt.threads = 32;  // the fewest workers the server runs with
  opt.write_timeout_s = 2;
  ASSERT_TRUE(app.bind("127.0.0.1", 0, opt));
  std::thread serving([&] { app.serve(); });
  {
    std::vector<std::unique_ptr<velso::test::RawConn>> silent;
    for (int i = 0; i < 48; ++i) {
      silent.push_back(std::make_unique<velso::test::RawConn>(app.bound_port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
      ASSERT_TRUE(silent.back()->send("GET /api/pc/download/green HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    // (Before: every worker waited for its reader until the write time-out.)
    velso::test::RawConn other(app.bound_port(), "127.0.0.4");
    ASSERT_TRUE(other.send("GET /api/pc/version HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(other.readable(std::chrono::milliseconds(1500)));
    EXPECT_EQ(velso::test::status_line(other.read_all()), "HTTP/1.1 200 OK");
    // Each silent reader is disconnected once it has taken nothing for the write time-out.
    for (auto& c : silent) EXPECT_TRUE(c->ended_by_server(std::chrono::milliseconds(30000)));
  }
  app.stop();
  serving.join();
  unsetenv("VELSO_PC_DIR");
  fs::remove_all(dir);
}

// A client that takes longer than the keep-alive time to read a large reply
// keeps its connection: the idle time starts once it has the whole reply.
TEST_F(Releases, SlowReaderKeepsItsConnection) {
  const size_t size = 24u << 20;
  const std::string data = package_bytes(size);
  write(pc / "version.json", R"({"items": [{"id": "green", "file": "g.zip"}]})");
  write(pc / "g.zip", data);
  velso::test::RawConn c(app.bound_port());
  ASSERT_TRUE(c.send("GET /api/pc/download/green HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string got = c.read_some(std::chrono::milliseconds(5000));
  ASSERT_EQ(velso::test::status_line(got), "HTTP/1.1 200 OK");
  const size_t head = got.find("\r\n\r\n") + 4;
  // The server hands the rest to the system meanwhile; this client is busy
  // for longer than the keep-alive time before it reads on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * velso::http::ServerOptions{}.keep_alive_timeout_s + 1500));
  while (got.size() < head + size) {
    std::string more = c.read_some(std::chrono::milliseconds(5000));
    ASSERT_FALSE(more.empty()) << got.size() - head;
    got += more;
  }
  EXPECT_TRUE(got.compare(head, size, data) == 0);
  ASSERT_TRUE(c.send("GET /api/pc/version HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string next = c.read_all();
  EXPECT_EQ(velso::test::status_line(next), "HTTP/1.1 200 OK");
}

TEST_F(Releases, NothingOutsideTheFolderIsServed) {
  write(root / "secret.bin", "secret");
  write(root / "outside.zip", "outside");
  fs::create_symlink(root / "outside.zip", pc / "link.zip");
  fs::create_directories(pc / "sub.zip");
  write(pc / "version.json", json({{"items", json::array({
                                               {{"id", "a"}, {"file", "../secret.bin"}},
                                               {{"id", "b"}, {"file", (root / "secret.bin").string()}},
                                               {{"id", "c"}, {"file", "link.zip"}},
                                               {{"id", "d"}, {"file", "sub.zip"}},
                                               {{"id", "e"}, {"file", "..\\secret.bin"}},
                                           })}})
                                     .dump());
  auto manifest = get("/api/pc/version");
  for (const json& item : manifest.body["items"]) {
    EXPECT_EQ(item["has_file"], false) << item;
    EXPECT_EQ(item["size"], 0) << item;
  }
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    auto r = get(std::string("/api/pc/download/") + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_NE(r.raw, "secret") << id;
    EXPECT_NE(r.raw, "outside") << id;
  }
  EXPECT_EQ(get("/api/pc/download/a").body["detail"], "还没有可下载的 PC 安装包：../secret.bin");
  // Ids that are themselves paths, plain or encoded.
  for (const char* path : {"/api/pc/download/..%2Fsecret", "/api/pc/download/%2E%2E", "/api/pc/download/..",
                           "/api/pc/download/..%5Csecret"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_NE(r.raw, "secret") << path;
  }

  // The phone package: a path, a link and a folder count as missing.
  for (const std::string apk : {"../secret.bin", "link.zip", "sub.zip"}) {
    fs::remove_all(mobile);
    fs::create_directories(mobile / "sub.zip");
    fs::create_symlink(root / "outside.zip", mobile / "link.zip");
    write(mobile / "version.json", json({{"apk", apk}}).dump());
    auto v = get("/api/app/version");
    EXPECT_EQ(v.body["has_apk"], false) << apk;
    EXPECT_EQ(v.body["apk_size"], 0) << apk;
    auto a = get("/api/app/apk");
    EXPECT_EQ(a.status, 404) << apk;
    EXPECT_EQ(a.body["detail"], "还没有可安装的手机安装包");
  }
}

// A package's name swapped back and forth between its file and a link to a
// file outside the folder while it is downloaded, without login: the
// outside bytes are never served, for the PC's packages and the phone's
// alike.
TEST_F(Releases, PackageSwappedForALinkServesNothingOutside) {
  const std::string inside = package_bytes(64 * 1024);
  write(root / "outside.bin", "the office PC's own file, outside the release folders");
  write(pc / "version.json", R"({"items": [{"id": "green", "file": "g.zip"}]})");
  write(mobile / "version.json", R"({"apk": "p.apk"})");
  for (const auto& [stored, path] : {std::pair{pc / "g.zip", "/api/pc/download/green"},
                                     std::pair{mobile / "p.apk", "/api/app/apk"}}) {
    write(stored, inside);
    const velso::test::LinkRace race =
        velso::test::race_a_link(stored, inside, root / "outside.bin", 300, [&, path = path] { return get(path); });
    EXPECT_EQ(race.outside, 0) << path;
    EXPECT_EQ(race.other, 0) << path;
    EXPECT_GT(race.served, 0) << path;
    EXPECT_GT(race.refused, 0) << path;
  }
}

TEST_F(Releases, PhoneRelease) {
  // No folder at all.
  fs::remove_all(mobile);
  auto none = get("/api/app/version");
  EXPECT_EQ(none.body, json({{"ok", true}, {"version_code", 0}, {"version_name", ""}, {"notes", ""}, {"force", false},
                             {"apk_url", "/api/app/apk"}, {"has_apk", false}, {"apk_size", 0}}));
  EXPECT_EQ(get("/api/app/apk").status, 404);

  write(mobile / "version.json", R"({"version_code": 12, "version_name": "2.0", "notes": "新", "force": true, "apk": " "})");
  write(mobile / "velso-mobile.apk", "apk!");
  auto v = get("/api/app/version");
  EXPECT_EQ(v.body["version_code"], 12);
  EXPECT_EQ(v.body["force"], true);
  EXPECT_EQ(v.body["has_apk"], true);
  EXPECT_EQ(v.body["apk_size"], 4);
  auto a = get("/api/app/apk");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, "apk!");
  EXPECT_EQ(a.content_type, "application/vnd.android.package-archive");
  EXPECT_NE(a.header("Content-Disposition").find("velso-mobile.apk"), std::string::npos);
}

TEST_F(Releases, FolderSearchFallsBackAboveTheExecutable) {
  // No PC folder anywhere: the 404 of the download.
  fs::remove_all(pc);
  auto r = get("/api/pc/download/green");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["detail"], "还没有 PC 升级目录");
  EXPECT_EQ(get("/api/pc/version").body["versionName"], "");

  // VELSO_PC_DIR names a folder without version.json: a releases folder
  // above the executable's folder is found next, read anew.
  fs::create_directories(pc);
  const fs::path above = fs::path(velso::platform::own_executable_path()).parent_path().parent_path() / "releases" / "pc";
  ASSERT_FALSE(fs::exists(above / "version.json"));
  write(above / "version.json", R"({"versionName": "9.9.9"})");
  EXPECT_EQ(get("/api/pc/version").body["versionName"], "9.9.9");
  write(pc / "version.json", R"({"versionName": "1.0.0"})");
  EXPECT_EQ(get("/api/pc/version").body["versionName"], "1.0.0");  // the named folder first once it has one
  fs::remove_all(above.parent_path());
}

}  // namespace
