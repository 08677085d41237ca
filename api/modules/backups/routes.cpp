// The backup routes: list, create, automatic backup, download, upload,
// restore and clearing the database.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "api/http/download.hpp"
#include "api/modules/admin/admin.hpp"
#include "api/modules/backups/internal.hpp"
#include "platform/env.hpp"
#include "storage/prefs.hpp"
#include "storage/sealed.hpp"
#include "storage/upload_files.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

namespace {

namespace F = http::F;
namespace fs = std::filesystem;

// Passwords are taken as sent (the sealing trims them), never logged or echoed.
const http::Model kBackupCreateIn("BackupCreateIn", {
                                                        F::str("password").required().not_null().min_length(6).max_length(256),
                                                        F::object("conn_prefs"),
                                                    });
// The password is required here whatever backup_first says: it opens the archive, and it also
// seals the safety backup. A missing confirm_text becomes "" and is then refused by the handler's
// own comparison, with a 400.
const http::Model kRestoreBackupIn("RestoreBackupIn", {
                                                          F::str("confirm_text").dflt("").max_length(100),
                                                          F::boolean("backup_first").dflt(true),
                                                          F::str("password").required().not_null().min_length(6).max_length(256),
                                                      });
// The password may be left out, since clearing without a backup needs none. The handler checks the
// six-character minimum itself when backup_first is set.
const http::Model kClearDatabaseIn("ClearDatabaseIn", {
                                                          F::str("confirm_text").dflt("").max_length(100),
                                                          F::boolean("backup_first").dflt(true),
                                                          F::str("password").dflt("").max_length(256),
                                                      });

// Used both by the spool settings and by the upload handler, so either check gives the same text.
// The 200MB is written out by hand and has to be changed together with kMaxUploadBytes.
constexpr const char* kTooLarge = "备份文件过大（超过 200MB）";

// The file clock may count from another epoch than the system clock, so the time is converted
// before it becomes a time_t. A file whose time cannot be read, for instance one deleted since it
// was listed, gives "".
std::string mtime_text(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return "";
  auto sys = std::chrono::file_clock::to_sys(t);
  return clock::format_local(std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys)),
                             "%Y-%m-%d %H:%M:%S");
}

// The prefix is matched exactly, the extension in any case: "velso_backup_1.ZIP" is listed,
// "Velso_backup_1.zip" is not.
bool listed_name(const std::string& name) {
  std::string low = text::to_lower_ascii(name);
  return text::starts_with(name, "velso_backup_") && (text::ends_with(low, ".vbak") || text::ends_with(low, ".zip"));
}

json list_backups() {
  struct Entry {
    std::string name;
    std::uintmax_t size;
    fs::file_time_type mtime;
    bool encrypted;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  const fs::path folder = files::to_path(backup_dir());
  // With the error_code forms a missing or unreadable folder ends the loop instead of throwing,
  // and the reply then has the entries gathered so far, possibly none.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // symlink_status looks at the entry itself, so a link in the folder is passed over even when
    // it points to a regular file.
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    std::string name = files::to_utf8(it->path().filename());
    if (!listed_name(name)) continue;
    auto size = fs::file_size(it->path(), e2);
    auto mtime = fs::last_write_time(it->path(), e2);
    // The file's content is looked at only when its name does not already settle the matter, which
    // spares opening the files that vbak_name accepts.
    entries.push_back({name, e2 ? 0 : size, mtime,
                       vbak_name(name) || storage::is_encrypted_backup(files::to_utf8(it->path()))});
  }
  // Newest first. Equal times fall back to the name in descending order, so the list does not
  // change between calls: with the same time, "..._upload_2.vbak" comes before "..._upload.vbak",
  // because '_' sorts after '.'.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
  });
  // Cut after sorting, so the 50 newest stay. This shortens the list only: older files remain in
  // the folder and are not deleted here.
  if (entries.size() > 50) entries.resize(50);
  json items = json::array();
  for (const auto& e : entries)
    items.push_back({{"name", e.name},
                     {"size", e.size},
                     {"mtime", mtime_text(folder / files::to_path(e.name))},
                     {"encrypted", e.encrypted}});
  return json{{"items", items}, {"dir", backup_dir()}};
}

