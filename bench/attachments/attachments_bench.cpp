// Upload (POST /api/attachments) and download of a 5 MiB file, beside the
// same write (flushed to disk, renamed into place) and read done directly
// in the upload folder; and the building tree (GET /api/buildings/tree) of
// 5,000 houses in 20 buildings of 5 units with 5,500 households; on SQLite
// and (when VELSO_TEST_MYSQL_* points at a server) on MariaDB. One
// keep-alive connection, so the figures are single-request latencies.
//   bench_attachments [--files N] [--seconds S]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/files.hpp"
#include "bench/server/load.hpp"
#include "tests/support/test_server.hpp"

using namespace velso;
namespace fs = std::filesystem;

namespace {

// 5 << 20 is 5,242,880 bytes; the download check compares against the same constant.
constexpr size_t kFileBytes = 5u << 20;

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Prints one result row. Requests are timed before their reply is checked, so n and the
// percentiles include failed ones.
void line(const char* label, const std::vector<double>& ms, long long failures = 0) {
  std::printf("%-44s p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms  (n=%zu, %lld failed)\n", label,
              bench::percentile(ms, 0.5), bench::percentile(ms, 0.9), bench::percentile(ms, 1.0), ms.size(), failures);
}

// Ids are assigned explicitly from 1, so call this once per database. Households refer to houses
// by these ids, which is why houses are inserted first.
void fill_houses(db::Connection& c) {
  std::vector<db::Args> houses, households;
  long long id = 0, hid = 0;
  for (int b = 1; b <= 20; ++b)
    for (int u = 1; u <= 5; ++u)
      for (int r = 1; r <= 50; ++r) {
        ++id;
        // House 51 is building 1, unit 2, r = 1, giving room 201. With r at most 50, units of one
        // building never share a room number.
        houses.push_back({id, std::to_string(b) + "栋", std::to_string(u) + "单元", std::to_string(u * 100 + r),
                          "示例村" + std::to_string(b) + "栋" + std::to_string(u * 100 + r)});
        // Houses 10, 20, 30 get two households, houses 1, 21, 41 get none and the others one, so
        // the tree has empty and shared houses as well.
        for (int k = 0; k < (id % 10 == 0 ? 2 : id % 20 == 1 ? 0 : 1); ++k)
          households.push_back({++hid, id, "43052" + std::to_string(1000000 + hid), "户主" + std::to_string(hid)});
      }
  c.run_many("INSERT INTO houses (id, building, unit, room_no, address) VALUES (%s,%s,%s,%s,%s)", houses);
  c.run_many("INSERT INTO households (id, house_id, household_no, head_name) VALUES (%s,%s,%s,%s)", households);
  // Until the commit, other connections do not see the rows.
  c.commit();
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 keeps a value already set in the environment.
  setenv("VELSO_BCRYPT_COST", "4", 0);
  int files = 30;
  double seconds = 2.0;
  // Arguments are read in name and value pairs: a last name without a value is ignored, and an
  // unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  const std::string bytes(kFileBytes, 'v');
  for (auto [b, backend] : bench::backends()) {
    test::TestServer srv(b);
    // The uploads go below this backend's own database folder, and the direct disk writes use the
    // same folder, so both are measured on the same file system.
    const std::string folder = srv.database().dir + "/uploads";
    setenv("VELSO_UPLOAD_DIR", folder.c_str(), 1);
    fs::create_directories(folder);
    std::string token = srv.admin_token();
    std::printf("\n== %s\n", backend);

    std::vector<double> disk_write, disk_read;
    for (int i = 0; i < files; ++i) {
      fs::path p = fs::path(folder) / ("disk_" + std::to_string(i) + ".bin");
      auto t0 = std::chrono::steady_clock::now();
      files::write_atomic(p, bytes);
      disk_write.push_back(since_ms(t0));
      // The clock restarts so that the read is timed apart from the write. The file was written a
      // moment ago, so the page cache can serve it.
      t0 = std::chrono::steady_clock::now();
      if (!files::read_file(p)) std::fprintf(stderr, "cannot read %s\n", p.c_str());
      disk_read.push_back(since_ms(t0));
      // Removed outside both timed spans, so the disk files do not pile up beside the uploads.
      fs::remove(p);
    }

    httplib::Client cli("127.0.0.1", srv.port());
    // The connection is set up once, so its cost falls on the first request and not on each
    // sample.
    cli.set_keep_alive(true);
    // Turns off Nagle's algorithm, which could otherwise hold back small segments and add waiting
    // time to the latencies.
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(60);
    cli.set_write_timeout(60);
    httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    std::vector<double> up, down;
    std::vector<long long> ids;
    long long up_failed = 0, down_failed = 0;
    for (int i = 0; i < files; ++i) {
      httplib::MultipartFormDataItems items = {{"entity_type", "household", "", ""},
                                               {"entity_id", "1", "", ""},
                                               {"file", bytes, "scan" + std::to_string(i) + ".pdf", "application/pdf"}};
      // The items are built before the clock starts, but Post still encodes them into a multipart
      // body inside the timed span.
      auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Post("/api/attachments", auth, items);
      up.push_back(since_ms(t0));
      // A null result means no HTTP reply arrived, so it is tested before the status is read. A
      // failed upload yields no id and is not downloaded later.
      if (!r || r->status != 200) {
        ++up_failed;
        continue;
      }
      ids.push_back(json::parse(r->body)["id"].get<long long>());
    }
    // The same request with the form encoded once beforehand: the server's
    // share of the upload, without the benchmark client's own assembly.
    const std::string boundary = "velsobench0123456789";
    std::string form;
    auto field = [&](const char* name, const std::string& value) {
      // A part is the boundary line, its header, a blank line and the value; the closing CRLF
      // belongs to the next delimiter, not to the value.
      form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    field("entity_type", "household");
    field("entity_id", "1");
    form += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n";
    form += bytes;
    // The two trailing dashes end the form. The leading CRLF is part of the delimiter, so the
    // stored file keeps exactly kFileBytes.
    form += "\r\n--" + boundary + "--\r\n";
    std::vector<double> up_raw;
    for (int i = 0; i < files; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // The header must name the same boundary as the form, or the server cannot split the parts.
      auto r = cli.Post("/api/attachments", auth, form, ("multipart/form-data; boundary=" + boundary).c_str());
      up_raw.push_back(since_ms(t0));
      if (!r || r->status != 200) {
        ++up_failed;
        continue;
      }
      ids.push_back(json::parse(r->body)["id"].get<long long>());
    }
    // Covers the ids of both upload loops: with 30 files and no failures, 60 downloads.
    for (long long id : ids) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Get("/api/attachments/" + std::to_string(id) + "/download", auth);
      down.push_back(since_ms(t0));
      // The length check also counts a cut-off body under status 200 as failed; the content itself
      // is not compared.
      if (!r || r->status != 200 || r->body.size() != kFileBytes) ++down_failed;
    }
    line("disk: write 5 MiB (flushed, renamed)", disk_write);
    line("upload 5 MiB (client encodes the form)", up, up_failed);
    line("upload 5 MiB (form encoded beforehand)", up_raw);
    line("disk: read 5 MiB", disk_read);
    line("download 5 MiB", down, down_failed);

    {
      // The block closes this connection before the tree is measured.
      auto c = srv.connect();
      fill_houses(*c);
    }
    std::printf("building tree: %s\n", bench::probe(srv.port(), "/api/buildings/tree", token).c_str());
    bench::print_result("building tree (5,000 houses)", bench::run_load(srv.port(), "/api/buildings/tree", token, 1, seconds));
    // The next backend's server is constructed before the variable is set again, so it must not
    // start with this backend's folder.
    unsetenv("VELSO_UPLOAD_DIR");
  }
  // Failed requests show in the printed figures and do not change the exit code.
  return 0;
}
