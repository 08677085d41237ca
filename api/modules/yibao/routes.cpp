// The eleven routes under /api/yibao/. Viewers see ID-card and phone numbers
// masked everywhere, the export included, and their number searches are
// counted like every masked search.
#include <iterator>
#include <memory>
#include <set>

#include "api/core/server.hpp"
#include "api/db/listing.hpp"
#include "api/http/download.hpp"
#include "api/modules/yibao/yibao_store.hpp"
#include "api/registry/residents_common.hpp"
#include "api/xlsx/writer.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace velso::api::yibao_store {

namespace {

namespace F = http::F;

const http::Model kListQuery("YibaoListQuery", {
                                                   F::str("q").dflt("").max_length(200),
                                                   F::str("status").dflt("").max_length(32),
                                                   F::integer("light").dflt(0),
                                                   F::integer("page").dflt(0),
                                                   F::integer("page_size").dflt(0).ge(0).le(100000),
                                               });
const http::Model kIdCardsIn("IdCardsIn", {F::list("id_cards", http::Type::Str).dflt(json::array()).max_items(20000)});
const http::Model kCaptureIn("CaptureIn", {
                                              F::str("resident_id").dflt("").max_length(64),
                                              F::str("name").dflt("").max_length(64),
                                              F::str("id_card").dflt("").max_length(32),
                                              F::str("group_name").dflt("").max_length(64),
                                              F::str("phone").dflt("").max_length(32),
                                              F::object("pages").dflt(json::object()),
                                          });
const http::Model kStatusIn("StatusIn", {F::str("status").dflt("待查").max_length(32)});
const http::Model kClearIn("ClearIn", {F::str("mode").dflt("").max_length(64)});
const http::Model kPrefsIn("PrefsIn", {F::str("query_url").dflt("").max_length(512), F::integer("auto_batch").dflt(1)});
const http::Model kMigrateIn("MigrateIn", {F::list("persons").dflt(json::array())});
const http::Model kExportIn("ExportIn", {F::list("person_ids", http::Type::Int).dflt(json::array()).max_items(100000),
                                         F::list("pages", http::Type::Str).dflt(nullptr)});

constexpr const char* kPersonColumns =
    "id, resident_id, name, id_card, group_name, phone, status, captured_at, updated_at, note";

bool plain_for(const Ctx& c) { return Services::can_see_plain(c.me(), true); }

// A person row of kPersonColumns as JSON text, as the row's document would
// dump with the numbers masked unless plain; the closing brace is left off.
void write_person(std::string& out, const db::RowView& r, bool plain) {
  static constexpr const char* kKeys[] = {"{\"id\":",        ",\"resident_id\":", ",\"name\":",
                                          ",\"id_card\":",   ",\"group_name\":",  ",\"phone\":",
                                          ",\"status\":",    ",\"captured_at\":", ",\"updated_at\":",
                                          ",\"note\":"};
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    out += kKeys[i];
    if (r.is_null(i)) {
      out += "null";
    } else if (i == 0) {
      out += r.text(0);
    } else if (!plain && i == 3) {
      jsonwrite::append_string(out, Services::mask_id_card(std::string(r.text(i)), false));
    } else if (!plain && i == 5) {
      jsonwrite::append_string(out, Services::mask_phone(std::string(r.text(i)), false));
    } else {
      jsonwrite::append_string(out, r.text(i));
    }
  }
}

json person_row(Connection& conn, long long id) {
  auto r = conn.one(std::string("SELECT ") + kPersonColumns + " FROM yibao_person WHERE id=%s", {id});
  return r ? *r : json(nullptr);
}

json detail(Connection& conn, long long id, bool plain) {
  json row = person_row(conn, id);
  if (row.is_null()) fail(404, "记录不存在");
  return {{"person", served_person(std::move(row), plain)}, {"pages", person_pages(conn, id)}};
}

json zero_counts() {
  return {{std::string(yibao::kPending), 0}, {std::string(yibao::kCaptured), 0}, {std::string(yibao::kNotFound), 0}};
}

json status_counts(Connection& conn) {
  json counts = zero_counts();
  try {
    for (auto& r : conn.query("SELECT status, COUNT(*) AS n FROM yibao_person GROUP BY status")) {
      std::string k = counted_status(db::text_of(r, "status"));
      long long n = r["n"].is_number() ? r["n"].get<long long>() : 0;
      counts[k] = (counts.contains(k) ? counts[k].get<long long>() : 0) + n;
    }
  } catch (const std::exception&) {
    return zero_counts();
  }
  return counts;
}

