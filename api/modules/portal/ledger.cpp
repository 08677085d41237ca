// The village ledger: entries, their running balance in entry order, the
// monthly and filtered summaries and the CSV export.
#include <cmath>
#include <cstdlib>
#include <functional>

#include "api/core/heavy_builds.hpp"
#include "api/db/listing.hpp"
#include "api/modules/portal/internal.hpp"
#include "api/modules/portal/portal.hpp"
#include "api/schema/columns.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace velso::api::portal {

namespace {

namespace F = http::F;

const http::Model kLedgerIn("LedgerIn",
                            {F::str("type").dflt("expense").max_length(64),
                             schema::field("ledger_records", "amount").dflt(0).blank_to_null(),
                             schema::field("ledger_records", "record_date"), F::str("note").dflt("").max_length(2000)});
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
    parts.push_back(db::any_contains_sql({"note", "category"}, f.q));
    std::string like = db::contains_pattern(f.q);
    args.push_back(like);
    args.push_back(like);
  }
  return text::join(parts, " AND ");
}

// Income, expense and count over the entries that pass cond (every entry
// when it is empty), as select items named prefix_in, prefix_out and
// prefix_n; cond's arguments are appended once for each of its uses. The
// type is tested first, so a row meets each text test at most twice.
std::string summary_columns(const std::string& cond, const db::Args& cond_args, const std::string& prefix,
                            db::Args& args) {
  std::string also = cond.empty() ? "" : " AND (" + cond + ")";
  auto sum = [&](const char* type_test, const char* name) {
    return "COALESCE(SUM(CASE WHEN " + std::string(type_test) + also + " THEN ROUND(amount * 100) ELSE 0 END), 0) AS " +
           prefix + name;
  };
  std::string cols = sum("type = 'income'", "_in") + ", " + sum("type <> 'income'", "_out") + ", " +
                     (cond.empty() ? "COUNT(*)" : "COALESCE(SUM(CASE WHEN " + cond + " THEN 1 ELSE 0 END), 0)") +
                     " AS " + prefix + "_n";
  if (!cond.empty())
    for (int i = 0; i < 3; ++i) args.insert(args.end(), cond_args.begin(), cond_args.end());
  return cols;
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

// One entry as the walk sees it (valid during the visit only); a null
// column is nothing.
struct EntryView {
  std::string id;  // numbers are copied: a buffered row writes their text to one scratch place
  std::optional<std::string> created_by;
  std::string_view type, category, note;
  std::optional<std::string_view> record_date, created_at, updated_at;
  long long amount = 0, balance = 0;  // cents
};

std::optional<std::string_view> view_at(const db::RowView& r, size_t i, size_t max_len) {
  if (r.is_null(i)) return std::nullopt;
  return r.text(i).substr(0, max_len);
}

// Visits the entries passing the filter, newest first, each with its
// running balance (the balance just after it in id order): the whole
// ledger's sum comes with the first row, and every entry walked takes its
// own amount off it. `start` gets the number of entries before the first
// visit. One statement, so the sum and the rows are of one moment.
void walk_ledger(Connection& conn, const LedgerFilter& f, const std::function<void(long long)>& start,
                 const std::function<void(const EntryView&)>& visit) {
  db::Args args;
  std::string cond = ledger_condition(f, args);
  std::string hit = cond.empty() ? "1" : "CASE WHEN " + cond + " THEN 1 ELSE 0 END";
  bool first = true;
  long long balance = 0;
  auto whole_text = [](std::string_view v) { return std::llround(std::strtod(std::string(v).c_str(), nullptr)); };
  // An integer column is read as text without number formatting.
  std::string cents = conn.is_sqlite() ? "CAST(ROUND(amount * 100) AS INTEGER)" : "ROUND(amount * 100)";
  conn.for_each(
      "SELECT id, type, category, " + cents + " AS cents, record_date, note, created_by, created_at, updated_at, " + hit +
          " AS hit, (SELECT COALESCE(SUM(CASE WHEN type = 'income' THEN ROUND(amount * 100) "
          "ELSE -ROUND(amount * 100) END), 0) FROM ledger_records) AS sum_cents, "
          "(SELECT COUNT(*) FROM ledger_records) AS n FROM ledger_records ORDER BY id DESC",
      args, [&](const db::RowView& r) {
        if (first) {
          first = false;
          balance = whole_text(r.text(10));
          start(whole_text(r.text(11)));
        }
        EntryView e;
        e.type = r.text(1);
        e.amount = whole_text(r.text(3));
        e.balance = balance;
        balance -= e.type == "income" ? e.amount : -e.amount;
        if (r.text(9) != "1") return;
        e.id = r.text(0);
        e.category = r.text(2);
        e.record_date = view_at(r, 4, 10);
        e.note = r.text(5);
        if (!r.is_null(6)) e.created_by = std::string(r.text(6));
        e.created_at = view_at(r, 7, 19);
        e.updated_at = view_at(r, 8, 19);
        visit(e);
      });
}

// {"items": [...], "total": n} written directly: the list can hold every
// entry of the ledger.
std::string ledger_reply(Connection& conn, const LedgerFilter& f) {
  constexpr size_t kItemBytes = 320;  // a typical item, so that the reply is allocated once
  std::string out = "{\"items\":[";
  size_t count = 0;
  auto text = [&](const std::optional<std::string_view>& v) {
    if (v)
      jsonwrite::append_string(out, *v);
    else
      out += "null";
  };
  auto stamp = [&](const std::optional<std::string_view>& v) {
    size_t at = out.size();
    text(v);
    if (v && v->size() > 10 && out[at + 11] == 'T') out[at + 11] = ' ';  // MySQL date-times come in ISO form
  };
  bool everything = !f.month && f.type.empty() && f.q.empty();
  auto start = [&](long long n) {
    if (everything) out.reserve(64 + static_cast<size_t>(n) * kItemBytes);
  };
  walk_ledger(conn, f, start, [&](const EntryView& e) {
    if (count++) out += ',';
    out += "{\"id\":";
    out += e.id;
    out += ",\"type\":";
    jsonwrite::append_string(out, e.type);
    out += ",\"category\":";
    jsonwrite::append_string(out, e.category);
    out += ",\"amount\":";
    append_yuan(out, e.amount);
    out += ",\"record_date\":";
    text(e.record_date);
    out += ",\"note\":";
    jsonwrite::append_string(out, e.note);
    out += ",\"created_by\":";
    out += e.created_by ? *e.created_by : "null";
    out += ",\"created_at\":";
    stamp(e.created_at);
    out += ",\"updated_at\":";
    stamp(e.updated_at);
    out += ",\"running_balance\":";
    append_yuan(out, e.balance);
    out += '}';
  });
  out += "],\"total\":" + std::to_string(count) + "}";
  return out;
}

// A text cell as a spreadsheet reads it: never a formula.
std::string csv_text(std::string_view s) {
  std::string v(s);
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) v = "'" + v;
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  return "\"" + text::replace_all(v, "\"", "\"\"") + "\"";
}

