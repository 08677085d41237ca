// The restore engine (every table replaced by a dump's rows, all or
// nothing) and clearing the database.
#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "api/modules/admin/admin.hpp"
#include "api/modules/backups/internal.hpp"
#include "api/modules/docs/internal.hpp"
#include "api/modules/party.hpp"
#include "api/modules/portal/internal.hpp"
#include "api/modules/rosters/rosters.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

namespace {

std::mutex g_seam_mu;
std::string g_fail_before;

std::string fail_before() {
  std::lock_guard lk(g_seam_mu);
  return g_fail_before;
}

// A dump value as it is bound: integral numbers as integers (the dump
// writes every number as a floating-point one), nested values as their text.
json bindable(const json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0) return static_cast<long long>(d);
    return v;
  }
  if (v.is_object() || v.is_array()) return v.dump(-1, ' ', false, json::error_handler_t::replace);
  return v;
}

// Rows go in batches of consecutive rows with the same columns, one
// multi-row statement each, bounded by bound values and bytes.
constexpr size_t kBatchValues = 4000;
constexpr size_t kBatchRows = 500;
constexpr size_t kBatchBytes = 1u << 20;

// The bytes a bound value sends.
size_t bound_size(const json& v) { return v.is_string() ? v.get_ref<const std::string&>().size() + 8 : 8; }

// Inserts the row objects with the keys that are columns of the table;
// rows the database refuses are skipped. A batch the database refuses as
// a whole (one statement, undone alone) goes again row by row so that only
// the refused rows stay out. Answers the count.
long long insert_rows(Connection& c, const TableInfo& t, const json& rows) {
  const std::unordered_set<std::string_view> columns(t.columns.begin(), t.columns.end());
  const std::string head = "INSERT INTO " + quote_ident(t.name) + " (";
  long long inserted = 0;
  std::vector<std::string_view> keys, batch_keys;
  std::vector<db::Args> batch;
  size_t batch_bytes = 0;
  std::string cols, marks;  // of batch_keys

  auto flush = [&] {
    if (batch.empty()) return;
    if (batch.size() > 1) {
      std::string sql = head + cols + ") VALUES ";
      db::Args all;
      all.reserve(batch.size() * batch_keys.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        sql += i ? ",(" : "(";
        sql += marks;
        sql += ')';
        for (auto& v : batch[i]) all.push_back(std::move(v));
      }
      try {
        c.exec(sql, all);
        inserted += static_cast<long long>(batch.size());
        batch.clear();
        batch_bytes = 0;
        return;
      } catch (const db::err::IntegrityError&) {
      } catch (const db::err::DataError&) {
      }
      // The values were moved into the statement: take them back row by row.
      size_t k = 0;
      for (auto& row_args : batch)
        for (auto& v : row_args) v = std::move(all[k++]);
    }
    const std::string one = head + cols + ") VALUES (" + marks + ")";
    for (const auto& row_args : batch) {
      try {
        c.exec(one, row_args);
        ++inserted;
      } catch (const db::err::IntegrityError&) {
      } catch (const db::err::DataError&) {
      }
    }
    batch.clear();
    batch_bytes = 0;
  };

  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    keys.clear();
    db::Args args;
    size_t bytes = 0;
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (!columns.count(it.key())) continue;
      keys.push_back(it.key());
      args.push_back(bindable(it.value()));
      bytes += bound_size(args.back());
    }
    if (args.empty()) continue;
    if (keys != batch_keys || (batch.size() + 1) * keys.size() > kBatchValues || batch.size() >= kBatchRows ||
        batch_bytes + bytes > kBatchBytes) {
      flush();
      if (keys != batch_keys) {
        batch_keys = keys;
        cols.clear();
        marks.clear();
        for (size_t i = 0; i < keys.size(); ++i) {
          cols += (i ? "," : "") + quote_ident(keys[i]);
          marks += i ? ",%s" : "%s";
        }
      }
    }
    batch.push_back(std::move(args));
    batch_bytes += bytes;
  }
  flush();
  return inserted;
}

// The tables feature modules make on their first request, made now so that
// a backup's rows for them are not lost on a database that has none yet.
void ensure_module_tables(Services& s) {
  try {
    s.tx([](Connection& c) {
      party::ensure_party_tables(c);
      rosters::ensure_committee_table(c);
      portal::Tables().ensure(c);
    });
    docs::Tables().ensure(s);
  } catch (const std::exception&) {
  }
}

// Foreign-key checks off for the connection; the returned call puts them back.
std::function<void()> foreign_keys_off(Connection& c) {
  if (c.is_sqlite()) {
    json was = c.scalar("PRAGMA foreign_keys");
    c.try_exec("PRAGMA foreign_keys=OFF");
    const bool on = was.is_number() && was.get<long long>() != 0;
    return [&c, on] {
      if (on) c.try_exec("PRAGMA foreign_keys=ON");
    };
  }
  c.try_exec("SET FOREIGN_KEY_CHECKS=0");
  return [&c] { c.try_exec("SET FOREIGN_KEY_CHECKS=1"); };
}

// MySQL: each table's counter back to the lowest free value (a statement
// that commits on its own, so it runs after the unit of work).
void reset_counters(Connection& c, const std::vector<std::string>& tables) {
  if (c.is_sqlite()) return;
  for (const auto& t : tables) c.try_exec("ALTER TABLE " + quote_ident(t) + " AUTO_INCREMENT = 1");
}

