#include "fuzz/entries.hpp"

#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/db/adapt_sql.hpp"
#include "api/http/app.hpp"
#include "api/http/framing.hpp"
#include "api/http/model.hpp"
#include "api/registry/special.hpp"
#include "api/schema/schema.hpp"
#include "util/clock.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "api/xlsx/cell_forms.hpp"
#include "api/xlsx/reader.hpp"
#include "storage/idcard.hpp"
#include "storage/idcard_body.hpp"
#include "storage/sealed.hpp"

namespace velso::fuzz {

namespace {

[[noreturn]] void broken(const char* rule) {
  std::fprintf(stderr, "rule broken: %s\n", rule);
  std::abort();
}

void check(bool ok, const char* rule) {
  if (!ok) broken(rule);
}

namespace F = http::F;

// One field of every kind and option, beside the special registers' models.
const http::Model& all_kinds_model() {
  static const http::Model m("AllKinds", {
      F::str("name").required().not_null().strip().max_length(64),
      F::str("note").blank_to_null().min_length(2),
      F::str("free"),
      F::integer("count").ge(0).le(1000),
      F::integer("id").blank_to_null(),
      F::number("amount").gt(-1e6).lt(1e6),
      F::boolean("flag").dflt(false),
      F::date("day").blank_to_null(),
      F::list("ids", http::Type::Int).max_items(200),
      F::list("tags", http::Type::Str),
      F::object("extra"),
      F::any("anything").normalize([](const json& v) {
        if (v.is_string() && v.get_ref<const std::string&>() == "bad") throw http::ValueError("bad");
        return v;
      }),
  });
  return m;
}

void check_fields(const http::Model& m, const http::Fields& f, const json& errors) {
  check(errors.is_array(), "errors are a list");
  if (!errors.empty()) return;
  for (const auto& field : m.fields()) {
    const json& v = f[field.name];
    switch (field.type) {
      case http::Type::Str: check(v.is_null() || v.is_string(), "text field holds text"); break;
      case http::Type::Int: check(v.is_null() || v.is_number_integer(), "integer field holds an integer"); break;
      case http::Type::Float: check(v.is_null() || v.is_number(), "number field holds a number"); break;
      case http::Type::Bool: check(v.is_null() || v.is_boolean(), "flag holds a boolean"); break;
      case http::Type::Date: check(v.is_null() || (v.is_string() && parse_date(v.get<std::string>())), "date is a date"); break;
      case http::Type::List: check(v.is_null() || v.is_array(), "list holds a list"); break;
      case http::Type::Object: check(v.is_null() || v.is_object(), "object holds an object"); break;
      case http::Type::Any: break;
    }
    if (field.type == http::Type::Str && v.is_string() && field.max_len_)
      check(text::utf8_length(v.get<std::string>()) <= *field.max_len_, "text within its bound");
  }
}

const Date kOn{2026, 6, 15};

// An archive of uncompressed entries, written with libzip.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    zip_int64_t i = zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  check(zip_close(za) == 0, "the packed archive is written");
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  std::string out(static_cast<size_t>(zip_source_tell(src)), '\0');
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

std::string workbook_of_parts(std::string_view data) {
  const char* defaults[] = {
      "<worksheet><sheetData/></worksheet>", "<sst/>", "<styleSheet/>",
      "<workbook><sheets><sheet name=\"a\" r:id=\"rId1\" xmlns:r=\"r\"/></sheets></workbook>"};
  std::string parts[4];
  for (size_t i = 0; i < 4; ++i) {
    size_t nul = data.find('\0');
    if (data.empty()) {
      parts[i] = defaults[i];
    } else {
      parts[i] = std::string(data.substr(0, nul));
      data = nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
    }
  }
  return stored_zip({{"xl/workbook.xml", parts[3]},
                     {"xl/_rels/workbook.xml.rels",
                      "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"s.xml\"/>"
                      "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"t.xml\"/>"
                      "<Relationship Id=\"rId3\" Type=\"x/styles\" Target=\"/xl/y.xml\"/></Relationships>"},
                     {"xl/s.xml", parts[0]},
                     {"xl/t.xml", parts[1]},
                     {"xl/y.xml", parts[2]}});
}

// 'YYYY-MM-DD HH:MM:SS'.
bool is_date_time_text(std::string_view s) {
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

void check_cell(const xlsx::Cell& c) {
  using T = xlsx::Cell::Type;
  switch (c.type) {
    case T::empty: check(c.text.empty(), "an empty cell has no text"); break;
    case T::text: check(!c.text.empty(), "a text cell has text"); break;
    case T::boolean:
      check((c.number == 1 && c.text == "TRUE") || (c.number == 0 && c.text == "FALSE"), "boolean forms agree");
      break;
    case T::number:
      check(std::isfinite(c.number), "a number is finite");
      check(xlsx::number_text(c.text) == c.text, "a number's text is in its own form");
      check(std::strtod(c.text.c_str(), nullptr) == c.number, "a number's text reads back as its value");
      break;
    case T::date: check(is_date_time_text(c.text), "a date reads YYYY-MM-DD HH:MM:SS"); break;
    case T::error: break;
  }
}

}  // namespace

std::string xlsx_input_workbook(std::string_view data) {
  return data.substr(0, 2) == "PK" ? std::string(data) : workbook_of_parts(data);
}

void body_models(std::string_view data) {
  // The reader agrees with the library's own parser wherever both may run
  // (small inputs only: the library's object building is quadratic).
  json mine;
  auto outcome = jsonread::parse(data, mine);
  if (outcome != jsonread::Outcome::too_deep && data.size() <= 4096) {
    json theirs = json::parse(data.begin(), data.end(), nullptr, false);
    if (outcome == jsonread::Outcome::ok)
      check(!theirs.is_discarded() && theirs == mine, "bounded reader reads as the library does");
    else
      check(theirs.is_discarded() || jsonread::nests_deeper_than(data, jsonread::kMaxDepth),
            "bounded reader refuses only what the library refuses");
  }
  static const api::SpecialRegistry registry;
  std::vector<const http::Model*> models{&all_kinds_model()};
  for (const auto& k : registry.kinds()) models.push_back(&k->model);
  // The body is read once, as a route reads it, then checked by every model.
  json raw, errors = json::array();
  http::Fields f;
  try {
    f = http::read_json_body(data, *models[0], raw, errors);
  } catch (const http::HttpError& e) {
    check(e.status == 413 && raw.is_null(), "a body past its bounds is refused before it is parsed");
    return;
  }
  for (const http::Model* m : models) {
    if (m != models[0]) {
      errors = json::array();
      if (raw.is_null()) continue;
      f = m->validate(raw, "body", errors);
    }
    check_fields(*m, f, errors);
    check(errors.size() <= 50, "a reply lists a bounded number of problems");
    for (const auto& e : errors) check(http::dump(e["input"]).size() <= 2048, "an echoed input is cut");
    (void)http::dump(json{{"detail", errors}});
  }
}

void adapt_sql(std::string_view data) {
  std::string sql(data);
  std::string out = db::adapt_sql(sql);
  (void)db::adapt_sql(out);
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '\'' && sql[i] != '"' && sql[i] != '`') continue;
    size_t end = db::skip_quoted(sql, i);
    check(end == std::string::npos || (end > i && end <= sql.size()), "a quoted literal ends inside the text");
  }
}

