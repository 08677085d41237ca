#include "client/pages/security/security_rules.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::client::security {

namespace {

namespace fs = std::filesystem;

std::string text_at(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool flag_at(const json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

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
  if (!host.empty() && host[0] == '[') return host.find(']') > 1 && host.find(']') != std::string::npos;
  host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= ' ') return false;
  return true;
}

fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool usable_upload_dir(const std::string& dir) {
  fs::path p = files::to_path(dir);
  std::error_code ec;
  if (!p.is_absolute() || !fs::is_directory(p, ec)) return false;
  fs::path n = normal(p);
  if (n == n.root_path() || n.relative_path().empty()) return false;
  std::string home = platform::home_dir();
  if (!home.empty() && n == normal(files::to_path(home))) return false;
  return n != normal(files::to_path(storage::data_dir()));
}

std::optional<int> port_of(const json& v) {
  long long p = -1;
  if (v.is_number_integer() || v.is_number_unsigned()) p = v.get<long long>();
  else if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    p = static_cast<long long>(v.get<double>());
  else if (v.is_string() && text::is_ascii_digits(text::strip(v.get<std::string>())) &&
           text::strip(v.get<std::string>()).size() < 7)
    p = std::stoll(text::strip(v.get<std::string>()));
  if (p < 1 || p > 65535) return std::nullopt;
  return static_cast<int>(p);
}

std::optional<std::string> string_at(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return text::strip(it->get<std::string>());
}

}  // namespace

std::string security_tip(const json& status, bool db_sealed) {
  const std::string gap = "\u3000\u3000";
  std::string last = text::strip(text_at(status, "last_backup_at"));
  std::string hours = text_at(status, "backup_interval_hours");
  return "弱密码提醒：" + std::string(flag_at(status, "must_change_password") ? "是（请立即修改）" : "否") + gap +
         "JWT已自定义：" + (flag_at(status, "jwt_customized") ? "是" : "否（使用环境变量）") + gap + "库加密：" +
         (db_sealed ? "已开启" : "未开启") + gap + "上次备份：" + (last.empty() ? "无" : last) + gap +
         "自动间隔：" + (hours.empty() ? "24" : hours) + " 小时";
}

std::string size_kb(const json& bytes) {
  double b = bytes.is_number() ? bytes.get<double>() : 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024.0);
  return buf;
}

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

std::string with_vbak(const std::string& path) {
  return text::ends_with(text::to_lower_ascii(path), ".vbak") ? path : path + ".vbak";
}

RestoredPrefs restored_prefs(const json& prefs, const storage::ConnPrefs& current) {
  RestoredPrefs r;
  r.update.mode = current.mode;
  r.update.remote_url = current.remote_url;
  if (!prefs.is_object()) return r;
  if (auto mode = string_at(prefs, "mode")) r.update.mode = storage::normalize_mode(*mode);
  if (auto url = string_at(prefs, "remote_url")) {
    if (url->empty() || web_address(*url))
      r.update.remote_url = *url;
    else
      r.dropped.push_back("remote_url");
  }
  if (r.update.mode == "remote" && r.update.remote_url.empty()) {
    r.update.mode = current.mode;
    r.update.remote_url = current.remote_url;
    r.dropped.push_back("mode");
  }
  if (auto v = string_at(prefs, "username")) r.update.username = *v;
  if (auto it = prefs.find("remember_password"); it != prefs.end() && it->is_boolean())
    r.update.remember_password = it->get<bool>();
  if (auto v = string_at(prefs, "db_backend")) r.update.db_backend = storage::normalize_backend(*v);
  if (auto v = string_at(prefs, "mysql_host")) r.update.mysql_host = *v;
  if (auto it = prefs.find("mysql_port"); it != prefs.end()) {
    if (auto p = port_of(*it))
      r.update.mysql_port = storage::PortArg(*p);
    else
      r.dropped.push_back("mysql_port");
  }
  if (auto v = string_at(prefs, "mysql_user")) r.update.mysql_user = *v;
  if (auto v = string_at(prefs, "mysql_database")) r.update.mysql_database = *v;
  if (auto v = string_at(prefs, "upload_dir")) {
    if (v->empty() || usable_upload_dir(*v))
      r.update.upload_dir = *v;
    else
      r.dropped.push_back("upload_dir");
  }

  const auto& u = r.update;
  r.lines.push_back("连接方式：" + std::string(u.mode == "remote" ? "连接其他电脑" : "本机当服务器"));
  if (!u.remote_url.empty()) r.lines.push_back("服务地址：" + u.remote_url);
  if (u.db_backend)
    r.lines.push_back("数据库：" + std::string(*u.db_backend == "mysql" ? "MySQL" : "本机 SQLite"));
  if (u.mysql_host || u.mysql_port || u.mysql_database || u.mysql_user)
    r.lines.push_back("MySQL：" + u.mysql_host.value_or(current.mysql_host) + ":" +
                      (u.mysql_port ? u.mysql_port->text : std::to_string(current.mysql_port)) + " 库 " +
                      u.mysql_database.value_or(current.mysql_database) + " 用户 " +
                      u.mysql_user.value_or(current.mysql_user));
  if (u.username) r.lines.push_back("登录账号：" + *u.username);
  if (u.upload_dir) r.lines.push_back("附件文件夹：" + (u.upload_dir->empty() ? std::string("默认") : *u.upload_dir));
  std::string host = u.mysql_host.value_or("");
  r.host = !host.empty() ? host : u.remote_url;
  return r;
}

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

std::string restore_message(const json& reply, const std::string& conn_line) {
  std::string msg = text_at(reply, "msg");
  return (msg.empty() ? "已恢复" : msg) + "\n来源：" + text_at(reply, "restored_from") + "\n登录账号：" +
         std::to_string(count_at(reply, "users_restored")) + " 个\n证件/附件链路：" +
         std::to_string(count_at(reply, "attachment_links_restored")) + " 条\n" + conn_line + "\n（未恢复图片文件）";
}

}  // namespace velso::client::security