long long count_of(const json& restored, const char* table) {
  auto it = restored.find(table);
  return it != restored.end() && it->is_number_integer() && it->get<long long>() > 0 ? it->get<long long>() : 0;
}

}  // namespace

namespace testing {
void fail_restore_before(const std::string& table) {
  std::lock_guard lk(g_seam_mu);
  g_fail_before = table;
}
}  // namespace testing

RestoreResult restore_dump(Services& s, const json& doc, long long caller_id) {
  ensure_module_tables(s);
  RestoreResult r;
  const json& backup = doc["tables"];
  db::ConnPtr conn = s.db();
  Connection& c = *conn;
  const auto tables = read_tables(c);
  std::optional<db::Row> kept_admin = c.one("SELECT * FROM users WHERE id=%s", {caller_id});
  c.commit();
  auto foreign_keys_back = foreign_keys_off(c);
  std::vector<std::string> wiped;
  std::string key;
  const std::string injected = fail_before();
  try {
    for (const auto& t : tables) {
      c.exec("DELETE FROM " + quote_ident(t.name));
      wiped.push_back(t.name);
    }
    if (c.is_sqlite()) c.try_exec("DELETE FROM sqlite_sequence");

    // DUMP_TABLES first, then the backup's other tables in its order; only
    // the database's own tables reach any statement.
    std::vector<std::string> order;
    for (auto name : dump_tables())
      if (backup.contains(std::string(name))) order.emplace_back(name);
    for (auto it = backup.begin(); it != backup.end(); ++it)
      if (std::find(dump_tables().begin(), dump_tables().end(), it.key()) == dump_tables().end())
        order.push_back(it.key());
    for (const auto& name : order) {
      const json& value = backup[name];
      const TableInfo* t = find_table(tables, name);
      if (value.is_object() && value.contains("error")) {
        r.restored[name] = -1;
        continue;
      }
      if (!t || !value.is_array()) {
        r.restored[name] = 0;
        continue;
      }
      if (!injected.empty() && injected == name) throw db::Error("injected failure before " + name);
      r.restored[name] = insert_rows(c, *t, value);
    }

    bool fallback = false;
    json users = c.scalar("SELECT COUNT(*) FROM users");
    if (kept_admin && users.is_number() && users.get<long long>() == 0) {
      if (const TableInfo* ut = find_table(tables, "users")) {
        json one = json::array({*kept_admin});
        fallback = insert_rows(c, *ut, one) == 1;
      }
    }
    r.restored["users_fallback"] = fallback ? 1 : 0;

    // Tokens signed before the restore are refused afterwards: a restored
    // key that is blank or the current one is replaced by a new one.
    key = text::strip(admin::read_setting(c, "jwt_secret"));
    if (key.empty() || key == s.get_secret()) {
      key = admin::make_rotated_key();
      admin::write_setting(c, "jwt_secret", key);
    }
    c.commit();
  } catch (const std::exception& e) {
    try {
      c.rollback();
    } catch (...) {
    }
    foreign_keys_back();
    fail(500, std::string("恢复失败，数据未改动：") + e.what());
  }
  reset_counters(c, wiped);
  foreign_keys_back();
  s.set_secret(key);
  for (const auto& w : wiped) r.wiped.push_back(w);
  r.users_restored = count_of(r.restored, "users");
  r.attachment_links_restored = count_of(r.restored, "attachments") + count_of(r.restored, "id_documents");
  return r;
}

ClearResult clear_database(Services& s, long long caller_id, const std::string& safety_name) {
  ClearResult r;
  db::ConnPtr conn = s.db();
  Connection& c = *conn;
  const auto tables = read_tables(c);
  c.commit();
  auto foreign_keys_back = foreign_keys_off(c);
  std::vector<std::string> counters;
  try {
    for (const auto& t : tables) {
      if (t.name == "users") continue;
      counters.push_back(t.name);
      try {
        auto res = t.name == "app_settings"
                       ? c.exec("DELETE FROM app_settings WHERE k NOT IN ('jwt_secret', 'backup_interval_hours', "
                                "'last_backup_at')")
                       : c.exec("DELETE FROM " + quote_ident(t.name));
        r.cleared[t.name] = res.rowcount;
      } catch (const db::Error&) {
        r.cleared[t.name] = -1;
      }
    }
    r.cleared["users_other"] = c.exec("DELETE FROM users WHERE id <> %s", {caller_id}).rowcount;
    // The users counter stays, as on MySQL: no new account takes a deleted one's id.
    if (c.is_sqlite()) c.try_exec("DELETE FROM sqlite_sequence WHERE name <> 'users'");
    c.try_exec("INSERT INTO op_logs (user_id, action, target_type, target_id, detail) VALUES (%s,%s,%s,%s,%s)",
               {caller_id, "clear_database", "system", nullptr, "backup=" + (safety_name.empty() ? "-" : safety_name)});
    c.commit();
  } catch (...) {
    try {
      c.rollback();
    } catch (...) {
    }
    foreign_keys_back();
    throw;
  }
  reset_counters(c, counters);
  foreign_keys_back();
  return r;
}

}  // namespace velso::api::backups