void schema_convert(std::string_view data) {
  std::string text(data);
  for (const auto& stmt : schema::split_statements(text)) {
    for (const auto& out : schema::mysql_create_to_sqlite(stmt)) check(!out.empty(), "converted statement not empty");
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    auto conv = schema::convert_column(text.substr(start, nl - start));
    if (conv.auto_pk) check(conv.definition.has_value(), "an automatic key keeps its definition");
    start = nl + 1;
  }
}

void idcard(std::string_view data) {
  std::string n = idcard::normalize_id_card(data);
  check(idcard::normalize_id_card(n) == n, "normalising twice changes nothing");
  if (auto facts = idcard::parse_id_card(data, kOn)) {
    check(n.size() == 18 || n.size() == 15, "a number that parses has 15 or 18 characters");
    check(facts->gender == "男" || facts->gender == "女", "gender is 男 or 女");
    check(facts->age >= 0 && facts->birth_date <= kOn && facts->birth_date.year >= 1900, "birth date in range");
    check(valid_date(facts->birth_date.year, facts->birth_date.month, facts->birth_date.day), "a real date");
  }
  if (auto age = idcard::age_of(data, data, kOn)) check(*age >= 0, "ages are never negative");
  json body = idcard::apply_id_card_to_resident_body(json{{"id_card", std::string(data)}, {"gender", "未知"}});
  check(body["id_card"] == n, "the body holds the normalised number");
  json parsed;
  if (jsonread::parse(data, parsed) == jsonread::Outcome::ok) (void)idcard::apply_id_card_to_resident_body(parsed);
}

