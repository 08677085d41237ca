// One-card routes: filters, summary, list, export, the sync and the single card.
#include <map>

#include "api/core/heavy_builds.hpp"
#include "api/db/listing.hpp"
#include "api/export/links.hpp"
#include "api/http/download.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/registry/keys.hpp"
#include "api/registry/residents_common.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "api/schema/columns.hpp"
#include "api/xlsx/writer.hpp"

namespace velso::api::onecards {

namespace {

namespace F = http::F;

// Answers the HTTP requests on head_onecards: filter choices, summary, paged list, workbook
// export, sync, and reading, adding, changing or deleting one card. Each handler does its database
// work inside c.s.tx, and the log entry is written only after that has returned, so a request that
// fails inside leaves no entry. The filter choices, summary, list and export run prepare_read
// first. A card to be stored goes through card_values, then keys::claim, then check_unique, and
// the claim has to come before the check. The list and the export share their filters through
// filter_fields and filter_of.
std::vector<http::Field> filter_fields() {
  return {F::str("q").dflt("").max_length(200),       F::str("group_name").dflt("").max_length(64),
          F::str("status").dflt("").max_length(32),   F::str("card_no").dflt("").max_length(64),
          F::boolean("online").dflt(true)};
}

// The export's filters plus a household and a page; since only this model declares household_id,
// filter_of has to ask whether the field is present.
const http::Model kListQuery("HeadCardListQuery", [] {
  auto f = filter_fields();
  f.push_back(F::str("household_id").dflt("").max_length(32));
  f.push_back(F::integer("page").dflt(1).ge(1));
  f.push_back(F::integer("page_size").dflt(50).ge(1).le(500));
  return f;
}());
const http::Model kExportQuery("HeadCardExportQuery", filter_fields());
const http::Model kOnlineQuery("HeadCardQuery", {F::boolean("online").dflt(true)});

// HeadOneCardIn; texts bounded by their columns.
const http::Model kCardIn("HeadOneCardIn", {
                                               schema::field("head_onecards", "household_id").blank_to_null(),
                                               schema::field("head_onecards", "resident_id").blank_to_null(),
                                               schema::field("head_onecards", "group_name").dflt(""),
                                               schema::field("head_onecards", "head_name").dflt(""),
                                               schema::field("head_onecards", "id_card").dflt(""),
                                               schema::field("head_onecards", "phone").dflt(""),
                                               schema::field("head_onecards", "card_no").dflt(""),
                                               schema::field("head_onecards", "bank_name").dflt(""),
                                               schema::field("head_onecards", "bank_account").dflt(""),
                                               schema::field("head_onecards", "status").dflt("正常"),
                                               schema::field("head_onecards", "remark").dflt(""),
                                           });

// A card body after trimming and checking. The two ids stay json so that a null can be stored as
// NULL, and the single account fills both card_no and bank_account.
struct CardValues {
  json household_id, resident_id;
  std::string group_name, head_name, id_card, phone, account, bank_name, status, remark;
};

// Validation before any database work.
CardValues card_values(const http::Fields& b) {
  CardValues v;
  v.household_id = b["household_id"];
  v.resident_id = b["resident_id"];
  v.head_name = text::strip(b.str("head_name"));
  if (v.head_name.empty()) fail(400, "请填写姓名");
  // Mapping comes before the check below, so a blank status is accepted as "正常" and "未发卡" as
  // "未登记"; any other text outside statuses() ends in a 400.
  v.status = effective_status(b.str("status"));
  if (std::find(statuses().begin(), statuses().end(), v.status) == statuses().end())
    fail(400, "状态须为：" + text::join(statuses(), "/"));
  // card_no wins and bank_account counts only when card_no is blank after trimming: with card_no "
  // " and bank_account "123" the account is "123".
  v.account = text::strip(b.str("card_no"));
  if (v.account.empty()) v.account = text::strip(b.str("bank_account"));
  v.group_name = text::strip(b.str("group_name"));
  v.id_card = schema::id_card_form(b.str("id_card"));
  v.phone = text::strip(b.str("phone"));
  v.bank_name = text::strip(b.str("bank_name"));
  v.remark = text::strip(b.str("remark"));
  return v;
}

// The ID-card and account of another card (self excluded when given).
void check_unique(Connection& conn, const CardValues& v, long long self) {
  // A blank ID-card number is not compared, so many cards may lack one. Both sides are
  // upper-cased, so a stored final "x" equals a given "X". The create route passes 0 as self,
  // meaning no card is left out.
  if (!v.id_card.empty() &&
      conn.one("SELECT id FROM head_onecards WHERE UPPER(TRIM(id_card))=%s AND id<>%s LIMIT 1",
               {text::to_upper_ascii(v.id_card), self}))
    fail(400, "该身份证已有一卡通档案");
  // Either column may hold the number, so the one account is compared with both and appears twice
  // in the arguments.
  if (!v.account.empty() &&
      conn.one("SELECT id FROM head_onecards WHERE (TRIM(card_no)=%s OR TRIM(bank_account)=%s) AND id<>%s LIMIT 1",
               {v.account, v.account, self}))
    fail(400, "该银行账号已存在");
}

// The order is that of the column lists in the INSERT and the UPDATE below, with the account
// standing twice, for card_no and bank_account. The update appends its timestamp and the card id
// after these eleven values, so a new column has to be added in all three places.
db::Args card_args(const CardValues& v) {
  return {v.household_id, v.resident_id, v.group_name, v.head_name, v.id_card, v.phone,
          v.account,      v.account,     v.bank_name,  v.status,    v.remark};
}

CardFilter filter_of(const Ctx& c) {
  return {c.query.str("q"), c.query.str("group_name"), c.query.str("status"), c.query.str("card_no"),
          c.query.present("household_id") ? c.query.str("household_id") : "", c.plain()};
}

// The export: every matching card, read and written a chunk at a time, with
// its household's number beside its household id; the numbers as text.
struct Exported {
  std::string bytes;
  // Card rows only, without the title and header rows; it goes into the log entry.
  size_t cards = 0;
};
Exported export_workbook(Connection& conn, const CardFilter& f, const CurrentUser& me) {
  constexpr long long kChunk = 1000;
  xlsx::Workbook book(xlsx::Workbook::Rows::in_order);
  auto& sheet = book.add_sheet("一卡通");
  // A display name of nothing but blanks falls back to the username, so that the title row still
  // names who exported.
  const std::string who = text::strip(me.display_name).empty() ? me.username : me.display_name;
  const std::vector<xlsx::Value> headers = {"编号", "村民小组", "姓名", "身份证", "手机", "银行账号（一卡通）",
                                            "开户行", "状态", "户籍户ID", "户号", "居民ID", "备注"};
  // The title spans columns 0 to 11, one for each of the twelve headers. When numbers are masked
  // it also says so and that the file cannot be imported, because masked text would otherwise look
  // like card data.
  sheet.merge(0, 0, headers.size() - 1,
              "岚禾系统导出 · 一卡通（银行账号） · 操作人：" + who + " · " + clock::now_local_stamp() +
                  (f.plain ? "" : " · 号码已遮挡，不能用于导入"));
  sheet.write_row(1, headers, true);
  // Counted from 0 these are the ID-card number, phone, account and household number. As numbers,
  // a spreadsheet would drop leading zeros and round anything beyond 15 digits, so an 18-digit
  // ID-card number would lose its end.
  sheet.text_columns({3, 4, 5, 9});
  Exported out;
  // Rows 0 and 1 are the title and the headers; cards follow from row 2 in rising order.
  size_t row = 2;
  // Chunks are bounded by id and not by an offset, so no chunk has to skip over the rows already
  // read. The first pass uses 0, which cards_below takes as no bound.
  for (long long below = 0;;) {
    const std::vector<json> items = cards_below(conn, f, below, kChunk);
    // Chunks come newest first, so the last card has the lowest id and bounds the next chunk. An
    // empty chunk has no last card, hence the test.
    if (!items.empty()) below = registry::as_id(items.back().at("id"));
    std::vector<long long> ids;
    // Cards whose household id reads as 0 are left out of the lookup; they find no entry in the
    // map later and get a null household number.
    for (const auto& it : items)
      if (long long id = registry::as_id(it.value("household_id", json(nullptr)))) ids.push_back(id);
    // One lookup for the whole chunk instead of one for each card.
    const std::map<long long, json> numbers = sheets::household_numbers(conn, ids);
    for (const auto& it : items) {
      std::vector<xlsx::Value> cells;
      // Cells must follow the order of headers: these nine fill columns 0 to 8, the household
      // number column 9, then resident_id and remark columns 10 and 11. A key the card lacks still
      // gets a cell, made from null, so later cells do not shift left.
      for (const char* k : {"id", "group_name", "head_name", "id_card", "phone", "card_no", "bank_name", "status",
                            "household_id"})
        cells.push_back(xlsx::value_of(it.contains(k) ? it[k] : json(nullptr)));
      auto no = numbers.find(registry::as_id(it.value("household_id", json(nullptr))));
      cells.push_back(xlsx::value_of(no == numbers.end() ? json(nullptr) : no->second));
      for (const char* k : {"resident_id", "remark"}) cells.push_back(xlsx::value_of(it.contains(k) ? it[k] : json(nullptr)));
      sheet.write_row(row++, cells);
    }
    out.cards += items.size();
    // A short chunk is the last one: 2500 cards are read as 1000, 1000 and 500. With exactly 2000
    // cards a third, empty read ends the loop.
    if (static_cast<long long>(items.size()) < kChunk) break;
  }
  sheet.set_width(0, 0, 8);
  sheet.set_width(1, 2, 12);
  sheet.set_width(3, 5, 22);
  sheet.set_width(6, 11, 14);
  out.bytes = book.bytes();
  return out;
}

Response sync(Ctx& c) {
  SyncCounts n = c.s.tx([](Connection& conn) {
    // The column has to exist before the sync, which also matches cards by resident id.
    ensure_resident_column(conn);
    return sync_from_residents(conn);
  });
  // A sync concerns many cards, so the entry has no record id and carries the two counts instead.
  c.s.write_log(c.me().id, "create", "head_onecard", std::nullopt,
                "sync created=" + std::to_string(n.created) + " skipped=" + std::to_string(n.skipped));
  return ok({{"created", n.created}, {"skipped", n.skipped}});
}

// Readers first widen the table and copy live groups into blank ones.
void prepare_read(Connection& conn) {
  // Both calls may write, so even the GET routes that use this need a unit of work.
  ensure_resident_column(conn);
  copy_live_groups(conn);
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/head-cards/filters", {.guard = Guard::user}, [](Ctx& c) {
    return ok(c.s.tx([](Connection& conn) {
      prepare_read(conn);
      return json{{"groups", live_groups(conn)}, {"statuses", statuses()}};
    }));
  });

