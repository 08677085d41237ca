/*
 * Decides which connection settings from a backup may be written to this PC, and words the status,
 * backup and restore messages shown to the user. restored_prefs is the centre: it checks the
 * backup's values, compares them with the current preferences and returns an update together with
 * lines describing each change and each refusal, which restore_question joins into one question.
 * Nothing here saves the preferences; that is left to the caller. Judging an attachment folder
 * does touch the disk, because a probe file is created and removed there.
 */
#include "client/pages/security/security_rules.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "storage/upload_files.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::client::security {

namespace {

namespace fs = std::filesystem;

// Lenient read for display: absent, null and non-object input give an empty string, and other
// types are written as JSON, so the number 24 becomes "24".
std::string text_at(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Accepts booleans and numbers, so 1 counts as true and 0 as false. A string such as "true" counts
// as false.
bool flag_at(const json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

// Anything that isn't a number counts as 0, and a fraction loses its decimals.
long long count_at(const json& o, const char* key) {
  auto it = o.is_object() ? o.find(key) : o.end();
  return it != o.end() && it->is_number() ? it->get<long long>() : 0;
}

bool web_address(const std::string& url) {
  std::string low = text::to_lower_ascii(url);
  size_t start = text::starts_with(low, "http://") ? 7 : text::starts_with(low, "https://") ? 8 : 0;
  if (start == 0) return false;
  std::string rest = url.substr(start);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // A bracketed IPv6 host contains colons, so it has to be handled before the port is cut at the
  // first colon. "[::1]" passes with its bracket at position 4; "[]" has it at 1 and fails. The
  // npos test is needed because npos is also greater than 1.
  if (!host.empty() && host[0] == '[') return host.find(']') > 1 && host.find(']') != std::string::npos;
  host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  // The cast keeps UTF-8 bytes above 127 from being negative where char is signed, which would
  // reject them as if they were control characters.
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= ' ') return false;
  return true;
}

// Resolves links and dots as far as the path exists, so two spellings of one folder compare equal.
// If that fails, the path is tidied by its text alone.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The root, and the folders of the system and its programs, with everything in them.
bool system_folder(const fs::path& n) {
  // Expects a path already passed through normal, since links or dots would hide where it really
  // leads.
  if (n == n.root_path() || n.relative_path().empty()) return true;
#ifdef _WIN32
  for (const char* var : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) {
    const std::string v = platform::env_or_empty(var);
    if (v.empty()) continue;
    // The relative path starts with ".." when n lies outside the folder and is empty when no
    // relation exists, as between two drives. C:\Windows\Temp against C:\Windows gives "Temp", so
    // it counts as inside; the folder itself gives "." and counts too.
    auto rel = n.lexically_relative(normal(files::to_path(v)));
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
#else
  static const char* const kSystem[] = {"bin", "boot", "dev",  "etc",  "lib", "lib32", "lib64",
                                        "libx32", "proc", "run", "sbin", "sys", "usr",   "var"};
  // Only the first component matters and must match whole: /usr/local/x is refused through "usr",
  // while /usrdata isn't matched.
  const std::string top = files::to_utf8(*n.relative_path().begin());
  for (const char* s : kSystem)
    if (top == s) return true;
  return false;
#endif
}

// True when a new file can be made in the folder (made and removed again).
bool writable_folder(const fs::path& dir) {
  // The process id and a counter shared by all threads keep simultaneous checks from using the
  // same probe name.
  static std::atomic<unsigned> probes{0};
  const fs::path probe = dir / (".velso-write-check-" + std::to_string(platform::current_process_id()) + "-" +
                                std::to_string(probes.fetch_add(1)));
  {
    // The inner block closes the stream before the removal, because Windows normally refuses to
    // delete a file that is still open.
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  std::error_code ec;
  // A failed removal is ignored; creating the file has already answered the question.
  fs::remove(probe, ec);
  return true;
}

// An attachment folder a restore may write into the preferences: an existing
// absolute folder this user may write, not a system folder, the home or the
// data folder, holding nothing but files the program stored there (a
// database clear removes those).
bool usable_upload_dir(const std::string& dir) {
  fs::path p = files::to_path(dir);
  std::error_code ec;
  if (!p.is_absolute() || !fs::is_directory(p, ec)) return false;
  fs::path n = normal(p);
  if (system_folder(n)) return false;
  // An unknown home folder only skips this comparison and doesn't refuse the path.
  std::string home = platform::home_dir();
  if (!home.empty() && n == normal(files::to_path(home))) return false;
  // The order matters: the probe file is written last, so folders refused by an earlier test are
  // left untouched, and the content check doesn't meet the probe.
  return n != normal(files::to_path(storage::data_dir())) && storage::holds_only_program_files(n) && writable_folder(n);
}

// Accepts 3306, 3306.0 and " 3306 " alike, but not 3306.5. Digit strings are limited to six
// characters, which keeps stoll from overflowing; 999999 still gets through and falls to the range
// check below.
std::optional<int> port_of(const json& v) {
  long long p = -1;
  if (v.is_number_integer() || v.is_number_unsigned()) p = v.get<long long>();
  else if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    p = static_cast<long long>(v.get<double>());
  else if (v.is_string() && text::is_ascii_digits(text::strip(v.get<std::string>())) &&
           text::strip(v.get<std::string>()).size() < 7)
    p = std::stoll(text::strip(v.get<std::string>()));
  // The starting value -1 also ends up here, so unsupported types are refused together with 0 and
  // numbers above 65535.
  if (p < 1 || p > 65535) return std::nullopt;
  return static_cast<int>(p);
}

// Keeps "not given" apart from "given but empty": nullopt leaves a setting alone, while an empty
// string asks for it to be cleared. Surrounding blanks are removed.
std::optional<std::string> string_at(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return text::strip(it->get<std::string>());
}

}  // namespace

// Joins the server's status with the local sealing state, separated by two full-width spaces.
// Without an interval in the reply 24 hours is shown, and without a last backup 无.
std::string security_tip(const json& status, bool db_sealed) {
  const std::string gap = "\u3000\u3000";
  std::string last = text::strip(text_at(status, "last_backup_at"));
  std::string hours = text_at(status, "backup_interval_hours");
  return "弱密码提醒：" + std::string(flag_at(status, "must_change_password") ? "是（请立即修改）" : "否") + gap +
         "登录令牌密钥已自定义：" + (flag_at(status, "jwt_customized") ? "是" : "否（使用环境变量）") + gap + "库加密：" +
         (db_sealed ? "已开启" : "未开启") + gap + "上次备份：" + (last.empty() ? "无" : last) + gap +
         "自动间隔：" + (hours.empty() ? "24" : hours) + " 小时";
}

// 1536 bytes gives "1.5 KB"; anything that isn't a number gives "0.0 KB".
std::string size_kb(const json& bytes) {
  double b = bytes.is_number() ? bytes.get<double>() : 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024.0);
  return buf;
}

// Blank fields are stored as their working defaults, so a port of 0 is recorded as 3306. Keys must
// stay the same as those restored_prefs looks up, or a setting is silently left out of a restore.
json backup_conn_record(const storage::ConnPrefs& p) {
  return json{{"mode", p.mode.empty() ? "local" : p.mode},
              {"db_backend", p.db_backend.empty() ? "sqlite" : p.db_backend},
              {"mysql_host", p.mysql_host},
              {"mysql_port", p.mysql_port > 0 ? p.mysql_port : 3306},
              {"mysql_user", p.mysql_user},
              {"mysql_database", p.mysql_database},
              {"remote_url", p.remote_url},
              {"username", p.username.empty() ? "admin" : p.username},
              {"remember_password", p.remember_password},
              {"upload_dir", p.upload_dir}};
}

// The test ignores case, so "a.VBAK" is kept, while "a.zip" becomes "a.zip.vbak".
std::string with_vbak(const std::string& path) {
  return text::ends_with(text::to_lower_ascii(path), ".vbak") ? path : path + ".vbak";
}

// Mode and address are always filled in, starting from the current values; the other fields of the
// update are set only when they change. A backup without a preferences object returns at once,
// with no changes and no refusals.
RestoredPrefs restored_prefs(const json& prefs, const storage::ConnPrefs& current) {
  RestoredPrefs r;
  auto& u = r.update;
  u.mode = storage::normalize_mode(current.mode);
  u.remote_url = current.remote_url;
  if (!prefs.is_object()) return r;

  // What the backup asks for, each value checked; a bad one stays as it is here.
  std::string mode = u.mode, url = u.remote_url;
  if (auto v = string_at(prefs, "mode")) mode = storage::normalize_mode(*v);
  if (auto v = string_at(prefs, "remote_url")) {
    if (v->empty() || web_address(*v))
      url = *v;
    else
      r.dropped.push_back("remote_url");
  }
  // Remote mode is useless without an address, so the two are judged as a pair. If a backup asks
  // for remote with an empty address on a local PC, both go back to the current values and "mode"
  // is listed as dropped.
  if (mode == "remote" && url.empty()) {
    mode = u.mode;
    url = u.remote_url;
    r.dropped.push_back("mode");
  }
  std::string backend = storage::normalize_backend(current.db_backend);
  if (auto v = string_at(prefs, "db_backend")) backend = storage::normalize_backend(*v);
  std::optional<int> port;
  if (auto it = prefs.find("mysql_port"); it != prefs.end()) {
    port = port_of(*it);
    if (!port) r.dropped.push_back("mysql_port");
  }
  std::optional<std::string> upload;
  if (auto v = string_at(prefs, "upload_dir")) {
    // An empty folder means the default location and needs no disk check.
    if (v->empty() || usable_upload_dir(*v))
      upload = *v;
    else
      r.dropped.push_back("upload_dir");
  }

  // Only what changes is written, and each change is listed in plain words.
  const bool on_mysql = backend == "mysql";
  auto shown = [](const std::string& v) { return v.empty() ? std::string("（空）") : v; };
  auto change = [&](const char* label, const std::string& was, const std::string& now, bool mysql_only = false) {
    r.lines.push_back(std::string(label) + "：" + was + " → " + now +
                      (mysql_only && !on_mysql ? "（使用 MySQL 时才生效）" : ""));
  };
  auto mode_word = [](const std::string& m) { return std::string(m == "remote" ? "连接其他电脑" : "本机当服务器"); };
  // These comparisons must come before the two assignments below, because u still holds the
  // current mode and address until then.
  if (mode != u.mode) change("连接方式", mode_word(u.mode), mode_word(mode));
  if (url != u.remote_url) change("服务地址", shown(u.remote_url), shown(url));
  u.mode = mode;
  u.remote_url = url;
  auto backend_word = [](const std::string& b) { return std::string(b == "mysql" ? "MySQL 服务器" : "本机 SQLite 文件"); };
  if (backend != storage::normalize_backend(current.db_backend)) {
    change("数据库", backend_word(storage::normalize_backend(current.db_backend)), backend_word(backend));
    u.db_backend = backend;
  }
  // An absent or unchanged value leaves the update's field unset, so it adds no line to the
  // question. An empty value that differs from the current one is a change and is shown as （空）.
  auto text_setting = [&](const char* key, const char* label, const std::string& was, std::optional<std::string>& into,
                          bool mysql_only) {
    auto v = string_at(prefs, key);
    if (!v || *v == was) return;
    change(label, shown(was), shown(*v), mysql_only);
    into = *v;
  };
  text_setting("mysql_host", "MySQL 服务器地址", current.mysql_host, u.mysql_host, true);
  if (port && *port != current.mysql_port) {
    change("MySQL 端口", std::to_string(current.mysql_port), std::to_string(*port), true);
    u.mysql_port = storage::PortArg(*port);
  }
  text_setting("mysql_database", "MySQL 数据库名", current.mysql_database, u.mysql_database, true);
  text_setting("mysql_user", "MySQL 用户名", current.mysql_user, u.mysql_user, true);
  text_setting("username", "登录账号", current.username, u.username, false);
  // Only a real boolean counts. Other types are passed over without being listed as dropped.
  if (auto it = prefs.find("remember_password");
      it != prefs.end() && it->is_boolean() && it->get<bool>() != current.remember_password) {
    change("记住密码", current.remember_password ? "是" : "否", it->get<bool>() ? "是" : "否");
    u.remember_password = it->get<bool>();
  }
  if (upload && text::strip(*upload) != text::strip(current.upload_dir)) {
    auto folder = [](const std::string& d) { return d.empty() ? std::string("默认位置（数据目录下的 uploads）") : d; };
    change("附件文件夹", folder(text::strip(current.upload_dir)), folder(*upload));
    u.upload_dir = *upload;
  }

  // Explains each refused key with the value as the backup holds it. text_at is used here because
  // a bad port may be a number, such as 99999, and not only a string.
  for (const auto& key : r.dropped) {
    if (key == "remote_url") r.dropped_lines.push_back("服务地址「" + text_at(prefs, "remote_url") + "」不是 http 或 https 地址");
    if (key == "mode") r.dropped_lines.push_back("连接方式：备份要求连接其他电脑，但没有可用的服务地址");
    if (key == "mysql_port") r.dropped_lines.push_back("MySQL 端口「" + text_at(prefs, "mysql_port") + "」不是有效端口");
    if (key == "upload_dir")
      r.dropped_lines.push_back("附件文件夹「" + text_at(prefs, "upload_dir") +
                                "」不存在、本机无法写入、是系统文件夹，或存有本系统以外的文件");
  }
  // The host to show is the backup's MySQL server when that backend applies, otherwise the service
  // address after the update. It is empty when neither is set.
  std::string host = on_mysql ? string_at(prefs, "mysql_host").value_or("") : "";
  r.host = !host.empty() ? host : u.remote_url;
  return r;
}

// Meant for a result with at least one change, as the list of changes is written without checking
// that it has entries. The part on refused settings appears only when there are some.
std::string restore_question(const RestoredPrefs& r) {
  std::string ask = "备份中带有连接设置。写回本机将改动以下设置（本机现值 → 备份中的值）：\n\n" + text::join(r.lines, "\n");
  if (!r.dropped_lines.empty())
    ask += "\n\n以下设置不会写回，保持本机原值：\n" + text::join(r.dropped_lines, "\n");
  return ask + "\n\n是否写回本机？";
}

// With a local path the message leads with that path and gives the system's backup name at the
// end; without one the name comes first. The host is the MySQL server or else the remote address,
// and it is shown only if the reply says connection settings were included.
std::string backup_message(const json& reply, const std::optional<std::string>& local_path) {
  const std::string name = text_at(reply, "name");
  const std::string links = std::to_string(count_at(reply, "attachment_link_count"));
  std::string host = text_at(reply, "mysql_host");
  if (host.empty()) host = text_at(reply, "remote_url");
  const std::string conn =
      flag_at(reply, "has_conn_prefs") ? "连接设置：已纳入" + (host.empty() ? "" : "（" + host + "）") : "连接设置：未纳入";
  if (local_path)
    return "已备份到本机：\n" + *local_path + "\n\n含数据表、登录账号、附件链路（" + links + " 条）；" + conn +
           "\n系统内备份名：" + name;
  return "已生成加密备份：" + name + "\n证件/附件链路：" + links + " 条\n" + conn;
}

// conn_line is inserted as it stands on its own line, so the caller words what happened to the
// preferences. The line on the safety backup is left out when the reply names none.
std::string restore_message(const json& reply, const std::string& conn_line) {
  std::string msg = text_at(reply, "msg");
  const std::string safety = text_at(reply, "safety_backup");
  return (msg.empty() ? "已恢复" : msg) + "\n来源：" + text_at(reply, "restored_from") + "\n登录账号：" +
         std::to_string(count_at(reply, "users_restored")) + " 个\n证件/附件链路：" +
         std::to_string(count_at(reply, "attachment_links_restored")) + " 条\n" + conn_line +
         (safety.empty() ? std::string() : "\n恢复前的安全备份：" + safety + "（系统备份目录）") + "\n（未恢复图片文件）";
}

// Reads the time from the name alone and gives an empty string for names of another shape, so the
// result can be appended to a message directly. Both slash kinds are cut, so full paths work too.
std::string backup_time_line(const std::string& name) {
  // velso_backup_YYYYMMDD_HHMMSS…
  const std::string leaf = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  static constexpr std::string_view kStem = "velso_backup_";
  // The stem has 13 characters and the stamp 15, so at least 28 are needed; this makes the fixed
  // positions below valid.
  if (!text::starts_with(leaf, kStem) || leaf.size() < kStem.size() + 15) return {};
  // For "velso_backup_20240305_142530.vbak" the date starts at 13, the underscore is at 21 and the
  // time starts at 22, which gives "2024-03-05 14:25:30".
  const std::string d = leaf.substr(kStem.size(), 8), t = leaf.substr(kStem.size() + 9, 6);
  if (!text::is_ascii_digits(d) || leaf[kStem.size() + 8] != '_' || !text::is_ascii_digits(t)) return {};
  return "\n备份时间：" + d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + t.substr(0, 2) + ":" +
         t.substr(2, 2) + ":" + t.substr(4, 2);
}

}  // namespace velso::client::security
