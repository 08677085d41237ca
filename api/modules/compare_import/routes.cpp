// The import routes of module batch17 (kinds, template, compare, replace),
// then the benefit routes.
#include "api/http/download.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/compare_import/compare_import.hpp"
#include "api/xlsx/writer.hpp"

namespace velso::api::compare_import {

namespace {

// 20u << 20 is 20 × 1,048,576 = 20,971,520 bytes; read_upload refuses only what is larger, so a
// file of exactly this size passes.
constexpr size_t kMaxUpload = 20u << 20;
// Caps both the refused rows listed in the 400 message and the errors array of a successful reply;
// the totals given beside them stay uncapped.
constexpr size_t kMaxErrors = 50;

// The dereference relies on fail leaving by exception, so an unknown kind in the path ends the
// request with 400 before the upload is looked at.
const ImportKind& kind_of(const Ctx& c) {
  const ImportKind* k = find_kind(c.path("kind"));
  if (!k) fail(400, "不支持的导入类型");
  return *k;
}

// The uploaded file's rows and, for the farm-subsidy kind, its years.
struct Upload {
  FileRows rows;
  // Distinct and ascending as file_years builds them; stays empty for a kind without scope_year.
  std::vector<long long> years;
};
// The size is checked before the workbook is parsed. Comparing passes need_rows as false, so a
// file without data rows can still be compared, while replacing refuses it. For a scope_year kind
// file_years fails by itself when no row has a year, whatever need_rows says.
Upload read_upload(const Ctx& c, const ImportKind& k, bool need_rows) {
  const Request::Part& file = c.required_file();
  if (file.content.size() > kMaxUpload) fail(400, "文件超过 20 MiB，请拆分后再导入");
  Upload u{read_file(k, file.content), {}};
  if (need_rows && u.rows.rows.empty()) fail(400, "文件无有效数据行");
  if (k.scope_year) u.years = file_years(u.rows);
  return u;
}

// Years 2023 and 2024 give "[2023, 2024]", an empty list gives "[]".
std::string years_text(const std::vector<long long>& years) {
  std::string s = "[";
  for (size_t i = 0; i < years.size(); ++i) s += (i ? ", " : "") + std::to_string(years[i]);
  return s + "]";
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/import/kinds", {.guard = Guard::user}, [](Ctx&) {
    json items = json::array();
    for (const auto& k : import_kinds())
      items.push_back({{"kind", k.kind}, {"label", k.label}, {"replace", true}, {"scope_year", k.scope_year}});
    return ok({{"items", items}});
  });

  declare(app, s, "GET", "/api/import/compare-template/{kind}", {.guard = Guard::user}, [](Ctx& c) {
    const ImportKind& k = kind_of(c);
    return http::download_reply(template_workbook(k), xlsx::kMediaType, "compare_template_" + k.kind + ".xlsx");
  });

  declare(app, s, "POST", "/api/import/compare/{kind}", {.guard = Guard::write}, [](Ctx& c) {
    const ImportKind& k = kind_of(c);
    Upload u = read_upload(c, k, false);
    return ok(c.s.tx([&](Connection& conn) { return compare(conn, k, u.rows, u.years); }));
  });

  declare(app, s, "POST", "/api/import/replace/{kind}", {.guard = Guard::write}, [](Ctx& c) {
    const ImportKind& k = kind_of(c);
    Upload u = read_upload(c, k, true);
    // Runs in a transaction of its own ahead of the replacement, so a refusal below does not take
    // the prepared schema back with it.
    c.s.tx([&](Connection& conn) { prepare_schema(conn, k); });
    ReplaceResult r;
    try {
      // Refused has to leave the transaction as an exception and is caught outside it, where it
      // becomes the 400 reply.
      r = c.s.tx([&](Connection& conn) { return replace(conn, k, u.rows, u.years); });
    } catch (const Refused& refused) {
      // Nothing was written: the rows that kept the file out, at most 50.
      std::string detail = "以下 " + std::to_string(refused.rows.size()) + " 行无法导入，未做任何更改：";
      // With 60 refused rows the message states 60, lists the first 50 and ends with a line of
      // dots.
      for (size_t i = 0; i < refused.rows.size() && i < kMaxErrors; ++i) detail += "\n" + refused.rows[i];
      if (refused.rows.size() > kMaxErrors) detail += "\n……";
      fail(400, detail);
    }
    // Logged before the errors are cut down, so the entry holds the full error count; after the
    // resize it could not exceed 50.
    c.s.write_log(c.me().id, "import", k.kind, std::nullopt,
                  "replace deleted=" + std::to_string(r.deleted) + " created=" + std::to_string(r.created) +
                      " errors=" + std::to_string(r.errors.size()) + " years=" + years_text(u.years));
    if (r.errors.size() > kMaxErrors) r.errors.resize(kMaxErrors);
    return ok({{"ok", true},
               {"kind", k.kind},
               {"deleted", r.deleted},
               {"created", r.created},
               {"errors", r.errors},
               {"years", u.years}});
  });

  benefits::declare_routes(app, s);
}

}  // namespace velso::api::compare_import