std::string ledger_csv(Connection& conn, const LedgerFilter& f) {
  std::string out = "\xEF\xBB\xBF编号,类型,日期,摘要,金额,流水结余\r\n";
  walk_ledger(conn, f, [](long long) {}, [&](const EntryView& e) {
    out += e.id;
    out += ',';
    out += e.type == "income" ? "收入" : "支出";
    out += ',';
    out += csv_text(e.record_date.value_or(""));
    out += ',';
    out += csv_text(e.note);
    out += ',';
    out += yuan_text(e.amount);
    out += ',';
    out += yuan_text(e.balance);
    out += "\r\n";
  });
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
      db::Args month_args, filter_args, args;
      std::string month_cond = ledger_condition(month_only, month_args);
      std::string filter_cond = ledger_condition(f, filter_args);
      // Appended one after the other: the arguments follow the placeholders.
      std::string cols = summary_columns("", {}, "t", args);
      if (!month_cond.empty()) cols += ", " + summary_columns(month_cond, month_args, "m", args);
      if (!filter_cond.empty()) cols += ", " + summary_columns(filter_cond, filter_args, "f", args);
      auto row = conn.one("SELECT " + cols + " FROM ledger_records", args);
      json total = summary_object(*row, "t");
      json month = month_cond.empty() ? total : summary_object(*row, "m");
      json filtered = filter_cond.empty() ? total : summary_object(*row, "f");
      return ok({{"total", total}, {"month", month}, {"filtered", filtered}});
    });
  });

  declare(app, s, "GET", "/api/portal/ledger/records", {.query = &kLedgerQuery, .check = finance}, [&st](Ctx& c) {
    LedgerFilter f = ledger_filter(c.query);
    std::string reply = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      return ledger_reply(conn, f);
    });
    return Response::bytes(std::move(reply), "application/json");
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
    const auto place = c.s.heavy_builds().enter();
    std::string csv = c.s.tx([&](Connection& conn) {
      st.tables.ensure(conn);
      return ledger_csv(conn, f);
    });
    Response r = Response::bytes(std::move(csv), "text/csv; charset=utf-8");
    r.headers.emplace_back("Content-Disposition", attachment_disposition("ledger.csv"));
    return r;
  });
}

}  // namespace velso::api::portal