Response list_persons(Ctx& c, Schema& schema) {
  schema.ensure();
  const bool plain = plain_for(c);
  const std::string q = text::strip(c.query.str("q"));
  const std::string status = text::strip(c.query.str("status"));
  if (!plain) c.s.limit_number_search(c.me(), q);
  const bool light = c.query.int_or("light", 0) != 0;
  const long long size = c.query.int_or("page_size", 0);
  const long long page = std::max(1LL, c.query.int_or("page", 0));

  std::vector<std::string> where;
  db::Args args;
  if (!q.empty()) {
    where.push_back(db::any_contains_sql({"name", "id_card", "group_name"}, q));
    const std::string pat = db::contains_pattern(q);
    args.insert(args.end(), {pat, pat, pat});
  }
  if (!status.empty() && status != "全部") {
    where.push_back("status=%s");
    args.push_back(status);
  }
  const std::string filter = db::where_sql(where);

  const std::string order = " ORDER BY CASE status WHEN '待查' THEN 0 WHEN '已收录' THEN 1 ELSE 2 END, id";
  std::string reply = c.s.tx([&](Connection& conn) {
    const json counts = status_counts(conn);
    std::string window;
    db::Args page_args = args;
    long long total = 0;
    if (size > 0) {
      total = conn.scalar("SELECT COUNT(*) FROM yibao_person" + filter, args).get<long long>();
      window = " LIMIT %s OFFSET %s";
      db::append_page(page_args, page, size);
    }

    long long stored = 0;
    for (const auto& [k, n] : counts.items()) stored += n.get<long long>();
    std::string out;
    out.reserve(size_t(std::clamp(size > 0 ? size : stored, 0LL, 200000LL)) * (light ? 320 : 720) + 256);
    out += "{\"items\":[";
    // A window is chosen on the ids alone and its persons read after.
    const std::string select =
        size > 0 ? std::string("SELECT ") + kPersonColumns +
                       " FROM yibao_person JOIN (SELECT id AS w_id, CASE status WHEN '待查' THEN 0 WHEN '已收录' THEN 1 "
                       "ELSE 2 END AS w_rank FROM yibao_person" +
                       filter + " ORDER BY w_rank, id" + window + ") w ON w.w_id = id ORDER BY w.w_rank, id"
                 : std::string("SELECT ") + kPersonColumns + " FROM yibao_person" + filter + order;
    std::unordered_map<long long, Summary> sums;
    const Summary none;
    auto close_item = [&](long long id) {
      if (!light) {
        auto s = sums.find(id);
        (s == sums.end() ? none : s->second).write_to(out);
      }
      out += '}';
    };
    long long n = 0;
    if (light || (size <= 0 && where.empty())) {
      // The whole list reads whole tables, which is quicker than many look-ups.
      if (!light) sums = read_summaries(conn, {});
      conn.for_each(select, page_args, [&](const db::RowView& r) {
        if (n++) out += ',';
        write_person(out, r, plain);
        close_item(r.integer(0));
      });
    } else {
      // A page or a filtered list: its persons first, then the rows of those
      // persons (of all when the list is long).
      std::vector<long long> ids;
      std::vector<size_t> ends;
      std::string heads;
      conn.for_each(select, page_args, [&](const db::RowView& r) {
        ids.push_back(r.integer(0));
        write_person(heads, r, plain);
        ends.push_back(heads.size());
      });
      if (!ids.empty()) sums = read_summaries(conn, size <= 0 && ids.size() > 2000 ? std::vector<long long>{} : ids);
      for (size_t i = 0, from = 0; i < ids.size(); from = ends[i++]) {
        if (i) out += ',';
        out.append(heads, from, ends[i] - from);
        close_item(ids[i]);
      }
      n = static_cast<long long>(ids.size());
    }
    if (size <= 0) total = n;
    out += "],\"total\":" + std::to_string(total);
    out += ",\"page\":" + std::to_string(size > 0 ? page : 1);
    out += ",\"page_size\":" + std::to_string(size > 0 ? size : total);
    out += ",\"counts\":" + http::dump(counts) + "}";
    return out;
  });
  return Response::bytes(std::move(reply), "application/json");
}

