// The BackupDump: every table's rows and the connection preferences as one
// JSON document, handed on as text in pieces while the rows are read, so
// that neither a table's rows nor the document is ever held whole.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "api/modules/backups/internal.hpp"
#include "storage/prefs.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

namespace {

// The text is handed on in pieces of about this size.
constexpr size_t kPieceBytes = 1u << 20;

// The keys that travel, in their order; the MySQL password is never among them.
const char* const kPrefKeys[] = {"mode",           "db_backend", "mysql_host", "mysql_port",  "mysql_user",
                                 "mysql_database", "remote_url", "username",   "upload_dir", "remember_password"};

bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string t = text::to_lower_ascii(text::strip(v.get<std::string>()));
    return !(t.empty() || t == "0" || t == "false" || t == "no" || t == "off");
  }
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

long long port_of(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15 ? static_cast<long long>(d) : 3306;
  }
  if (v.is_string()) {
    std::string t = text::strip(v.get<std::string>());
    if (text::is_ascii_digits(t) && t.size() < 10) return std::stoll(t);
  }
  return 3306;
}

std::string dumped(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

// Appends the text with every line after the first indented by depth levels.
void append_at(std::string& out, const std::string& text, int depth) {
  const std::string pad = "\n" + std::string(static_cast<size_t>(depth) * 2, ' ');
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.append(text, from, nl - from);
    out += pad;
  }
  out.append(text, from, std::string::npos);
}

void member(std::string& out, int depth, bool first, const std::string& key, const json& value) {
  out += first ? "\n" : ",\n";
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += dumped(json(key));
  out += ": ";
  append_at(out, dumped(value), depth);
}

// A row value as backups keep it, written as the library writes it at
// that depth: numbers as floating-point, MySQL date-times as
// 'YYYY-MM-DD HH:MM:SS'.
void append_kept(std::string& out, const json& v, bool datetime, int depth) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      // Below 10^15 the library writes the double of an integer as its digits and ".0".
      const double d = v.get<double>();
      if (std::fabs(d) < 1e15) {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
        out.append(buf, res.ptr);
        out += ".0";
      } else {
        out += dumped(json(d));
      }
      return;
    }
    case json::value_t::number_float: out += dumped(v); return;
    case json::value_t::string: {
      const auto& t = v.get_ref<const std::string&>();
      if (datetime) {
        std::string kept = t;
        if (kept.size() > 10 && kept[10] == 'T') kept[10] = ' ';
        if (kept.size() > 19) kept.resize(19);
        jsonwrite::append_string(out, kept);
      } else {
        jsonwrite::append_string(out, t);
      }
      return;
    }
    default: append_at(out, dumped(v), depth);
  }
}

// Writes the table's rows as they are read, calling after_row after each,
// so that no row is held longer than its text takes; answers their count.
long long append_table(std::string& out, Connection& c, const TableInfo& t, const std::function<void()>& after_row) {
  std::vector<std::string> keys;  // each column's member head
  std::vector<char> datetime;
  long long count = 0;
  out += '[';
  c.for_each("SELECT * FROM " + quote_ident(t.name), {}, [&](const db::RowView& r) {
    if (count == 0) {
      for (size_t i = 0; i < r.size(); ++i) {
        std::string head = i ? ",\n        " : "\n        ";
        jsonwrite::append_string(head, r.name(i));
        head += ": ";
        keys.push_back(std::move(head));
        datetime.push_back(std::find(t.datetime_columns.begin(), t.datetime_columns.end(), r.name(i)) !=
                           t.datetime_columns.end());
      }
    }
    out += count ? ",\n      {" : "\n      {";
    ++count;
    for (size_t i = 0; i < keys.size(); ++i) {
      out += keys[i];
      append_kept(out, r.value(i), datetime[i] != 0, 4);
    }
    out += keys.empty() ? "}" : "\n      }";
    after_row();
  });
  out += count ? "\n    ]" : "]";
  return count;
}

}  // namespace

