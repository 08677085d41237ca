// The village ledger: entries, their running balance in entry order, the
// monthly and filtered summaries and the CSV export.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "api/db/listing.hpp"
#include "api/modules/portal/internal.hpp"
#include "api/modules/portal/portal.hpp"
#include "api/util/text.hpp"

namespace velso::api::portal {

namespace {

namespace F = http::F;

const http::Model kLedgerIn("LedgerIn",
                            {F::str("type").dflt("expense").max_length(64),
                             F::number("amount").dflt(0).blank_to_null().le(kMaxAmount), F::date("record_date"),
                             F::str("note").dflt("").max_length(2000)});
const http::Model kLedgerQuery("LedgerQuery", {F::str("month").dflt(""), F::str("type").dflt(""), F::str("q").dflt("")});

struct LedgerFilter {
  std::optional<MonthRange> month;
  std::string type;  // "income", "expense" or "" for both
  std::string q;
};

LedgerFilter ledger_filter(const http::Fields& q) {
  LedgerFilter f;
  f.month = month_range(q.str("month"));
  std::string type = q.str("type");
  if (type == "income" || type == "expense") f.type = type;
  f.q = text::strip(q.str("q"));
  return f;
}

// The SQL condition of the filter ("" when it selects every entry).
std::string ledger_condition(const LedgerFilter& f, db::Args& args) {
  std::vector<std::string> parts;
  if (f.month) parts.push_back(month_condition("record_date", *f.month, args));
  if (!f.type.empty()) {
    parts.push_back("type = %s");
    args.push_back(f.type);
  }
  if (!f.q.empty()) {
    parts.push_back("(note LIKE %s ESCAPE '!' OR category LIKE %s ESCAPE '!')");
    std::string like = db::contains_pattern(f.q);
    args.push_back(like);
    args.push_back(like);
  }
  return text::join(parts, " AND ");
}

// Income, expense and count over the entries of a condition, as select
// items named prefix_in, prefix_out and prefix_n; the condition's arguments
// are appended once for each use.
std::string summary_columns(const std::string& cond, const db::Args& cond_args, const std::string& prefix,
                            db::Args& args) {
  if (cond.empty())
    return "COALESCE(SUM(CASE WHEN type = 'income' THEN ROUND(amount * 100) ELSE 0 END), 0) AS " + prefix +
           "_in, COALESCE(SUM(CASE WHEN type <> 'income' THEN ROUND(amount * 100) ELSE 0 END), 0) AS " + prefix +
           "_out, COUNT(*) AS " + prefix + "_n";
  for (int i = 0; i < 3; ++i) args.insert(args.end(), cond_args.begin(), cond_args.end());
  return "COALESCE(SUM(CASE WHEN (" + cond + ") AND type = 'income' THEN ROUND(amount * 100) ELSE 0 END), 0) AS " +
         prefix + "_in, COALESCE(SUM(CASE WHEN (" + cond +
         ") AND type <> 'income' THEN ROUND(amount * 100) ELSE 0 END), 0) AS " + prefix +
         "_out, COALESCE(SUM(CASE WHEN " + cond + " THEN 1 ELSE 0 END), 0) AS " + prefix + "_n";
}

long long whole(const json& v) {
  if (v.is_number()) return std::llround(v.get<double>());
  if (v.is_string()) return std::atoll(v.get_ref<const std::string&>().c_str());
  return 0;
}

json summary_object(const db::Row& r, const std::string& prefix) {
  long long in = whole(r[prefix + "_in"]), out = whole(r[prefix + "_out"]);
  return {{"income", yuan(in)}, {"expense", yuan(out)}, {"balance", yuan(in - out)}, {"count", whole(r[prefix + "_n"])}};
}

std::string stamp_of(std::string_view v) {
  std::string s(v.substr(0, std::min<size_t>(v.size(), 19)));
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s;
}

json int_or_null(const db::RowView& r, size_t i) {
  if (r.is_null(i)) return nullptr;
  return std::atoll(std::string(r.text(i)).c_str());
}

struct LedgerEntry {
  json item;
  long long amount = 0, balance = 0;
};

// The entries passing the filter, newest first, each with its running
// balance: one walk over every entry in id order.
std::vector<LedgerEntry> ledger_entries(Connection& conn, const LedgerFilter& f) {
  db::Args args;
  std::string cond = ledger_condition(f, args);
  std::string hit = cond.empty() ? "1" : "CASE WHEN " + cond + " THEN 1 ELSE 0 END";
  std::vector<LedgerEntry> out;
  long long balance = 0;
  conn.for_each(
      "SELECT id, type, category, amount, record_date, note, created_by, created_at, updated_at, " + hit +
          " AS hit FROM ledger_records ORDER BY id",
      args, [&](const db::RowView& r) {
        std::string type(r.text(1));
        long long cents = cents_of_text(r.text(3));
        balance += type == "income" ? cents : -cents;
        if (r.text(9) != "1") return;
        std::string_view date = r.text(4);
        json item = {{"id", int_or_null(r, 0)},
                     {"type", type},
                     {"category", std::string(r.text(2))},
                     {"amount", yuan(cents)},
                     {"record_date", r.is_null(4) ? json(nullptr) : json(std::string(date.substr(0, 10)))},
                     {"note", std::string(r.text(5))},
                     {"created_by", int_or_null(r, 6)},
                     {"created_at", r.is_null(7) ? json(nullptr) : json(stamp_of(r.text(7)))},
                     {"updated_at", r.is_null(8) ? json(nullptr) : json(stamp_of(r.text(8)))},
                     {"running_balance", yuan(balance)}};
        out.push_back({std::move(item), cents, balance});
      });
  std::reverse(out.begin(), out.end());
  return out;
}

// A text cell as a spreadsheet reads it: never a formula.
std::string csv_text(const std::string& s) {
  std::string v = s;
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) v = "'" + v;
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  return "\"" + text::replace_all(v, "\"", "\"\"") + "\"";
}

std::string ledger_csv(const std::vector<LedgerEntry>& entries) {
  std::string out = "\xEF\xBB\xBF";
  out += "编号,类型,日期,摘要,金额,流水结余\r\n";
  for (const auto& e : entries) {
    const json& it = e.item;
    out += it["id"].dump();
    out += ',';
    out += it["type"] == "income" ? "收入" : "支出";
    out += ',';
    out += csv_text(it["record_date"].is_string() ? it["record_date"].get<std::string>() : "");
    out += ',';
    out += csv_text(it["note"].get<std::string>());
    out += ',';
    out += yuan_text(e.amount);
    out += ',';
    out += yuan_text(e.balance);
    out += "\r\n";
  }
  return out;
}

struct LedgerBody {
  std::string type;
  long long cents = 0;
  std::string record_date, note;
};

// Normalised and checked before anything is read.
LedgerBody ledger_body(const http::Fields& b) {
  LedgerBody e;
  e.type = b.str("type") == "income" ? "income" : "expense";
  e.cents = cents_of(b["amount"]);
  e.note = text::strip(b.str("note"));
  if (e.cents <= 0) fail(400, "金额必须大于 0");
  if (e.note.empty()) fail(400, "请填写摘要");
  if (b.is_null("record_date")) fail(400, "请填写有效日期");
  e.record_date = b.str("record_date");
  e.note = text::utf8_prefix(e.note, 255);
  return e;
}

}  // namespace