// upload_files is a constant false because the summary counts attachment links, not picture files;
// the restore reply likewise reports upload_files_restored as 0.
json create_reply(const WrittenBackup& w) {
  return json{{"ok", true},
              {"name", w.name},
              {"size", w.size},
              {"encrypted", true},
              {"table_count", w.summary.table_count},
              {"attachment_link_count", w.summary.attachment_link_count},
              {"upload_files", false},
              {"has_conn_prefs", w.summary.has_conn_prefs},
              {"mysql_host", w.summary.mysql_host},
              {"remote_url", w.summary.remote_url}};
}

// Shared by the manual and the automatic route. The log row comes after write_backup, so a backup
// that throws leaves no row. The connection shown is the MySQL host, else the remote URL, else
// "-", as in "<name>;links=12;conn=-".
WrittenBackup create_and_log(Ctx& c) {
  WrittenBackup w = write_backup(c.s, c.body["conn_prefs"], c.body.str("password"));
  const DumpSummary& s = w.summary;
  std::string conn = !s.mysql_host.empty() ? s.mysql_host : !s.remote_url.empty() ? s.remote_url : "-";
  c.s.write_log(c.me().id, "backup", "system", std::nullopt,
                w.name + ";links=" + std::to_string(s.attachment_link_count) + ";conn=" + conn);
  return w;
}

// 'YYYY-MM-DD HH:MM:SS' in local time, or nothing.
std::optional<std::time_t> parse_local_stamp(const std::string& text) {
  std::tm tm{};
  int y, mo, d, h, mi, se;
  char tail;
  // The final %c is there to fail: a full stamp converts exactly 6 fields, and one more character
  // after the seconds would make it 7. The length of 19 also refuses unpadded forms such as
  // "2024-5-1 8:30:00".
  if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6)
    return std::nullopt;
  // %2d accepts a sign, so "-1" reads as minus one and the lower bounds are needed. Without these
  // checks mktime would quietly carry hour 25 over into the next day.
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || se > 59 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // A value of -1 lets mktime work out whether daylight saving applied at that local time; leaving
  // the 0 from the initialiser would shift summer stamps by an hour where it does.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// Text that is empty, not wholly a number or not finite ("", "12h", "inf") counts as 24 hours.
// Numbers below one are raised to 1, so "0" and "-5" cannot make every automatic call write a
// backup; "36" stays 36.
double interval_hours(const std::string& setting) {
  std::string t = text::strip(setting);
  double v = 24;
  if (!t.empty()) {
    char* end = nullptr;
    double parsed = std::strtod(t.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(parsed)) v = parsed;
  }
  return std::max(1.0, v);
}

// True when the last backup is recent enough: readable, not in the future
// (a clock set back) and younger than the interval.
bool backup_is_recent(const std::string& last, const std::string& interval) {
  // An unreadable or empty stamp counts as not recent, so the automatic route makes a backup
  // rather than skipping it. With an interval of 24 the limit is 86400 seconds, and exactly 86400
  // elapsed is already due.
  auto at = parse_local_stamp(text::strip(last));
  if (!at) return false;
  double elapsed = std::difftime(clock::now_unix(), *at);
  return elapsed >= 0 && elapsed < interval_hours(interval) * 3600.0;
}

// Puts an uploaded file under a new name of the backup folder.
fs::path store_upload(const Request::Part& part, bool sealed) {
  const fs::path folder = files::to_path(backup_dir());
  fs::create_directories(folder);
  const std::string base = "velso_backup_" + clock::now_compact() + "_upload";
  const std::string ext = sealed ? ".vbak" : ".zip";
  // The first try has no number and later ones do: "..._upload.vbak", then "..._upload_2.vbak".
  // The result depends on n alone, so calling it again after a successful move gives the same
  // path.
  auto name_of = [&](int n) { return folder / (base + (n > 1 ? "_" + std::to_string(n) : "") + ext); };
  // A small upload is still in memory and is written out, while a spooled one is already on disk
  // and is moved. Both ways try at most 1000 names.
  if (part.spooled.empty()) return files::write_new(name_of, 1000, part.content);
  for (int n = 1; n <= 1000; ++n)
    if (files::move_to_new_name(files::to_path(part.spooled), name_of(n))) return name_of(n);
  throw std::runtime_error("every upload name is taken");
}