Response by_id_cards(Ctx& c, Schema& schema) {
  schema.ensure();
  const bool plain = plain_for(c);
  std::vector<std::string> numbers;
  std::set<std::string> seen;
  for (const auto& v : c.body["id_cards"]) {
    std::string n = text::strip(v.is_string() ? v.get<std::string>() : "");
    if (!n.empty() && seen.insert(n).second) numbers.push_back(n);
  }
  if (!plain)
    for (const auto& n : numbers) c.s.limit_number_search(c.me(), n);
  json items = json::array(), by = json::object();
  if (!numbers.empty()) {
    c.s.tx([&](Connection& conn) {
      constexpr size_t kChunk = 500;
      for (size_t at = 0; at < numbers.size(); at += kChunk) {
        size_t n = std::min(kChunk, numbers.size() - at);
        db::Args a(numbers.begin() + at, numbers.begin() + at + n);
        for (auto& r : conn.query(std::string("SELECT ") + kPersonColumns + " FROM yibao_person WHERE id_card IN (" +
                                      registry::placeholders(n) + ") ORDER BY id",
                                  a)) {
          const std::string key = db::text_of(r, "id_card");
          json item = served_person(std::move(r), plain);
          by[key] = item;
          items.push_back(std::move(item));
        }
      }
    });
  }
  return ok({{"items", std::move(items)}, {"by_id_card", std::move(by)}});
}

Response by_id_card(Ctx& c, Schema& schema) {
  schema.ensure();
  const bool plain = plain_for(c);
  const std::string number = text::strip(c.path("id_card"));
  if (!plain) c.s.limit_number_search(c.me(), number);
  return ok(c.s.tx([&](Connection& conn) -> json {
    auto found = conn.scalar("SELECT id FROM yibao_person WHERE id_card=%s", {number});
    if (found.is_null()) return {{"person", nullptr}, {"pages", json::object()}};
    return detail(conn, found.get<long long>(), plain);
  }));
}

// The capture's body: bounded before it is parsed.
http::Fields capture_body(Ctx& c) {
  if (c.req.body.size() > yibao::kMaxCaptureBytes) fail(413, "收录数据过大（上限 2 MB）");
  json errors = json::array();
  http::Fields body = http::read_json_body(c.req.body, kCaptureIn, c.raw_body, errors);
  if (!errors.empty()) throw HttpError(422, errors);
  return body;
}

PersonIn person_in(const http::Fields& b) {
  return {b.str("resident_id"), b.str("name"), b.str("id_card"), b.str("group_name"), b.str("phone")};
}

Response capture(Ctx& c, Schema& schema) {
  schema.ensure();
  const http::Fields body = capture_body(c);
  const json& pages = body["pages"];
  check_pages(pages);
  const PersonIn in = person_in(body);
  json counts = json::object();
  std::string status;
  const long long pid = c.s.tx([&](Connection& conn) {
    const long long id = upsert_person(conn, in, std::nullopt);
    const std::string now = clock::now_local_stamp();
    long long kept = 0;
    for (const auto& page : yibao::PAGE_SPECS) {
      const std::string key(page.key);
      long long n = save_page(conn, id, page, pages.contains(key) ? pages[key] : json::array(), now);
      counts[key] = n;
      kept += n;
    }
    status = std::string(kept > 0 ? yibao::kCaptured : yibao::kNotFound);
    conn.exec("UPDATE yibao_person SET status=%s, updated_at=%s, captured_at=%s WHERE id=%s", {status, now, now, id});
    return id;
  });
  c.s.write_log(c.me().id, "yibao_capture", "yibao_person", pid, in.id_card);
  return ok({{"person_id", pid}, {"counts", std::move(counts)}, {"status", status}});
}

Response set_status(Ctx& c, Schema& schema) {
  schema.ensure();
  const long long id = c.path_int("person_id");
  const std::string sent = c.body.str("status");
  std::string status = text::strip(sent);
  if (status.empty()) status = std::string(yibao::kPending);
  c.s.tx([&](Connection& conn) {
    if (!conn.one("SELECT id FROM yibao_person WHERE id=%s", {id})) fail(404, "记录不存在");
    conn.exec("UPDATE yibao_person SET status=%s, updated_at=%s WHERE id=%s", {status, clock::now_local_stamp(), id});
  });
  c.s.write_log(c.me().id, "yibao_status", "yibao_person", id, sent);
  return ok({{"ok", true}});
}

