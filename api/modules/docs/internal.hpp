// Shared parts of the documents module: tables, settings, templates, the
// numbering, the seal and the document store.
#pragma once
#include <atomic>
#include <optional>
#include <string>

#include "api/modules/docs/docs.hpp"

namespace velso::api::docs {

// Table upkeep: each table is made sure of until a probe finds it (flags
// held by the module, so a server created anew checks its database anew).
class Tables {
 public:
  void ensure(const Services& s);
  bool docs_have_resident_id() const { return resident_id_.load(); }

 private:
  std::atomic<bool> docs_{false}, templates_{false}, numbers_{false}, resident_id_{false};
};

// Python-style truthiness of a submitted flag.
bool truthy(const json& v);
// A submitted value as text: "" for null, strings as they are, others as JSON.
std::string value_text(const json& v);

// Settings: the value as text, or the default when missing, null or unreadable.
std::string read_setting(Connection& c, const std::string& key, const std::string& dflt = "");
// Updates or inserts; falls back to creating the table and replacing the row; failures ignored.
void write_setting(Connection& c, const std::string& key, const std::string& value);

// Print styles.
json default_style();
json read_style(Connection& c, const std::string& key);
// Defaults, then each given field (null: not given) clamped to its range.
json clamp_style(const json& font_size, const json& line_height, const json& margin_mm, const json& title_size);
void save_style(Connection& c, const std::string& key, const json& style);

// A template as served (DocTemplateItem).
struct Template {
  std::string key;
  std::optional<long long> id;
  std::string title, prefix;
  bool builtin = true;
  json fields = json::array();
  std::string body;
  json style;
  json to_json() const;
};

// The five built-ins in their order (style left null).
const std::vector<Template>& builtin_templates();
// Built-in key, or "c{id}" of a user template; nothing otherwise.
std::optional<Template> find_template(Connection& c, const std::string& key);
// Built-ins, then the user templates newest first, each with its style.
json list_templates(Connection& c);

// Bytes of the JSON text a TEXT column holds at most.
inline constexpr size_t kTextColumnBytes = 65535;
// 422 in the validator's form for a value that is too long.
[[noreturn]] void too_long(json loc, size_t max, const std::string& unit, const json& input);

// Numbering: takes the module's numbering lock inside the caller's unit of
// work (must be its first statement, so that later reads see every number
// committed before), then answers the next number of a prefix or whether a
// number is taken.
void lock_numbering(Connection& c);
std::string draw_doc_no(Connection& c, const std::string& prefix);
// A number typed by hand in the numbering's own form whose sequence runs
// too far ahead of the numbers drawn so far: 400.
void check_typed_doc_no(Connection& c, const std::string& doc_no);
bool doc_no_taken(Connection& c, const std::string& doc_no, std::optional<long long> except_id);

// The seal.
std::string seal_dir();
// The payload: enabled, has_seal, data_url.
json seal_payload(Connection& c);
json no_seal_payload();
// Path of the current seal image when the stored name is well-formed and the file is inside the seal folder.
std::optional<std::string> current_seal_path(Connection& c);
// The current seal image, read from one opening of it: a regular file of
// the seal folder below the upload folder, reached through no link.
struct SealImage {
  std::string bytes, media_type;
};
std::optional<SealImage> read_seal(Connection& c);
std::string media_type_of(const std::string& file_name);

}  // namespace velso::api::docs