// Reads no more than the length of the magic, wherever the upload is held. The buffer is cut to
// the bytes really read, so a shorter or unopened file yields a shorter head that cannot equal the
// magic.
std::string head_of(const Request::Part& part) {
  if (part.spooled.empty()) return part.content.substr(0, storage::kBackupMagic.size());
  std::ifstream in(files::to_path(part.spooled), std::ios::binary);
  std::string head(storage::kBackupMagic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

// The files the program stored in the upload folder, to be removed once
// the database is cleared: those the attachments rows name, of the
// generated form, and the seal file the settings name, never links, other
// files or anything in other folders. Nothing when the folder is the root,
// the home folder or holds the data or backup folder.
std::vector<fs::path> stored_upload_files(const Services& s) {
  std::error_code ec;
  // Links in the configured path are resolved first, so that the checks below judge the real
  // folder. If that fails, the path is only tidied as text, and a folder that is itself a link is
  // then refused.
  fs::path folder = fs::weakly_canonical(files::to_path(storage::current_upload_dir()), ec);
  if (ec) folder = files::to_path(storage::current_upload_dir()).lexically_normal();
  if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) return {};
  if (!storage::upload_folder_may_be_swept(folder, {files::to_path(backup_dir())})) return {};
  std::vector<std::string> names;
  std::string seal;
  try {
    s.tx([&](Connection& c) {
      // The unit of work can be run again after a busy database, so the names of an earlier
      // attempt must be dropped first.
      names.clear();
      c.for_each("SELECT stored_name FROM attachments", {},
                 [&](const db::RowView& r) { names.emplace_back(r.text(0)); });
      seal = text::strip(admin::read_setting(c, "docs_seal_file"));
    });
  } catch (const db::Busy&) {
    // Passed on rather than treated as an empty list: the request then stops before
    // clear_database, instead of clearing the rows and leaving their files behind with nothing to
    // name them.
    throw;
  } catch (const db::Error&) {
    return {};  // no rows to go by: nothing is removed
  }
  return storage::named_program_files(folder, names, seal);
}

// Counts the files really deleted. One that is already gone or cannot be removed is passed over
// without an error, because by now the database has been cleared and the request has done its main
// work.
long long remove_files(const std::vector<fs::path>& list) {
  long long removed = 0;
  for (const auto& p : list) {
    std::error_code ec;
    if (fs::remove(p, ec)) ++removed;
  }
  return removed;
}

// The restore's msg: what was restored, the account kept when the backup
// held no usable administrator, and the tables that lost rows.
std::string restore_message(const RestoreResult& r) {
  std::string msg = r.users_restored > 0
                        ? "已从备份恢复（数据表、登录账号、证件/附件链路、连接设置；未恢复图片文件），请使用备份中的账号重新登录"
                        : "已从备份恢复（不含图片文件），请重新登录";
  if (r.users_restored > 0 && r.restored.value("users_fallback", 0) == 1)
    msg += "；备份中没有可用的管理员账号，已保留当前管理员账号";
  // skipped maps a table to its number of lost rows, so {"visit_records": 3} adds "visit_records 3
  // 行" to the message.
  if (!r.skipped.empty()) {
    std::vector<std::string> lost;
    for (auto it = r.skipped.begin(); it != r.skipped.end(); ++it)
      lost.push_back(it.key() + " " + std::to_string(it.value().get<long long>()) + " 行");
    msg += "；以下数据表有行未能恢复：" + text::join(lost, "、");
  }
  return msg;
}

// Checks the name from the URL before a path is built from it. A name that is not acceptable gives
// 400, whereas a good name without a file gives 404 in the callers.
std::string path_name(Ctx& c) {
  const std::string& name = c.path("name");
  if (!acceptable_name(name)) fail(400, "非法文件名");
  return name;
}

}  // namespace

