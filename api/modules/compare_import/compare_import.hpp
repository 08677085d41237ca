// Compare-then-replace import (module batch17): the ten import kinds with
// their template columns, compared fields and row keys; reading an uploaded
// workbook into rows of texts; the comparison with the stored rows and the
// replacement of a whole kind, with the benefit history kept in step.
#pragma once
#include <map>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::compare_import {

struct Column {
  const char* header;
  const char* key;
};

struct ImportKind {
  std::string kind, table, label;
  std::vector<std::string> key_columns;
  std::string benefit_type;  // "" for none
  bool scope_year = false;
  std::vector<std::string> insert_columns;
  std::vector<Column> template_columns;
  std::vector<std::string> compare_fields;
  std::vector<std::pair<std::string, std::string>> example;  // third template row
  // Headers of the kind's own export that its template lacks.
  std::vector<Column> export_columns = {};
};

// IMPORT_KINDS in their order.
const std::vector<ImportKind>& import_kinds();
// Null for an unlisted kind.
const ImportKind* find_kind(const std::string& kind);
// Header text or field key → field key: the template's, then the aliases.
std::map<std::string, std::string> header_keys(const ImportKind& k);

// The replacement's value rules, which the comparison shares (beside a
// resident's gender and life status, read as the plain import reads them):
// a party status, a one-card status.
std::string party_status_of(const std::string& s);
std::string onecard_status_of(const std::string& s);
// What a field's text stands for, as the replacement would store it: dates
// as 'YYYY-MM-DD' ("" when none), yes/no flags as 0 or 1, statuses by the
// rules above; other texts as they are. Both sides of a comparison pass
// through it, so an export that writes a stored value its own way (a
// retired veteran of 60 as 优抚对象) compares as unchanged.
std::string meaning(const ImportKind& k, const std::string& field, const std::string& text);

// A data row: field key → the cell's text form.
using FileRow = std::map<std::string, std::string>;
struct FileRows {
  std::vector<FileRow> rows;
  std::vector<std::set<std::string>> inexact;  // per row: keys whose number cell lost digits
  std::vector<std::string> present;            // the field keys the header names
};
// Throws HttpError 400 with the texts of the reading rules.
FileRows read_file(const ImportKind& k, const std::string& bytes);
// The farm-subsidy years of the rows (ascending); 400 when none.
std::vector<long long> file_years(const FileRows& f);
// The comparison key of a row ("" takes no part).
std::string row_key(const ImportKind& k, const std::map<std::string, std::string>& texts);

// The template workbook's bytes.
std::string template_workbook(const ImportKind& k);
// The comparison reply (nothing is written).
json compare(db::Connection& c, const ImportKind& k, const FileRows& f, const std::vector<long long>& years);

// File rows as the replacement stores them: links resolved (a household by
// its number, an id only where it agrees; a house by its address or label;
// a resident by ID-card number first), values read as stored, the row
// checks made. row(i) throws the row's refusal. A dry normaliser (the
// comparison's) writes nothing: a household or group the replacement
// would make is none there.
class Normaliser {
 public:
  Normaliser(db::Connection& c, const ImportKind& k, const FileRows& f, bool dry);
  ~Normaliser();
  json row(size_t i);

 private:
  struct Shared;
  json resident_household(const json& row);
  void check_widths(const json& row) const;
  db::Connection& c_;
  const ImportKind& k_;
  const FileRows& f_;
  bool dry_;
  std::unique_ptr<Shared> shared_;
};

// Money and area fields, compared and stored rounded as their columns keep them.
bool is_amount(const std::string& field);
bool is_area(const std::string& field);

// Schema steps of a replacement, in a unit of work of their own (MySQL
// commits them at once).
void prepare_schema(db::Connection& c, const ImportKind& k);
// The names a replacement claims, in the order of the names.
std::vector<std::string> claim_names(const ImportKind& k);

// The open benefit rows (ids) a replacement ends: those of the kind's own
// type that no normalised row keeps (null rows are refused ones), and those
// of the registers it deletes.
std::set<long long> benefits_to_end(db::Connection& c, const ImportKind& k, const std::vector<json>& rows,
                                    const std::vector<long long>& years);

// The rows a replacement refuses ("第{n}行：…", in row order): it wrote
// nothing.
struct Refused : std::runtime_error {
  explicit Refused(std::vector<std::string> rows) : std::runtime_error("rows refused"), rows(std::move(rows)) {}
  std::vector<std::string> rows;
};
// "第{n}行：" + the failure's text.
std::string row_refusal(size_t i, const std::exception& e);

struct ReplaceResult {
  long long deleted = 0, created = 0;
  std::vector<std::string> errors;  // always empty: a refused row refuses the whole file
};
ReplaceResult replace(db::Connection& c, const ImportKind& k, const FileRows& f, const std::vector<long long>& years);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::compare_import