  declare(app, s, "GET", "/api/head-cards/summary", {.guard = Guard::user}, [](Ctx& c) {
    return ok(c.s.tx([](Connection& conn) {
      prepare_read(conn);
      return summary(conn);
    }));
  });

  declare(app, s, "GET", "/api/head-cards", {.guard = Guard::user, .query = &kListQuery}, [](Ctx& c) {
    CardFilter f = filter_of(c);
    // This runs before c.s.tx, so if the search is refused no query has been made.
    if (!f.plain) c.s.limit_number_search(c.me(), f.q);
    const long long size = c.query.int_or("page_size", 50);
    const db::PageWindow w = db::page_window(c.query.int_or("page", 1), size);
    return ok(c.s.tx([&](Connection& conn) {
      prepare_read(conn);
      CardPage page = list_cards(conn, f, w.offset, w.limit);
      // The filter choices travel with each page, and "online" tells the client whether the
      // numbers in items are plain or masked.
      return json{{"total", page.total},
                  {"items", std::move(page.items)},
                  {"filters", {{"groups", live_groups(conn)}, {"statuses", statuses()}}},
                  {"online", f.plain}};
    }));
  });

  declare(app, s, "GET", "/api/head-cards/export", {.guard = Guard::user, .query = &kExportQuery}, [](Ctx& c) {
    CardFilter f = filter_of(c);
    if (!f.plain) c.s.limit_number_search(c.me(), f.q);
    // Taken before c.s.tx, so a request that has to wait here holds no unit of work open. As a
    // local it lasts until the handler returns, through the whole building of the workbook.
    const auto place = c.s.heavy_builds().enter();
    Exported book = c.s.tx([&](Connection& conn) {
      prepare_read(conn);
      return export_workbook(conn, f, c.me());
    });
    c.s.write_log(c.me().id, "export", "head_onecard", std::nullopt, "rows=" + std::to_string(book.cards));
    return http::download_reply(std::move(book.bytes), xlsx::kMediaType, "一卡通.xlsx");
  });