// Deletes every row of the three page tables; a failing table is skipped.
long long delete_page_rows(Connection& conn) {
  long long n = 0;
  for (const auto& page : yibao::PAGE_SPECS) {
    try {
      n += std::max<int64_t>(0, conn.exec("DELETE FROM " + std::string(page.table)).rowcount);
    } catch (const db::Error&) {
    }
  }
  return n;
}

Response clear(Ctx& c, Schema& schema) {
  schema.ensure();
  const std::string sent = text::strip(c.body.str("mode"));
  std::string mode = text::to_lower_ascii(sent);
  if (mode.empty()) mode = "all";
  const bool reset = mode == "pages" || mode == "keep_roster" || mode == "reset";
  if (!reset && mode != "all") fail(400, "未知清空方式: " + sent);
  long long persons = 0, rows = 0;
  c.s.tx([&](Connection& conn) {
    rows = delete_page_rows(conn);
    if (reset)
      persons = conn.exec("UPDATE yibao_person SET status=%s, captured_at=NULL, updated_at=%s",
                          {std::string(yibao::kPending), clock::now_local_stamp()})
                    .rowcount;
    else
      persons = conn.exec("DELETE FROM yibao_person").rowcount;
  });
  persons = std::max(0LL, persons);
  c.s.write_log(c.me().id, "yibao_clear", "yibao_person", 0,
                "mode=" + mode + "; persons=" + std::to_string(persons) + "; pages=" + std::to_string(rows));
  return ok({{"ok", true}, {"mode", mode}, {"persons", persons}, {"pages", rows}});
}

json read_prefs(Connection& conn) {
  auto r = conn.one("SELECT query_url, auto_batch FROM yibao_prefs WHERE id=1");
  std::string url = r ? text::strip(db::text_of(*r, "query_url")) : "";
  long long batch = r && (*r)["auto_batch"].is_number() ? (*r)["auto_batch"].get<long long>() : 0;
  return {{"query_url", url.empty() ? yibao::default_query_url() : url}, {"auto_batch", batch ? batch : 1}};
}

Response get_prefs(Ctx& c, Schema& schema) {
  schema.ensure();
  return ok(c.s.tx([](Connection& conn) { return read_prefs(conn); }));
}

Response put_prefs(Ctx& c, Schema& schema) {
  schema.ensure();
  const std::string url = text::strip(c.body.str("query_url"));
  if (!url.empty() && !yibao::is_web_address(url)) fail(400, "查询网址须为 http:// 或 https:// 网址");
  const long long batch = std::clamp(c.body.int_or("auto_batch", 1), 1LL, 9999LL);
  c.s.tx([&](Connection& conn) {
    if (conn.exec("UPDATE yibao_prefs SET query_url=%s, auto_batch=%s WHERE id=1", {url, batch}).rowcount <= 0)
      conn.exec("INSERT INTO yibao_prefs (id, query_url, auto_batch) VALUES (1, %s, %s)", {url, batch});
  });
  return ok({{"ok", true}, {"query_url", url}, {"auto_batch", batch}});
}

// One entry of an older store: its person and pages.
struct Migrated {
  PersonIn person;
  json pages = json::object();
  std::optional<std::string> status, captured_at;
};

std::string text_field(const json& m, const char* key, size_t width) {
  auto it = m.find(key);
  return it == m.end() ? "" : text::utf8_prefix(text::strip(value_text(*it)), width);
}

std::vector<Migrated> migrated_entries(const json& persons) {
  std::vector<Migrated> out;
  for (const auto& entry : persons) {
    if (!entry.is_object()) continue;
    const json& p = entry.contains("person") && entry["person"].is_object() ? entry["person"] : entry;
    Migrated m;
    m.person.id_card = text::strip(value_text(p.value("id_card", json(""))));
    if (m.person.id_card.empty() || text::utf8_length(m.person.id_card) > 32) continue;
    m.person.resident_id = text_field(p, "resident_id", 64);
    m.person.name = text_field(p, "name", 64);
    m.person.group_name = text_field(p, "group_name", 64);
    m.person.phone = text_field(p, "phone", 32);
    if (entry.contains("pages") && entry["pages"].is_object()) m.pages = entry["pages"];
    check_pages(m.pages);
    if (p.contains("status") && !p["status"].is_null()) m.status = text_field(p, "status", 32);
    if (p.contains("captured_at") && !p["captured_at"].is_null()) m.captured_at = text_field(p, "captured_at", 32);
    out.push_back(std::move(m));
  }
  return out;
}

