// The comparison of a file with the stored rows of its kind.
#include <iterator>

#include "api/export/links.hpp"
#include "api/modules/benefits/benefits.hpp"
#include "api/modules/compare_import/compare_import.hpp"
#include "api/registry/residents_common.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::compare_import {

namespace {

// Previews what replacing the stored rows of a kind with a file would do, without writing
// anything. Stored rows and file rows are both reduced to texts, matched by the key of their kind,
// and sorted into added, removed, changed and unchanged. File rows first pass the normaliser in
// its non-writing mode, which yields refusals and the links to compare. The same normalised rows
// then feed the warning text, which counts side effects such as lost links and benefit rows that
// end. Sample lists are capped, while the counts cover everything.
constexpr size_t kSamples = 20;
// Caps the messages returned; error_count still gives the full number of refused rows.
constexpr size_t kErrors = 50;

// Columns whose stored JSON value goes into the samples unchanged, so ids and years stay numbers.
// Comparison is not affected, since texts_of turns them into text as well.
bool kept_as_is(const std::string& col) {
  static const std::set<std::string> ids = {"id",       "resident_id", "household_id", "house_id",
                                            "party_branch_id", "group_id", "year",  "member_count"};
  return ids.count(col) > 0;
}

std::vector<db::Row> stored_rows(db::Connection& c, const ImportKind& k, const std::vector<long long>& years) {
  // Yearly data is compared only with the years passed in: 2023 and 2024 give "%s,%s" and two
  // arguments. At least one year is needed, because an empty list would leave IN ().
  if (k.kind == "farm_subsidies") {
    std::string marks;
    db::Args args;
    for (long long y : years) {
      marks += marks.empty() ? "%s" : ",%s";
      args.push_back(y);
    }
    return c.query("SELECT * FROM farm_subsidies WHERE year IN (" + marks + ") ORDER BY id", args);
  }
  // The joined names and numbers stand beside the resident's own columns, so a file that names a
  // household by its number can be compared with them. Residents in the recycle bin are left out,
  // and a household in the bin counts as none.
  if (k.kind == "residents")
    return c.query(
        "SELECT r.*, h.household_no AS household_no, g.name AS group_name, lh.household_no AS last_household_no "
        "FROM residents r LEFT JOIN households h ON h.id=r.household_id AND h.deleted_at IS NULL "
        "LEFT JOIN village_groups g ON g.id=h.group_id LEFT JOIN households lh ON lh.id=r.last_household_id "
        "WHERE r.deleted_at IS NULL ORDER BY r.id");
  // The house is joined under house_ names of its own, which lets it be compared by its place as
  // well as by its id.
  if (k.kind == "households")
    return c.query(
        "SELECT h.*, g.name AS group_name, ho.building AS house_building, ho.unit AS house_unit, "
        "ho.room_no AS house_room_no, ho.address AS house_place FROM households h "
        "LEFT JOIN village_groups g ON g.id=h.group_id LEFT JOIN houses ho ON ho.id=h.house_id "
        "WHERE h.deleted_at IS NULL ORDER BY h.id");
  return c.query("SELECT * FROM " + k.table + " ORDER BY id");
}

// Stored values as the comparison reads them.
json stored_values(const db::Row& r) {
  json out = json::object();
  for (const auto& [col, v] : r.items()) out[col] = kept_as_is(col) ? v : json(benefits::text_form(v));
  return out;
}

// Runs over the result of stored_values, where most columns are text already; this pass brings the
// remaining ids and years into the same form.
std::map<std::string, std::string> texts_of(const json& row) {
  std::map<std::string, std::string> out;
  for (const auto& [col, v] : row.items()) out[col] = benefits::text_form(v);
  return out;
}

json file_json(const FileRow& r) {
  json out = json::object();
  for (const auto& [k, v] : r) out[k] = v;
  return out;
}

// Index of one side's rows by key. order gives a stable sequence for the report, and at gives the
// position of the row that stands for the key.
struct Keyed {
  std::vector<std::string> order;  // first occurrence
  std::map<std::string, size_t> at;
  size_t duplicates = 0;
};

void key_into(Keyed& keyed, const std::string& key, size_t index, std::set<std::string>* seen_twice) {
  if (key.empty()) return;
  auto [it, fresh] = keyed.at.emplace(key, index);
  if (fresh) {
    keyed.order.push_back(key);
  } else {
    // The last row of a repeated key wins, but the key keeps its first place. Keys A, B, A at 0,
    // 1, 2 give the order A, B with A at 2. seen_twice is a set, so a key found three times still
    // counts once.
    it->second = index;
    if (seen_twice) seen_twice->insert(key);
  }
}

// What a replacement does besides writing the file's rows, counted before
// anything is done: the stored rows the file does not bring back, the rows
// of the registers that hang off the kind, the links of other records to
// the old rows, and the open benefit rows it ends. One line each, none
// when there is nothing to say.
std::vector<std::string> consequences(db::Connection& c, const ImportKind& k, const std::vector<json>& rows,
                                      const std::vector<long long>& years, long long stored_kept_in_file,
                                      long long dead_not_in_file) {
  // A scalar that is not a number, such as null, counts as 0.
  auto n = [&](const std::string& sql, const db::Args& args = {}) {
    json v = c.scalar(sql, args);
    return v.is_number() ? v.get<long long>() : 0;
  };
  std::vector<std::string> lines;
  // Counts the whole table, or the given years, including rows in the recycle bin. stored_rows
  // leaves those out for residents and households, so this number can exceed db_rows.
  long long deleted = 0;
  if (k.scope_year) {
    for (long long y : years) deleted += n("SELECT COUNT(*) FROM " + k.table + " WHERE year=%s", {y});
  } else {
    deleted = n("SELECT COUNT(*) FROM " + k.table);
  }
  // With 120 rows in the table and 100 of them found again in the file, 20 are lost. The dead
  // residents and the rows in the bin are named as part of that number, not added to it.
  if (long long lost = deleted - stored_kept_in_file; lost > 0) {
    std::vector<std::string> among;
    if (dead_not_in_file > 0) among.push_back("去世居民 " + std::to_string(dead_not_in_file) + " 人");
    if (k.kind == "residents" || k.kind == "households") {
      long long binned = n("SELECT COUNT(*) FROM " + k.table + " WHERE deleted_at IS NOT NULL");
      if (binned > 0) among.push_back("回收站中的" + k.label + " " + std::to_string(binned) + (k.kind == "residents" ? " 人" : " 户"));
    }
    lines.push_back("文件中没有的 " + std::to_string(lost) + " 条原数据将被删除" +
                    (among.empty() ? "" : "（其中" + text::join(among, "、") + "）") + "。");
  }
  // This line appears for every residents file, even when the three counts are 0, because the loss
  // of links through new ids is announced in it too.
  if (k.kind == "residents")
    lines.push_back("同时将删除：军人 " + std::to_string(n("SELECT COUNT(*) FROM veterans")) + " 条、党员信息 " +
                    std::to_string(n("SELECT COUNT(*) FROM party_members")) + " 条、残疾人 " +
                    std::to_string(n("SELECT COUNT(*) FROM disabled_persons")) +
                    " 条。所有居民将换用新编号：指向原居民的各类记录、家庭关联、文书、附件和变更历史都将失去关联。");
  if (k.kind == "households")
    lines.push_back("同时将删除：低保户 " + std::to_string(n("SELECT COUNT(*) FROM dibao_households")) + " 条、特困户 " +
                    std::to_string(n("SELECT COUNT(*) FROM tekun_households")) + " 条、一卡通 " +
                    std::to_string(n("SELECT COUNT(*) FROM head_onecards")) + " 条，并解除 " +
                    std::to_string(n("SELECT COUNT(*) FROM residents WHERE household_id IS NOT NULL")) +
                    " 位居民与户籍户的关联。所有户籍户将换用新编号：指向原户籍户的各类记录、文书、附件和变更历史都将失去关联。");
  if (k.kind == "houses") {
    // Only households that point to a house are affected, so without such links no line is made.
    if (long long linked = n("SELECT COUNT(*) FROM households WHERE house_id IS NOT NULL"); linked > 0)
      lines.push_back("同时将解除 " + std::to_string(linked) + " 户户籍户与房屋的关联（房屋将换用新编号）。");
  }
  // Uses the normalised rows, since the links they carry are not present in the raw file texts.
  if (size_t ending = benefits_to_end(c, k, rows, years).size(); ending > 0)
    lines.push_back("将结束享受中的待遇履历 " + std::to_string(ending) + " 条。");
  return lines;
}

// The links a file row's texts are compared by, as the replacement would
// store them: "" for a household it would make or a link it finds none of.
void take_links(const json& normalised, FileRow& texts) {
  // Overwrites the file's own text only where the normaliser set the key. A null link becomes ""
  // and thereby equals a stored row without a link.
  for (const char* key : {"household_id", "house_id"})
    if (auto it = normalised.find(key); it != normalised.end()) texts[key] = benefits::text_form(*it);
  for (const char* key : sheets::kHouseKeyFields)
    if (auto it = normalised.find(key); it != normalised.end()) texts[key] = benefits::text_form(*it);
}

// The rows that keep a household in the recycle bin (a register row of a
// household binned without its residents): one line naming them, none
// when there are none.
std::vector<std::string> binned_household_lines(db::Connection& c, const std::vector<json>& rows) {
  auto household = [](const json& r) -> long long {
    // A refused row is still null in the normalised list, so it is checked for being an object
    // before the search; 0 stands for no household.
    auto it = r.is_object() ? r.find("household_id") : r.end();
    return it != r.end() && it->is_number() ? it->get<long long>() : 0;
  };
  std::set<long long> ids;
  for (const auto& r : rows)
    if (long long h = household(r)) ids.insert(h);
  // Without any household there is nothing to ask, and the IN list below would be empty.
  if (ids.empty()) return {};
  std::map<long long, std::string> binned;  // id → how the line names it
  for (const auto& h : c.query("SELECT id, household_no FROM households WHERE deleted_at IS NOT NULL AND id IN (" +
                                   registry::placeholders(ids.size()) + ")",
                               db::Args(ids.begin(), ids.end()))) {
    const long long id = registry::as_id(h["id"]);
    const std::string no = text::strip(db::text_of(h, "household_no"));
    // A household without a number is named by its id, so the user can still find it.
    binned[id] = no.empty() ? "户籍户ID " + std::to_string(id) : "户号 " + no;
  }
  std::vector<std::string> named;
  for (size_t i = 0; i < rows.size(); ++i)
    if (auto it = binned.find(household(rows[i])); it != binned.end())
      named.push_back("第" + std::to_string(i + 1) + "行（" + it->second + "）");
  if (named.empty()) return {};
  // Taken before the list is cut: 25 such rows are reported as 25, with 20 of them named and 等 at
  // the end.
  const size_t total = named.size();
  if (total > kSamples) named.resize(kSamples);
  return {std::to_string(total) + " 行所属户籍户在回收站，写入后仍挂在该户上：" + text::join(named, "、") +
          (total > kSamples ? " 等" : "") + "。"};
}

}  // namespace

