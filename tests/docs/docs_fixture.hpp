// Fixture of the documents suites: a server on both databases with its own
// upload folder, a fixed clock and helpers for issuing and uploading.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "tests/support/test_server.hpp"

namespace velso::test {

// Gives the suites built on it a server, a folder for uploads, a frozen clock and an administrator
// token, and the helpers they share. SetUp prepares these in that order, because the folder lies
// beside the server's database and the token depends on the clock. The helpers then act through
// http() with that token, or through srv->connect() when rows must go straight into the database.
// Single certificates go through issue() and seal uploads through post_file(), so a test states
// only what differs from the usual case. The dates and document numbers expected by the suites
// rest on the fixed day 2026-03-15.
class DocsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it must be asked for
    // here before srv is used.
    if (IsSkipped()) return;
    upload_dir = srv->database().dir + "/uploads";
    // The last argument makes setenv overwrite, so a folder left by an earlier test does not stay
    // in force.
    setenv("VELSO_UPLOAD_DIR", upload_dir.c_str(), 1);
    // Must come before the token is drawn: tokens expire by this clock, so one drawn at the real
    // time might not be valid on the fixed day.
    clock::set_fixed_local("2026-03-15 09:00:00");
    token = srv->admin_token();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, so this has to work when no time was fixed.
    clock::clear_fixed();
    ServerTest::TearDown();
  }

  Reply issue(const json& body) { return http().post("/api/portal/docs/issue", body, token); }
  // Issues a reside certificate for name and answers its id.
  long long issue_reside(const std::string& name, const json& extra = json::object()) {
    json body = {{"template_key", "reside"},
                 {"fields", {{"name", name}, {"id_card", "430102199001011234"}, {"address", "一组"}, {"purpose", "上学"}}}};
    // update() replaces whole top-level keys: an extra with its own "fields" drops all four
    // defaults, while "status" or "id" is simply added.
    body.update(extra);
    auto r = issue(body);
    EXPECT_EQ(r.status, 200) << r.raw;
    // A refusal is reported but does not stop the test; the id is then 0 if the reply object has
    // none.
    return r.body.value("id", 0LL);
  }
  json doc(long long id, const std::string& t = "") {
    auto r = http().get("/api/portal/docs/" + std::to_string(id), t.empty() ? token : t);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  std::string doc_no(long long id) { return doc(id)["doc_no"]; }
  std::string viewer_token() {
    srv->add_user("viewer", "viewer-pass-1", "viewer");
    return srv->login("viewer", "viewer-pass-1");
  }
  long long add_resident(const std::string& name, const std::string& id_card, const std::string& phone) {
    auto c = srv->connect();
    long long hid = c->exec("INSERT INTO households (household_no, head_name, actual_address) VALUES (%s,%s,%s)",
                            {"H001", name, "一组12号"})
                        .lastrowid;
    long long rid = c->exec(
                         "INSERT INTO residents (household_id, name, id_card, phone, gender, relation) "
                         "VALUES (%s,%s,%s,%s,%s,%s)",
                         {hid, name, id_card, phone, "男", "户主"})
                        .lastrowid;
    // Until this commit the server's own connections do not see the two rows.
    c->commit();
    return rid;
  }
  // A multipart POST of one file as "file" and the given form fields.
  Reply post_file(const std::string& path, const std::string& filename, const std::string& bytes,
                  const std::vector<std::pair<std::string, std::string>>& form = {}, const std::string& t = "") {
    // Nothing is escaped or searched for this text, so the bytes and form values must not contain
    // the boundary.
    const std::string b = "----velsoDocsBoundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    for (const auto& [name, value] : form)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--" + b + "--\r\n";
    return http().send("POST", path, body,
                       {{"Authorization", "Bearer " + (t.empty() ? token : t)},
                        {"Content-Type", "multipart/form-data; boundary=" + b}});
  }
  // A file of size bytes through a client with generous time-outs (large
  // bodies are slow in sanitised builds).
  httplib::Result post_large_file(const std::string& path, const std::string& filename, size_t size) {
    httplib::Client cli("127.0.0.1", srv->port());
    cli.set_write_timeout(120);
    cli.set_read_timeout(120);
    const std::string b = "----velsoDocsBoundary";
    // The size counts only the file's bytes; part headers and boundaries come on top, so a limit
    // test measures the file and not the request.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\n\r\n" + std::string(size, 'x') + "\r\n--" + b + "--\r\n";
    return cli.Post(path, {{"Authorization", "Bearer " + token}}, body, ("multipart/form-data; boundary=" + b).c_str());
  }
  Reply upload_seal(const std::string& filename, const std::string& bytes, const char* enabled = nullptr,
                    const std::string& t = "") {
    std::vector<std::pair<std::string, std::string>> form;
    // A null pointer leaves the field out altogether, which is not the same as sending it empty.
    if (enabled) form.emplace_back("enabled", enabled);
    return post_file("/api/portal/docs/seal", filename, bytes, form, t);
  }

  std::string token;
  std::string upload_dir;
};

}  // namespace velso::test