void sealed(std::string_view data) {
  if (data.empty()) return;
  const std::string password = "fuzz-pass";
  const std::string_view magic = (data[0] & 2) ? storage::kBackupMagic : storage::kDbMagic;
  std::string_view rest = data.substr(1);
  if (data[0] & 1) {
    std::string file = storage::sealing::seal_bytes(magic, rest, password, 1);
    check(file.size() == rest.size() + storage::kSealedOverhead, "sealed size");
    check(storage::sealing::open_sealed(magic, file, password, "not", "wrong", 1) == rest, "round trip");
    return;
  }
  try {
    (void)storage::sealing::open_sealed(magic, rest, password, "not", "wrong", 1);
  } catch (const storage::SealError& e) {
    check(e.kind == storage::SealError::not_sealed || e.kind == storage::SealError::wrong_password,
          "opening fails only as not sealed or wrong password");
  }
}

void xlsx_reader(std::string_view data) {
  // Tighter than the defaults so that every run stays small and quick.
  const xlsx::Limits limits{.max_input = 1 << 20, .max_inflated = 8 << 20, .max_entries = 64, .max_ratio = 1000,
                            .max_cells = 200000};
  xlsx::Book book;
  try {
    book = xlsx::read_book(xlsx_input_workbook(data), limits);
  } catch (const xlsx::ReadError&) {
    return;
  }
  check(!book.sheets.empty(), "a workbook read has a sheet");
  check(book.active < book.sheets.size(), "the active sheet is one of them");
  uint64_t cells = 0;
  for (const auto& sheet : book.sheets) {
    check(book.find(sheet.name) && book.find(sheet.name)->name == sheet.name, "a sheet is found by its name");
    check(sheet.rows.empty() || !sheet.rows.back().empty(), "no rows after the last value");
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      const auto& row = sheet.rows[r];
      check(row.empty() || !row.back().empty(), "a row ends at its last value");
      cells += row.size();
      for (size_t c = 0; c < row.size(); ++c) {
        check_cell(row[c]);
        check(sheet.cell(r, c) == &row[c] && &sheet.text(r, c) == &row[c].text, "cells are found where they are");
      }
      check(!sheet.cell(r, row.size()) && sheet.text(r, row.size()).empty(), "nothing past a row's end");
    }
    check(!sheet.cell(sheet.rows.size(), 0), "nothing past the last row");
  }
  check(cells <= limits.max_cells, "cells within the limit");
}

void request_framing(std::string_view data) {
  if (data.empty()) return;
  const size_t piece = 1 + static_cast<unsigned char>(data[0]) % 64;
  data.remove_prefix(1);
  const http::RequestFraming::Bounds bounds{4096, 1 << 16, 64};
  const http::BodyLimit limit = [](const std::string& method, const std::string& path) -> size_t {
    return method == "POST" && path == "/api/login" ? 64 : 4096;
  };
  struct Outcome {
    http::RequestFraming::Step step;
    size_t end, head_end;
    bool refused;
    std::string buf;
  };
  auto run = [&](size_t step_size) {
    http::RequestFraming f;
    std::string buf;
    auto step = http::RequestFraming::Step::more;
    for (size_t at = 0; at < data.size() && step == http::RequestFraming::Step::more; at += step_size) {
      buf.append(data.substr(at, step_size));
      step = f.feed(buf, bounds, limit);
    }
    return Outcome{step, f.end(), f.head_end(), f.refused(), buf};
  };
  const Outcome whole = run(data.size()), pieces = run(piece);
  check(whole.step == pieces.step, "the pieces a request arrives in do not change where it ends");
  if (whole.step != http::RequestFraming::Step::whole) return;
  check(whole.refused == pieces.refused, "the same verdict however the bytes arrive");
  // A refused body ends where reading stopped; any other request at one place.
  check(whole.refused || whole.end == pieces.end, "the same end however the bytes arrive");
  check(whole.head_end <= whole.end && whole.end <= whole.buf.size() && pieces.end <= pieces.buf.size(),
        "a request ends inside the bytes read, after its head");
  check(whole.head_end <= bounds.head_max, "a whole head is within its bound");
}

const std::vector<NamedEntry>& entries() {
  static const std::vector<NamedEntry> all = {{"body_models", body_models},
                                              {"adapt_sql", adapt_sql},
                                              {"schema_convert", schema_convert},
                                              {"idcard", idcard},
                                              {"sealed", sealed},
                                              {"xlsx_reader", xlsx_reader},
                                              {"request_framing", request_framing}};
  return all;
}

}  // namespace velso::fuzz