void register_ledger(http::App& app, Services& s, PortalState& st) {
  const auto finance = &require_portal_finance;
  const auto write = &require_portal_write;

  declare(app, s, "GET", "/api/portal/ledger/summary", {.query = &kLedgerQuery, .check = finance}, [&st](Ctx& c) {
    LedgerFilter f = ledger_filter(c.query);
    LedgerFilter month_only;
    month_only.month = f.month;
    return c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      db::Args args, month_args, filter_args;
      std::string month_cond = ledger_condition(month_only, month_args);
      std::string filter_cond = ledger_condition(f, filter_args);
      // One after the other: the arguments follow the placeholders' order.
      std::string cols = summary_columns("", {}, "t", args);
      cols += ", " + summary_columns(month_cond, month_args, "m", args);
      cols += ", " + summary_columns(filter_cond, filter_args, "f", args);
      auto row = conn.one("SELECT " + cols + " FROM ledger_records", args);
      return ok({{"total", summary_object(*row, "t")},
                 {"month", summary_object(*row, "m")},
                 {"filtered", summary_object(*row, "f")}});
    });
  });

  declare(app, s, "GET", "/api/portal/ledger/records", {.query = &kLedgerQuery, .check = finance}, [&st](Ctx& c) {
    LedgerFilter f = ledger_filter(c.query);
    auto entries = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      return ledger_entries(conn, f);
    });
    json items = json::array();
    for (auto& e : entries) items.push_back(std::move(e.item));
    size_t total = items.size();
    return ok({{"items", std::move(items)}, {"total", total}});
  });

  declare(app, s, "POST", "/api/portal/ledger/records", {.body = &kLedgerIn, .check = write}, [&st](Ctx& c) {
    LedgerBody e = ledger_body(c.body);
    long long id = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      return conn
          .exec("INSERT INTO ledger_records (type, category, amount, record_date, note, created_by) "
                "VALUES (%s,'',%s,%s,%s,%s)",
                {e.type, yuan_text(e.cents), e.record_date, e.note, c.me().id})
          .lastrowid;
    });
    c.s.write_log(c.me().id, "create", "ledger_records", id, text::utf8_prefix(e.note, 80));
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/portal/ledger/records/{rid}", {.body = &kLedgerIn, .check = write}, [&st](Ctx& c) {
    long long rid = c.path_int("rid");
    LedgerBody e = ledger_body(c.body);
    c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      auto r = conn.exec(
          "UPDATE ledger_records SET type=%s, category='', amount=%s, record_date=%s, note=%s, "
          "updated_at=CURRENT_TIMESTAMP WHERE id=%s",
          {e.type, yuan_text(e.cents), e.record_date, e.note, rid});
      if (r.rowcount <= 0) fail(404, "记录不存在");
    });
    c.s.write_log(c.me().id, "update", "ledger_records", rid, text::utf8_prefix(e.note, 80));
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/portal/ledger/records/{rid}", {.check = write}, [&st](Ctx& c) {
    long long rid = c.path_int("rid");
    c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      if (conn.exec("DELETE FROM ledger_records WHERE id=%s", {rid}).rowcount <= 0) fail(404, "记录不存在");
    });
    c.s.write_log(c.me().id, "delete", "ledger_records", rid, "");
    return ok({{"ok", true}});
  });

  declare(app, s, "GET", "/api/portal/ledger/export.csv", {.query = &kLedgerQuery, .check = finance}, [&st](Ctx& c) {
    LedgerFilter f = ledger_filter(c.query);
    auto entries = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      return ledger_entries(conn, f);
    });
    Response r = Response::bytes(ledger_csv(entries), "text/csv; charset=utf-8");
    r.headers.emplace_back("Content-Disposition", attachment_disposition("ledger.csv"));
    return r;
  });
}

}  // namespace velso::api::portal
