// The external check store (see external_check.hpp).
#include "extensions/external_check/external_check.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "storage/prefs.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace velso::ext::external_check {

namespace {

constexpr size_t kMaxFile = 16u << 20;  // far above any list a person keeps

// Formats five random bytes as ten lowercase hexadecimal digits: 0a ff 00 12 7c gives
// "0aff00127c". The eleventh char of out holds the terminator. A failing random source throws, so
// no predictable id is ever returned.
std::string new_id() {
  unsigned char b[5];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random source");
  char out[11];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4]);
  return out;
}

// Lets hand-edited files hold other types than text: null gives "", a string its bare content, and
// anything else its JSON text, so an id stored as 12 becomes "12". Invalid UTF-8 is replaced, as
// dump would otherwise throw.
std::string as_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The file's JSON, or nothing when it is missing, too large or not JSON.
std::optional<json> read_json(const std::string& path) {
  auto text = files::read_file(files::to_path(path));
  if (!text || text->size() > kMaxFile) return std::nullopt;
  json out;
  if (jsonread::parse(*text, out) != jsonread::Outcome::ok) return std::nullopt;
  return out;
}

// The replace handler keeps one badly encoded string from making the whole save throw.
void write_json(const std::string& path, const json& doc) {
  files::write_atomic(files::to_path(path), doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n", true);
}

// The json alias is the ordered kind, so the keys reach the file in the order written here.
json to_json(const std::vector<SiteTemplate>& sites) {
  json arr = json::array();
  for (const auto& s : sites) arr.push_back({{"id", s.id}, {"name", s.name}, {"url", s.url}, {"note", s.note}});
  return arr;
}

void replace_all_in(std::string& s, std::string_view from, const std::string& to) {
  s = text::replace_all(std::move(s), from, to);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<std::string>& STATUSES() {
  static const std::vector<std::string> words = {"待查", "一致", "不一致", "外网无", "已跳过"};
  return words;
}

std::vector<SiteTemplate> DEFAULT_SITES() {
  std::string host = text::strip(platform::env_or_empty(HOST_SETTING));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host.find("://") == std::string::npos) host = "https://" + host;
  return {{"custom-baidu", "百度搜索（示例）", host + "/s?wd={name}+{id_card}",
           "示例模板。请改成你们实际使用的查询网址，占位符：{name} {id_card} {phone}"}};
}

std::string sites_path() { return storage::data_file("external_check_sites.json"); }
std::string session_path() { return storage::data_file("external_check_session.json"); }

// Bad entries are dropped one by one, so a single broken site does not lose the rest. The order is
// kept and duplicates stay.
std::vector<SiteTemplate> clean_sites(const json& list) {
  std::vector<SiteTemplate> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    // A missing key reads as null, which as_text turns into "".
    auto field = [&e](const char* k) { return e.contains(k) ? e[k] : json(); };
    const std::string name = text::strip(as_text(field("name")));
    const std::string url = text::strip(as_text(field("url")));
    if (name.empty() || url.empty()) continue;
    std::string id = as_text(field("id"));
    // Only a blank id is replaced; any other is kept untrimmed.
    if (text::strip(id).empty()) id = new_id();
    out.push_back({id, name, url, as_text(field("note"))});
  }
  return out;
}

std::vector<SiteTemplate> load_sites() {
  const std::string path = sites_path();
  std::error_code ec;
  if (!std::filesystem::exists(files::to_path(path), ec)) {
    auto defaults = DEFAULT_SITES();
    try {
      write_json(path, to_json(defaults));
    } catch (const std::exception&) {
      // the list still answers; the file is made next time
    }
    return defaults;
  }
  // A file that exists but gives no usable site is left on disk untouched; only the returned list
  // falls back to the example.
  std::optional<json> doc = read_json(path);
  if (!doc || !doc->is_array() || doc->empty()) return DEFAULT_SITES();
  auto sites = clean_sites(*doc);
  return sites.empty() ? DEFAULT_SITES() : sites;
}

void save_sites(const json& list) { write_json(sites_path(), to_json(clean_sites(list))); }

// Each field is checked on its own, so a damaged rows value still leaves the site_id usable, and
// rows is an object in every case.
Session load_session() {
  Session s{"", json::object()};
  std::optional<json> doc = read_json(session_path());
  if (!doc || !doc->is_object()) return s;
  if (doc->contains("site_id")) s.site_id = as_text((*doc)["site_id"]);
  if (doc->contains("rows") && (*doc)["rows"].is_object()) s.rows = (*doc)["rows"];
  return s;
}

void save_session(const std::string& site_id, const json& rows) {
  json doc = {{"site_id", site_id}, {"rows", rows.is_object() ? rows : json::object()}};
  write_json(session_path(), doc);
}

// A known placeholder without a value becomes empty text, and unknown ones stay in the address.
// For example "{name}" with "张" becomes "%E5%BC%A0".
std::string build_query_url(std::string_view tmpl, std::string_view name, std::string_view id_card,
                            std::string_view phone) {
  std::string url = text::strip(tmpl);
  if (url.empty()) return url;
  // One pass per placeholder pair, in this order; encoded values hold no braces.
  const std::string n = text::percent_encode(name), i = text::percent_encode(id_card), p = text::percent_encode(phone);
  replace_all_in(url, "{name}", n);
  replace_all_in(url, "{姓名}", n);
  replace_all_in(url, "{id_card}", i);
  replace_all_in(url, "{身份证}", i);
  replace_all_in(url, "{phone}", p);
  replace_all_in(url, "{手机}", p);
  return url;
}

// Surrounding blanks are ignored: " 一致 " gives "一致". No status and an unknown word both give the
// first word of the list.
std::string normalize_status(std::optional<std::string_view> status) {
  if (!status) return "待查";
  const std::string t = text::strip(*status);
  const auto& words = STATUSES();
  return std::find(words.begin(), words.end(), t) != words.end() ? t : "待查";
}

}  // namespace velso::ext::external_check