  // Both paths run the same handler, so the households path also creates its cards from the living
  // residents.
  declare(app, s, "POST", "/api/head-cards/sync-from-households", {.guard = Guard::write}, sync);
  declare(app, s, "POST", "/api/head-cards/sync-from-residents", {.guard = Guard::write}, sync);

  declare(app, s, "GET", "/api/head-cards/{cid}", {.guard = Guard::user, .query = &kOnlineQuery}, [](Ctx& c) {
    const long long id = c.path_int("cid");
    const bool plain = c.plain();
    json item = c.s.tx([&](Connection& conn) {
      // Only the column is made sure of here; unlike the list, this read does not copy group names
      // into blank cards.
      ensure_resident_column(conn);
      return card_item(conn, id, plain);
    });
    if (item.is_null()) fail(404, "一卡通记录不存在");
    return ok({{"item", std::move(item)}});
  });

  declare(app, s, "POST", "/api/head-cards", {.guard = Guard::write, .body = &kCardIn}, [](Ctx& c) {
    CardValues v = card_values(c.body);
    long long id = c.s.tx([&](Connection& conn) {
      ensure_resident_column(conn);
      keys::claim(conn, {"head_onecards"});  // one card an ID-card number, one an account
      // Checked under the claim: without it, two requests adding the same account at once could
      // both find it free and both insert it.
      check_unique(conn, v, 0);
      return conn
          .exec("INSERT INTO head_onecards (household_id, resident_id, group_name, head_name, id_card, phone, card_no, "
                "bank_account, bank_name, status, remark, issue_date) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,NULL)",
                card_args(v))
          .lastrowid;
    });
    c.s.write_log(c.me().id, "create", "head_onecard", id, v.head_name);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/head-cards/{cid}", {.guard = Guard::write, .body = &kCardIn}, [](Ctx& c) {
    const long long id = c.path_int("cid");
    CardValues v = card_values(c.body);
    c.s.tx([&](Connection& conn) {
      ensure_resident_column(conn);
      keys::claim(conn, {"head_onecards"});  // one card an ID-card number, one an account
      // Existence comes before uniqueness, so a missing card is answered with 404 and not with a
      // complaint about its numbers.
      if (!conn.one("SELECT id FROM head_onecards WHERE id=%s", {id})) fail(404, "一卡通记录不存在");
      check_unique(conn, v, id);
      db::Args args = card_args(v);
      args.push_back(clock::now_local_stamp());
      args.push_back(id);
      // Replaces the whole card: a field missing from the body is stored with the model's default,
      // and issue_date is cleared just as a new card starts without one.
      conn.exec("UPDATE head_onecards SET household_id=%s, resident_id=%s, group_name=%s, head_name=%s, id_card=%s, "
                "phone=%s, card_no=%s, bank_account=%s, bank_name=%s, status=%s, remark=%s, issue_date=NULL, "
                "updated_at=%s WHERE id=%s",
                args);
    });
    c.s.write_log(c.me().id, "update", "head_onecard", id, v.head_name);
    return ok({{"ok", true}});
  });

  declare(app, s, "DELETE", "/api/head-cards/{cid}", {.guard = Guard::write}, [](Ctx& c) {
    const long long id = c.path_int("cid");
    c.s.tx([&](Connection& conn) {
      // The row count of the DELETE shows whether the card existed, so no SELECT is needed before
      // it.
      if (conn.exec("DELETE FROM head_onecards WHERE id=%s", {id}).rowcount == 0) fail(404, "一卡通记录不存在");
    });
    c.s.write_log(c.me().id, "delete", "head_onecard", id);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::onecards