void declare_backup_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/backups", {.guard = Guard::admin}, [](Ctx&) { return ok(list_backups()); });

  declare(app, s, "POST", "/api/backups", {.guard = Guard::admin, .body = &kBackupCreateIn},
          [](Ctx& c) { return ok(create_reply(create_and_log(c))); });

  declare(app, s, "POST", "/api/backups/auto", {.guard = Guard::admin, .body = &kBackupCreateIn}, [](Ctx& c) {
    struct Schedule {
      std::string last, interval;
    };
    // Both settings are read in one unit of work, so the stamp and the interval belong to the same
    // state. The body model is that of the manual route, so a password must be sent even when the
    // backup turns out to be skipped.
    Schedule sch = c.s.tx([](Connection& conn) {
      return Schedule{admin::read_setting(conn, "last_backup_at"), admin::read_setting(conn, "backup_interval_hours")};
    });
    if (backup_is_recent(sch.last, sch.interval))
      return ok({{"ok", true}, {"skipped", true}, {"last_backup_at", sch.last}});
    json reply = create_reply(create_and_log(c));
    reply["skipped"] = false;
    return ok(reply);
  });

  declare(app, s, "GET", "/api/backups/{name}", {.guard = Guard::admin}, [](Ctx& c) {
    const std::string name = path_name(c);
    // Opened once in the backup folder, never through a link.
    auto reply = http::file_download(files::to_path(backup_dir()), name,
                                     vbak_name(name) ? "application/octet-stream" : "application/zip", name);
    if (!reply) fail(404, "备份不存在");
    return std::move(*reply);
  });

  // Names the same method and path as the handler declared next. Spooling into the backup folder
  // means that store_upload moves the file within one folder, and the admin check is given here as
  // well as in the handler's guard.
  app.spool("POST", "/api/backups/upload",
            http::SpoolRoute{kMaxUploadBytes, kTooLarge, [] { return backup_dir(); },
                             [&s](const Request& r) { s.require_admin(r); }});
  declare(app, s, "POST", "/api/backups/upload", {.guard = Guard::admin}, [](Ctx& c) {
    const Request::Part& file = c.required_file();
    const Request::Part* password = c.req.part("password");
    // This route has no body model, so the missing form field is reported by hand as a 422 in the
    // validation format.
    if (!password) {
      json errors = json::array();
      http::add_error(errors, "missing", json::array({"body", "password"}), "Field required", nullptr);
      throw HttpError(422, errors);
    }
    const std::string low = text::to_lower_ascii(file.filename);
    if (!text::ends_with(low, ".vbak") && !text::ends_with(low, ".zip")) fail(400, "请上传 .vbak 加密备份（或旧版 .zip）");
    const size_t size = file.spooled.empty() ? file.content.size() : file.size;
    if (size == 0) fail(400, "文件为空");
    if (size > kMaxUploadBytes) fail(400, kTooLarge);
    // The content can overrule a .zip name: a sealed backup renamed to "x.zip" is stored as .vbak.
    // The reverse is not tried, as a .vbak name is taken as sealed without looking.
    const bool sealed = text::ends_with(low, ".vbak") || head_of(file) == storage::kBackupMagic;
    fs::path stored;
    try {
      stored = store_upload(file, sealed);
    } catch (const std::exception& e) {
      fail(500, std::string("保存上传文件失败：") + e.what());
    }
    DumpFacts facts;
    // The archive is opened from its stored path, so the check can only follow the saving. The
    // dump is read without the table list and column limits that the restore passes. Any failure,
    // such as a wrong password, removes the stored file again and keeps the original error for the
    // reply.
    try {
      BackupArchive archive(stored, password->content);
      facts = read_dump(archive, nullptr, nullptr, nullptr);
    } catch (...) {
      std::error_code ec;
      fs::remove(stored, ec);
      throw;
    }
    const std::string name = files::to_utf8(stored.filename());
    c.s.write_log(c.me().id, "upload", "backup", std::nullopt, name);
    return ok({{"ok", true},
               {"name", name},
               {"size", size},
               {"exported_at", facts.exported_at},
               {"table_count", facts.tables.size()},
               {"encrypted", sealed}});
  });

  declare(app, s, "POST", "/api/backups/{name}/restore", {.guard = Guard::admin, .body = &kRestoreBackupIn},
          [&s, &app](Ctx& c) {
            if (text::strip(c.body.str("confirm_text")) != "恢复备份") fail(400, "请输入「恢复备份」四字确认");
            const std::string name = path_name(c);
            auto file = backup_file(name);
            if (!file) fail(404, "备份不存在");
            const std::string password = c.body.str("password");
            BackupArchive archive(*file, password);
            // Has to come before read_tables, so that tables and columns added by these steps are
            // in the list the dump is checked and restored against.
            ensure_every_table(s);
            const std::vector<TableInfo> tables = s.tx([](Connection& conn) { return read_tables(conn); });
            const ColumnLimits limits;
            // A file that is refused leaves no safety backup behind: with one
            // asked for, the whole file is checked before it is written.
            // Without, the restore's own reading checks it.
            const bool backup_first = c.body.flag("backup_first", true);
            DumpFacts facts;
            std::optional<std::string> safety;
            if (backup_first) {
              facts = read_dump(archive, &tables, &limits, nullptr);
              // Sealed with the password that opened the archive, so the user has one password for
              // both files. If writing it throws, restore_dump is never reached and the data stays
              // as it was.
              safety = write_backup(c.s, json(), password, "恢复前备份失败，已中止：").name;
            }
            // facts is already filled when backup_first is set and still empty when it is not; the
            // flag passed along tells the two cases apart. Either way facts is read below for the
            // reply.
            RestoreResult r = restore_dump(s, archive, tables, limits, facts, backup_first, c.me().id);
            // Written after the restore because op_logs is itself one of the dumped tables. A row
            // added earlier would belong to the data being replaced.
            c.s.write_log(c.me().id, "restore", "backup", std::nullopt,
                          name + ";safety=" + safety.value_or("-") + ";links_only");
            json prefs = normalize_conn_prefs(facts.conn_prefs);
            // ok is false when rows were skipped, although the restore itself went through; msg
            // and skipped then tell which tables lost rows.
            return ok({{"ok", r.skipped.empty()},
                       {"msg", restore_message(r)},
                       {"restored_from", name},
                       {"safety_backup", safety ? json(*safety) : json(nullptr)},
                       {"exported_at", facts.exported_at},
                       {"users_restored", r.users_restored},
                       {"attachment_links_restored", r.attachment_links_restored},
                       {"upload_files_restored", 0},
                       {"conn_prefs", prefs.empty() ? json(nullptr) : prefs},
                       {"has_conn_prefs", !prefs.empty()},
                       {"wiped", r.wiped},
                       {"restored", r.restored},
                       {"skipped", r.skipped}});
          });

  declare(app, s, "POST", "/api/security/clear-database", {.guard = Guard::admin, .body = &kClearDatabaseIn},
          [&s](Ctx& c) {
            if (text::strip(c.body.str("confirm_text")) != "清空数据库") fail(400, "请输入「清空数据库」四字确认");
            const bool backup_first = c.body.flag("backup_first", true);
            const std::string password = text::strip(c.body.str("password"));
            // Counted after trimming and in characters, not bytes: six spaces are refused, while
            // six Chinese characters are enough although they take 18 bytes.
            if (backup_first && text::utf8_length(password) < 6) fail(400, "勾选备份时，请填写至少 6 位备份密码");
            // A busy database is met here, after one busy time-out, before
            // the safety backup would wait on it again (503, nothing done);
            // any other failure is the clear's own to report.
            try {
              c.s.tx_once([](Connection& conn) { conn.claim("clear_database"); });
            } catch (const db::Busy&) {
              throw;
            } catch (const db::Error&) {
            }
            std::optional<std::string> safety;
            if (backup_first) safety = write_backup(c.s, json(), password, "清空前备份失败，已中止：").name;
            // Listed while the attachments rows still name their files.
            const std::vector<fs::path> stored = stored_upload_files(s);
            ClearResult r = clear_database(s, c.me().id, safety.value_or(""));
            // Only after clear_database has returned. Had it thrown, the attachments rows could
            // still be there, and their files must then stay too.
            const long long removed = remove_files(stored);
            return ok({{"ok", true},
                       {"msg", "数据库已清空（已保留当前管理员账号）"},
                       {"backup_name", safety ? json(*safety) : json(nullptr)},
                       {"cleared_tables", r.cleared},
                       {"upload_files_removed", removed},
                       {"kept_user_id", c.me().id}});
          });
}

void register_routes(http::App& app, Services& s) {
  std::error_code ec;
  const fs::path folder = files::to_path(backup_dir());
  fs::create_directories(folder, ec);
  remove_unfinished_backups();
  // Uploads a stopped server was still receiving.
  const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Only regular files with the spool prefix and a last write more than 24 hours ago are removed:
  // one of 25 hours goes, one of 23 stays, since it may still be in use. Errors are ignored so
  // that a file that cannot be deleted does not keep the routes from being declared.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().filename().string().starts_with(http::kSpoolPrefix) && fs::is_regular_file(it->symlink_status(e2)) &&
        fs::last_write_time(it->path(), e2) < stale)
      fs::remove(it->path(), e2);
  }
  declare_backup_routes(app, s);
  declare_offline_snapshot(app, s);
}

}  // namespace velso::api::backups