Response migrate(Ctx& c, Schema& schema) {
  schema.ensure();
  const std::vector<Migrated> entries = migrated_entries(c.body["persons"]);
  c.s.tx([&](Connection& conn) {
    for (const auto& m : entries) {
      const std::string given = m.status ? *m.status : "";
      const std::string status = given.empty() ? std::string(yibao::kCaptured) : given;
      const long long id = upsert_person(conn, m.person, status);
      const std::string now = clock::now_local_stamp();
      for (const auto& page : yibao::PAGE_SPECS) {
        const std::string key(page.key);
        save_page(conn, id, page, m.pages.contains(key) ? m.pages[key] : json::array(), now);
      }
      if (m.status || m.captured_at) {
        const std::string at = m.captured_at && !m.captured_at->empty() ? *m.captured_at : now;
        conn.exec("UPDATE yibao_person SET status=%s, captured_at=%s WHERE id=%s", {status, at, id});
      }
    }
  });
  const long long n = static_cast<long long>(entries.size());
  c.s.write_log(c.me().id, "yibao_migrate", "yibao_person", 0, "count=" + std::to_string(n));
  return ok({{"ok", true}, {"count", n}});
}

Response export_persons(Ctx& c, Schema& schema) {
  schema.ensure();
  std::vector<long long> ids;
  for (const auto& v : c.body["person_ids"])
    if (v.is_number_integer() && v.get<long long>() > 0) ids.push_back(v.get<long long>());
  std::vector<std::string> keys;
  if (c.body["pages"].is_array())
    for (const auto& k : c.body["pages"]) keys.push_back(k.get<std::string>());
  if (keys.empty())
    for (const auto& p : yibao::PAGE_SPECS) keys.emplace_back(p.key);
  const bool plain = plain_for(c);
  std::string bytes = c.s.tx([&](Connection& conn) { return export_workbook(conn, ids, keys, plain); });
  return http::download_reply(std::move(bytes), xlsx::kMediaType, "yibao_export.xlsx");
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  auto schema = std::make_shared<Schema>(s);
  schema->ensure_quietly();
  add_startup_hook(app, [schema] { schema->ensure_quietly(); });
  using Fn = Response (*)(Ctx&, Schema&);
  auto route = [&](const char* method, const char* path, RouteSpec rules, Fn fn) {
    declare(app, s, method, path, rules, [schema, fn](Ctx& c) { return fn(c, *schema); });
  };
  route("GET", "/api/yibao/persons", {.guard = Guard::user, .query = &kListQuery}, list_persons);
  route("POST", "/api/yibao/persons/by-id-cards", {.guard = Guard::user, .body = &kIdCardsIn}, by_id_cards);
  route("GET", "/api/yibao/persons/{person_id}", {.guard = Guard::user},
        [](Ctx& c, Schema& sc) {
          sc.ensure();
          const long long id = c.path_int("person_id");
          return ok(c.s.tx([&](Connection& conn) { return detail(conn, id, plain_for(c)); }));
        });
  route("GET", "/api/yibao/by-id-card/{id_card}", {.guard = Guard::user}, by_id_card);
  // The capture's body is bounded before it is read.
  route("POST", "/api/yibao/capture", {.guard = Guard::write}, capture);
  route("PUT", "/api/yibao/persons/{person_id}/status", {.guard = Guard::write, .body = &kStatusIn}, set_status);
  route("POST", "/api/yibao/clear", {.guard = Guard::write, .body = &kClearIn}, clear);
  route("GET", "/api/yibao/prefs", {.guard = Guard::user}, get_prefs);
  route("PUT", "/api/yibao/prefs", {.guard = Guard::write, .body = &kPrefsIn}, put_prefs);
  route("POST", "/api/yibao/migrate", {.guard = Guard::write, .body = &kMigrateIn}, migrate);
  route("POST", "/api/yibao/export", {.guard = Guard::user, .body = &kExportIn}, export_persons);
}

}  // namespace velso::api::yibao_store
