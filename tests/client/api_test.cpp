// The HTTP access object against a real server on a free port, and against a
// scriptable loopback stub for the replies a real server never gives.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <QtTest>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/core/api.hpp"
#include "tests/client/qt_env.hpp"
#include "tests/support/test_server.hpp"

namespace vc = velso::client;
using velso::json;

namespace {

// Runs a callable that must fail with ApiError; answers (status, message).
template <class F>
std::pair<int, QString> failure_of(F&& f) {
  // Only ApiError is caught, so another exception type still fails the test. A callable that
  // returns normally gives -1, which can't be mistaken for an HTTP status or for the 0 of a
  // failure without a usable answer.
  try {
    f();
  } catch (const vc::ApiError& e) {
    return {e.status(), QString::fromUtf8(e.what())};
  }
  return {-1, "no error"};
}

// A loopback port nobody listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sin_port asks the kernel for a free port, and getsockname then reads which one it
  // chose. The socket is closed without listen ever being called, so a connection to that port is
  // refused.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Transport failures are compared through this mapping because their ApiError text is not yet the
// Chinese sentence. Messages of HTTP error replies are compared directly.
QString zh(const QString& s) { return QString::fromStdString(vc::Api::_zh_err(s.toStdString())); }

// A loopback server whose routes the test scripts.
class Stub {
 public:
  Stub() {
    // Binding comes before the thread starts, so the port is already stored when url() is asked
    // for it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence the thread of its own. The constructor waits
    // for is_running, so neither a request nor the destructor can come before the accept loop has
    // started.
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come before join(), since it is what makes the thread's function return.
  // Destroying the thread object unjoined would end the whole process.
  ~Stub() {
    srv_.stop();
    th_.join();
  }
  // The server is already running when it is handed out, so the tests register their routes before
  // they send the first request.
  httplib::Server& server() { return srv_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

}  // namespace

// Slots that need genuine replies share the one server started in initTestCase. Those that need
// odd replies make a local Stub, whose routes vanish with it at the end of the slot.
class ApiTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void headers();
  void login_and_token();
  void server_errors();
  void transport_failures();
  void stub_replies();
  void wrapped_get();
  void form_upload();

 private:
  std::unique_ptr<velso::test::TestServer> srv_;
  std::string url_;
};

void ApiTest::initTestCase() {
  // The password given here is the one login_and_token signs in with.
  srv_ = std::make_unique<velso::test::TestServer>(velso::test::Backend::sqlite, "admin-pass-1");
  url_ = "http://127.0.0.1:" + std::to_string(srv_->port());
}

void ApiTest::cleanupTestCase() { srv_.reset(); }

void ApiTest::headers() {
  vc::Api a;
  QCOMPARE(a.base(), std::string("http://127.0.0.1:18765"));
  QCOMPARE(a.headers(), (vc::HeaderList{{"Content-Type", "application/json"}}));
  // Passing false leaves out Content-Type, so with no token and no unlock value set nothing
  // remains.
  QVERIFY(a.headers(false).empty());
  a.set_token("t1");
  a.set_portal_unlock("u1");
  QCOMPARE(a.headers(false), (vc::HeaderList{{"Authorization", "Bearer t1"}, {"X-Portal-Unlock", "u1"}}));
}

void ApiTest::login_and_token() {
  vc::Api a(url_);
  QCOMPARE(a.get("/api/health").value("ok", false), true);
  json reply = a.post("/api/login", json{{"username", "admin"}, {"password", "admin-pass-1"}});
  QVERIFY(!reply.value("token", "").empty());
  QCOMPARE(reply["user"].value("username", ""), std::string("admin"));
  // A successful login does not store its token in the object: the next read is still refused with
  // 401 until set_token is called.
  auto [st, msg] = failure_of([&] { a.get("/api/me"); });
  QCOMPARE(st, 401);
  // Just the presence of Chinese is checked, so the server may reword this message without
  // breaking the test.
  QVERIFY2(velso::text::has_cjk(msg.toStdString()), qPrintable(msg));
  a.set_token(reply["token"].get<std::string>());
  QCOMPARE(a.get("/api/me")["user"].value("username", ""), std::string("admin"));
}

void ApiTest::server_errors() {
  vc::Api a(url_);
  // A wrong password answers 400, while 401 is what a request without a token gets.
  auto [st, msg] = failure_of([&] { a.post("/api/login", json{{"username", "admin"}, {"password", "nope"}}); });
  QCOMPARE(st, 400);
  QCOMPARE(msg, QString("账号或密码错误"));
  std::tie(st, msg) = failure_of([&] { a.get("/api/no-such-route"); });
  QCOMPARE(st, 404);
  QCOMPARE(msg, QString("接口不存在或服务端未部署该功能，请联系管理员更新服务器"));
  // The route exists but takes another method, which gives 405 and not the 404 of an unknown path.
  std::tie(st, msg) = failure_of([&] { a.delete_("/api/login"); });
  QCOMPARE(st, 405);
  QCOMPARE(msg, QString("请求方式不正确"));
  // With no body argument the client sends "{}", so both required fields are reported missing,
  // joined by "；" in one message.
  std::tie(st, msg) = failure_of([&] { a.post("/api/login"); });
  QCOMPARE(st, 422);
  QCOMPARE(msg, QString("账号：为必填项；密码：为必填项"));
}

void ApiTest::transport_failures() {
  vc::Api refused("http://127.0.0.1:" + std::to_string(closed_port()));
  auto [st, msg] = failure_of([&] { refused.get("/api/health"); });
  // Status 0 means that no HTTP status can be reported, here because no connection was made.
  QCOMPARE(st, 0);
  QCOMPARE(zh(msg), QString("无法连接服务器，请检查网络与服务地址"));

  // The .invalid top-level domain is reserved and never resolves, so this fails in name lookup on
  // a normal network.
  vc::Api unknown("http://no-such-host.invalid:18765");
  std::tie(st, msg) = failure_of([&] { unknown.get("/api/health"); });
  QCOMPARE(zh(msg), QString("无法解析服务器地址"));

  vc::Api bad_scheme("ftp://127.0.0.1:21");
  std::tie(st, msg) = failure_of([&] { bad_scheme.get("/api/health"); });
  QCOMPARE(st, 0);
  // An unsupported scheme matches no known phrase, so its text is kept behind the general prefix.
  QVERIFY(zh(msg).startsWith("操作失败："));
}

void ApiTest::stub_replies() {
  Stub stub;
  auto& s = stub.server();
  // The message must come from the status and not from the page: the phrase table would turn "502
  // Bad Gateway" into a different sentence.
  s.Get("/api/gateway", [](const httplib::Request&, httplib::Response& r) {
    r.status = 502;
    r.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
  });
  // One reply serves two checks: get() fails with status 0 because the body is not JSON, although
  // the server answered 200, while get_bytes() hands the same body back untouched.
  s.Get("/api/not-json", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
  s.Put("/api/empty", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  s.Delete("/api/empty", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  // The handler sleeps 2.5 s against a client limit of 1, and the elapsed time must stay under 2.4
  // s. A client that waited for the reply would therefore fail the test.
  s.Post("/api/slow", [](const httplib::Request&, httplib::Response& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    r.set_content("{}", "application/json");
  });
  // A hostile server: replies nested far past any real reply, as success and as an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  s.Get("/api/deep", [&](const httplib::Request&, httplib::Response& r) { r.set_content(deep, "application/json"); });
  // The unreadable detail must not hide the status: the caller still gets 400, where the same
  // nesting in a successful reply gives 0.
  s.Get("/api/deep-error", [&](const httplib::Request&, httplib::Response& r) {
    r.status = 400;
    r.set_content("{\"detail\":" + deep + "}", "application/json");
  });
  // Sends back what arrived, so the test can see the body and content type the client chose by
  // itself.
  s.Post("/api/echo", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content(json{{"body", q.body}, {"type", q.get_header_value("Content-Type")}}.dump(), "application/json");
  });

  vc::Api a(stub.url());
  auto [st, msg] = failure_of([&] { a.get("/api/gateway"); });
  QCOMPARE(st, 502);
  QCOMPARE(msg, QString("服务器内部错误，请稍后重试或联系管理员"));
  std::tie(st, msg) = failure_of([&] { a.get("/api/not-json"); });
  QCOMPARE(st, 0);
  QCOMPARE(a.get_bytes("/api/not-json"), std::string("hello"));
  std::tie(st, msg) = failure_of([&] { a.get("/api/deep"); });
  QCOMPARE(st, 0);
  QVERIFY(msg.contains("nested deeper than 64 levels"));
  std::tie(st, msg) = failure_of([&] { a.get("/api/deep-error"); });
  QCOMPARE(st, 400);
  // An empty body on success, with 200 or 204, counts as an empty object and not as a parse
  // failure.
  QCOMPARE(a.put("/api/empty"), json::object());
  QCOMPARE(a.delete_("/api/empty"), json::object());
  json echoed = a.post("/api/echo");
  QCOMPARE(echoed["body"].get<std::string>(), std::string("{}"));
  QCOMPARE(echoed["type"].get<std::string>(), std::string("application/json"));

  auto started = std::chrono::steady_clock::now();
  std::tie(st, msg) = failure_of([&] { a.post("/api/slow", json::object(), 1); });
  QCOMPARE(st, 0);
  QCOMPARE(zh(msg), QString("连接超时，请检查网络后重试"));
  QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2400));
}

void ApiTest::wrapped_get() {
  vc::Api a(url_);
  std::vector<std::string> seen;
  // The maker receives the current GET and returns its replacement. inner is captured by value
  // because the maker's parameter is gone by the time the returned function runs.
  a.wrap_get([&](vc::Api::GetOp inner) {
    return [&seen, inner](const std::string& path, const vc::Params& params) {
      seen.push_back(path);
      // A wrapper may answer without calling inner, so this path succeeds although the test never
      // sends it to the server.
      if (path == "/api/offline") return json{{"items", json::array()}};
      return inner(path, params);
    };
  });
  QCOMPARE(a.get("/api/health", {{"t", "1"}}).value("ok", false), true);
  QCOMPARE(a.get("/api/offline")["items"].size(), size_t(0));
  // The query {"t", "1"} travels separately in params, so the recorded path carries no "?t=1".
  QCOMPARE(seen, (std::vector<std::string>{"/api/health", "/api/offline"}));
}

// The form the client encodes, as the server library parses it: fields,
// the file's bytes unchanged (line breaks, a boundary-like line, zeros)
// and a file name whose quote cannot end its header.
void ApiTest::form_upload() {
  Stub stub;
  stub.server().Post("/up", [](const httplib::Request& req, httplib::Response& res) {
    json parts = json::object();
    // Plain fields are listed here beside the file, which is why "remark" can be looked up in the
    // reply. The explicit length of 10 keeps the zero byte and the "y" after it, where a plain
    // literal would end.
    for (const auto& [name, f] : req.files)
      parts[name] = {{"filename", f.filename}, {"type", f.content_type}, {"size", f.content.size()},
                     {"same", f.content == std::string("x\r\n--b\r\n\0y", 10)}};
    res.set_content(parts.dump(), "application/json");
  });
  QTemporaryDir dir;
  const std::string path = dir.filePath("a\"b.bin").toStdString();
  {
    // The inner block closes the stream, so all ten bytes are on disk before the upload reads the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << std::string("x\r\n--b\r\n\0y", 10);
  }
  vc::Api a(stub.url());
  json one = a.post_file("/up", path, 30, "application/pdf");
  // The quote arrives as %22, and without a field name argument the file is sent under "file".
  QCOMPARE(one["file"].value("filename", ""), std::string("a%22b.bin"));
  QCOMPARE(one["file"].value("type", ""), std::string("application/pdf"));
  QCOMPARE(one["file"].value("same", false), true);
  json two = a.post_multipart("/up", {{"remark", "备注 1"}}, path, "upload");
  QCOMPARE(two["upload"].value("size", 0), 10);
  QCOMPARE(two["upload"].value("same", false), true);
  QVERIFY(two.contains("remark"));
}

VELSO_QTEST_MAIN(ApiTest)
#include "api_test.moc"