// Works in three passes: read and normalise both sides, match them by key, then assemble the
// warning. A refused row does not end the comparison; it is reported and still compared by its
// file texts. Database errors do end it. The normaliser runs in its non-writing mode, so the
// result is a forecast that later changes to the tables can outdate.
json compare(db::Connection& c, const ImportKind& k, const FileRows& f, const std::vector<long long>& years) {
  std::vector<json> stored;
  std::vector<std::map<std::string, std::string>> stored_texts;
  for (const auto& r : stored_rows(c, k, years)) {
    stored.push_back(stored_values(r));
    stored_texts.push_back(texts_of(stored.back()));
  }
  // Each file row normalised as the replacement would, writing nothing: its
  // refusal, else the links it would store.
  Normaliser normaliser(c, k, f, true);
  // One slot for each file row, so positions match f.rows; the slot of a refused row stays null.
  // The texts are changed in a copy, which leaves the file's own rows untouched.
  std::vector<json> normalised(f.rows.size());
  std::vector<FileRow> rows = f.rows;
  std::vector<std::string> errors;
  for (size_t i = 0; i < f.rows.size(); ++i) {
    try {
      normalised[i] = normaliser.row(i);
      take_links(normalised[i], rows[i]);
    } catch (const db::Error&) {
      // A failing database says nothing about the row, so it must not end up in the list of
      // refusals. The order of the two handlers ensures that.
      throw;
    } catch (const std::exception& e) {
      errors.push_back(row_refusal(i, e));
    }
  }
  std::set<std::string> present(f.present.begin(), f.present.end());
  // A household's house compares by its key, however the file names it.
  if (k.kind == "households" && (present.count("house_id") || sheets::names_houses_by_key(f.present)))
    present.insert(std::begin(sheets::kHouseKeyFields), std::end(sheets::kHouseKeyFields));
  // Repeated keys are collected for the file only; among stored rows the last one silently stands
  // for its key.
  Keyed file, kept;
  std::set<std::string> twice;
  for (size_t i = 0; i < rows.size(); ++i) key_into(file, row_key(k, rows[i]), i, &twice);
  for (size_t i = 0; i < stored.size(); ++i) key_into(kept, row_key(k, stored_texts[i]), i, nullptr);
  // Either side's text of a field as what it stands for; money and areas as
  // their columns round them.
  auto text_of_field = [&](const std::map<std::string, std::string>& row, const std::string& field) {
    auto it = row.find(field);
    // The order matters: first the meaning of the text, then the column's rounding, then the
    // removal of trailing zeros. "12.50" and "12.5" both end as "12.5". Text that cannot be
    // rounded as a number is compared as it is.
    std::string t = meaning(k, field, it == row.end() ? "" : it->second);
    if (is_amount(field) || is_area(field))
      if (auto r = num::round_decimal_text(t, is_amount(field) ? num::kMoneyPlaces : num::kAreaPlaces)) t = *r;
    return benefits::compare_text(t);
  };
  // Rows without a key: a stored one comes back when a file row without a
  // key holds the same compared values.
  auto content_of = [&](const std::map<std::string, std::string>& row) {
    std::string out;
    // The separator keeps neighbouring fields apart: "ab" with "c" would otherwise read the same
    // as "a" with "bc".
    for (const auto& field : k.compare_fields) out += text_of_field(row, field) + '\x1f';
    return out;
  };
  // A multiset, because equal rows count one by one.
  std::multiset<std::string> keyless_in_file;
  for (const auto& r : rows)
    if (row_key(k, r).empty()) keyless_in_file.insert(content_of(r));
  long long keyless_back = 0;
  for (const auto& t : stored_texts) {
    if (!row_key(k, t).empty()) continue;
    if (auto it = keyless_in_file.find(content_of(t)); it != keyless_in_file.end()) {
      // Erasing by iterator removes a single entry, so one file row can bring back one stored row:
      // two equal stored rows against one in the file give one returned and one lost.
      keyless_in_file.erase(it);
      ++keyless_back;
    }
  }

  json added = json::array(), removed = json::array(), changed = json::array();
  long long n_added = 0, n_removed = 0, n_changed = 0, n_unchanged = 0;
  for (const auto& key : file.order) {
    // For a repeated key this is the last row in the file, the one key_into kept.
    const FileRow& fr = rows[file.at[key]];
    auto hit = kept.at.find(key);
    if (hit == kept.at.end()) {
      // The cap limits the sample alone; the count goes on.
      if (added.size() < kSamples) added.push_back({{"key", key}, {"row", file_json(fr)}});
      ++n_added;
      continue;
    }
    const auto& old = stored_texts[hit->second];
    json diff = json::object();
    for (const auto& field : k.compare_fields) {
      if (!present.count(field)) continue;  // a column the file lacks is no change
      if (text_of_field(old, field) == text_of_field(fr, field)) continue;
      auto o = old.find(field);
      auto n = fr.find(field);
      // Shows the texts before rounding and trimming, so the user sees the values as they were
      // read and not the forms that were compared.
      diff[field] = {{"old", o == old.end() ? "" : o->second}, {"new", n == fr.end() ? "" : n->second}};
    }
    if (diff.empty()) {
      ++n_unchanged;
    } else {
      ++n_changed;
      if (changed.size() < kSamples)
        changed.push_back({{"key", key}, {"old", stored[hit->second]}, {"new", file_json(fr)}, {"diff", diff}});
    }
  }
  // Covers keyed rows only. Stored rows without a key do not appear as removed, but those the file
  // does not bring back are part of the loss counted in consequences.
  for (const auto& key : kept.order) {
    if (file.at.count(key)) continue;
    ++n_removed;
    if (removed.size() < kSamples) removed.push_back({{"key", key}, {"row", stored[kept.at[key]]}});
  }
  long long dead_not_in_file = 0;
  // Dead residents missing from the file are counted separately, so the warning can point them out
  // among the rows to be deleted.
  if (k.kind == "residents")
    for (const auto& t : stored_texts) {
      auto life = t.find("life_status");
      if (life != t.end() && life->second == "去世" && !file.at.count(row_key(k, t))) ++dead_not_in_file;
    }
  std::string scope = "全部";
  if (k.scope_year) {
    std::vector<std::string> ys;
    for (long long y : years) ys.push_back(std::to_string(y));
    // The years 2023 and 2024 give （年度 2023,2024）; kinds without a yearly scope say 全部 instead.
    scope = "（年度 " + text::join(ys, ",") + "）";
  }
  std::string warning =
      "确认后将删除系统内「" + k.label + "」" + scope + "原数据，再写入文件中的新数据；并同步居民待遇履历。";
  // Stored rows the file brings back: each stored row of a key the file holds.
  long long stored_in_file = keyless_back;
  // Counts rows, not keys: three stored rows sharing a key that the file holds count as three,
  // matching the row count they are subtracted from.
  for (const auto& t : stored_texts)
    if (const std::string key = row_key(k, t); !key.empty() && file.at.count(key)) ++stored_in_file;
  for (const auto& line : consequences(c, k, normalised, years, stored_in_file, dead_not_in_file))
    warning += "\n" + line;
  for (const auto& line : binned_household_lines(c, normalised)) warning += "\n" + line;
  // added, changed and unchanged add up to the distinct keys of the file, not to file_rows. Ten
  // rows, two of them without a key and one key used twice, give a sum of 7. Refused rows count in
  // file_rows as well.
  return {{"kind", k.kind},
          {"label", k.label},
          {"file_rows", f.rows.size()},
          {"db_rows", stored.size()},
          {"years", years},
          {"added", n_added},
          {"removed", n_removed},
          {"changed", n_changed},
          {"unchanged", n_unchanged},
          {"duplicate_keys", twice.size()},
          {"error_count", errors.size()},
          {"errors", std::vector<std::string>(errors.begin(), errors.begin() + std::min<size_t>(errors.size(), kErrors))},
          {"samples", {{"added", added}, {"removed", removed}, {"changed", changed}}},
          {"warning", warning}};
}

}  // namespace velso::api::compare_import