json normalize_conn_prefs(const json& given) {
  json out = json::object();
  if (!given.is_object()) return out;
  for (const char* key : kPrefKeys) {
    auto it = given.find(key);
    if (it == given.end()) continue;
    const json& v = *it;
    std::string k = key;
    if (k == "mysql_port")
      out[k] = port_of(v);
    else if (k == "remember_password")
      out[k] = truthy(v);
    else if (v.is_null() || v.is_number() || v.is_boolean())
      out[k] = v;
    else if (v.is_string())
      out[k] = text::strip(v.get<std::string>());
    else
      out[k] = text::strip(dumped(v));
  }
  return out;
}

json this_pc_conn_prefs() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(files::to_path(storage::prefs_path()), ec)) return json::object();
  storage::ConnPrefs p = storage::load_prefs();
  return normalize_conn_prefs(json{{"mode", p.mode},
                                   {"db_backend", p.db_backend},
                                   {"mysql_host", p.mysql_host},
                                   {"mysql_port", p.mysql_port},
                                   {"mysql_user", p.mysql_user},
                                   {"mysql_database", p.mysql_database},
                                   {"remote_url", p.remote_url},
                                   {"username", p.username},
                                   {"upload_dir", p.upload_dir},
                                   {"remember_password", p.remember_password}});
}

void dump_database(const Services& s, const json& given_prefs, DumpSummary& sum,
                   const std::function<void(std::string_view)>& sink) {
  ensure_every_table(s);
  json prefs = normalize_conn_prefs(given_prefs);
  if (prefs.empty()) prefs = this_pc_conn_prefs();
  sum = DumpSummary{};
  sum.exported_at = clock::now_local_stamp();
  sum.has_conn_prefs = !prefs.empty();
  auto text_pref = [&](const char* k) {
    auto it = prefs.find(k);
    return it != prefs.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  sum.mysql_host = text_pref("mysql_host");
  sum.remote_url = text_pref("remote_url");

  std::string out;
  out.reserve(kPieceBytes + (64u << 10));
  auto pass_on = [&] {
    if (out.size() < kPieceBytes) return;
    sink(out);
    out.clear();
  };
  out += "{";
  member(out, 1, true, "exported_at", sum.exported_at);
  member(out, 1, false, "version", 4);
  member(out, 1, false, "includes",
         json{{"tables", true},
              {"users", true},
              {"attachment_links", true},
              {"upload_files", false},
              {"conn_prefs", sum.has_conn_prefs}});
  out += ",\n  \"tables\": {";
  // Once: what it read is handed on as it goes.
  s.tx_once([&](Connection& c) {
    // One read snapshot for every table (MySQL's first read starts one).
    if (c.is_sqlite()) c.exec("BEGIN");
    bool first = true;
    for (const TableInfo& t : in_dump_order(read_tables(c))) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      out += dumped(json(t.name));
      out += ": ";
      ++sum.table_count;
      const size_t mark = out.size();
      long long rows = 0;
      bool passed = false;  // rows of this table already handed on
      try {
        rows = append_table(out, c, t, [&] {
          if (out.size() < kPieceBytes) return;
          passed = true;
          pass_on();
        });
      } catch (const db::Error& e) {
        // A table that fails before its first row is handed on becomes an
        // error object; one that fails later cannot be taken back.
        if (passed) throw;
        out.resize(mark);
        append_at(out, dumped(json{{"error", e.what()}}), 2);
        continue;
      }
      if (t.name == "attachments" || t.name == "id_documents") sum.attachment_link_count += rows;
      pass_on();
    }
    out += first ? "}" : "\n  }";
  });
  if (sum.has_conn_prefs) member(out, 1, false, "conn_prefs", prefs);
  out += "\n}";
  sink(out);
}

}  // namespace velso::api::backups
