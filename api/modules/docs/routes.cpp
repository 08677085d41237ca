// Routes of the documents module: templates and styles, the seal, the
// documents and certificate issuing. Template and seal routes are declared
// before the {did} routes.
#include <filesystem>
#include <memory>

#include "api/core/auth.hpp"
#include "api/core/server.hpp"
#include "api/modules/docs/documents.hpp"
#include "api/modules/docs/sheet_template.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#if __has_include("api/xlsx/reader.hpp")
#include "api/schema/columns.hpp"
#include "api/xlsx/reader.hpp"
// Set only when the workbook reader can be included. Without it the import route is still
// declared, but answers 500.
#define VELSO_DOCS_HAVE_XLSX 1
#endif

namespace velso::api::docs {

namespace {

namespace F = http::F;
namespace fs = std::filesystem;

// Body texts: as long as the template column takes.
const size_t kBodyChars = schema::column("village_doc_templates", "body_text").type.chars;
constexpr size_t kSealMaxBytes = 5242880;
// Added to the image limit for the whole request: 5242880 + 65536 = 5308416 bytes.
constexpr size_t kSealFormBytes = 64 * 1024;  // the seal form's other fields and its framing
// 20 * 1048576 = 20971520 bytes. The import route checks the upload against it, and the reader
// gets the same limit.
constexpr size_t kSheetMaxBytes = 20u << 20;

// Shared by the create, replace and style routes. Title and body default to "" so that a missing
// title reaches template_input and its own 400 message, which the style route never calls. The
// four style numbers have no default, as clamp_style reads null as not given.
const http::Model kTemplateIn("DocTemplateIn", {
                                                   schema::field("village_doc_templates", "title").dflt(""),
                                                   F::str("prefix").dflt("ZM").max_length(64),
                                                   schema::field("village_doc_templates", "body_text", "body").dflt(""),
                                                   F::list("fields").dflt(json::array()).max_items(200),
                                                   F::str("field_labels").dflt("").max_length(20000),
                                                   F::integer("font_size"),
                                                   F::number("line_height"),
                                                   F::integer("margin_mm"),
                                                   F::integer("title_size"),
                                               });

// Shared by creating and replacing a document. Kind, status and date accept more than the store
// keeps, because DocInput::normalize brings them to their final form.
const http::Model kDocIn("DocIn", {
                                      F::str("kind").dflt("cert").max_length(64),
                                      schema::field("village_docs", "template_key").dflt("blank"),
                                      schema::field("village_docs", "title").dflt(""),
                                      schema::field("village_docs", "doc_no").dflt(""),
                                      schema::field("village_docs", "party_name").dflt(""),
                                      schema::field("village_docs", "id_card").dflt(""),
                                      schema::field("village_docs", "body_text").dflt(""),
                                      F::any("fields").dflt(json::object()),
                                      F::str("status").dflt("draft").max_length(64),
                                      F::str("doc_date").max_length(64),
                                      F::boolean("use_seal").dflt(true),
                                      F::any("resident_id"),
                                  });

// Differs from DocIn in its default status, which is issued and not draft. A blank id becomes
// null, so a form that sends the field empty creates a new document.
const http::Model kCertIssueIn("CertIssueIn", {
                                                  schema::field("village_docs", "template_key").required().not_null(),
                                                  F::any("fields").dflt(json::object()),
                                                  F::str("doc_date").max_length(64),
                                                  F::str("status").dflt("issued").max_length(64),
                                                  F::integer("id").blank_to_null(),
                                                  schema::field("village_docs", "doc_no").dflt(""),
                                                  F::boolean("use_seal").dflt(true),
                                                  F::any("resident_id"),
                                              });

const http::Model kDocsQuery("DocsQuery", {F::str("q").dflt("").max_length(100), F::str("status").dflt("").max_length(64),
                                           F::str("kind").dflt("").max_length(64), F::boolean("online").dflt(true)});
const http::Model kSealSwitchQuery("SealSwitchQuery", {F::boolean("enabled").dflt(true)});

// The longest template key a style setting key (64 characters) leaves room for.
constexpr size_t kStyleKeyChars = 64 - 14;

// The checked form of a template, ready for the INSERT or UPDATE. fields_json is the text of
// fields as stored, so a change to fields after the dump would not reach the table.
struct TemplateInput {
  std::string title, prefix, body, fields_json;
  json fields;
};

// Takes the fields from the "fields" array when it has entries, otherwise from the label text. An
// array whose entries all lack a label does not fall back to the labels: it cleans to nothing and
// ends in the 400 below.
TemplateInput template_input(const http::Fields& b) {
  TemplateInput t;
  t.title = text::strip(b.str("title"));
  if (t.title.empty()) fail(400, "请填写模板名称");
  const json& given = b["fields"];
  if (given.is_array() && !given.empty())
    t.fields = clean_fields(given);
  else if (!text::strip(b.str("field_labels")).empty())
    t.fields = clean_fields(fields_from_labels(split_labels(b.str("field_labels"))));
  else
    t.fields = json::array();
  if (t.fields.empty()) fail(400, "请至少添加一个字段");
  t.body = text::strip(b.str("body"));
  // Needs the finished field list, so it comes after the fields are settled.
  if (t.body.empty()) t.body = default_body(t.fields);
  t.prefix = clean_prefix(b.str("prefix"));
  t.fields_json = http::dump(t.fields);
  // Measured on the dumped text, since the column counts bytes and the JSON names, quotes and
  // braces take their share too.
  if (t.fields_json.size() > kTextColumnBytes)
    too_long(json::array({"body", "fields"}), kTextColumnBytes, "bytes as JSON", nullptr);
  return t;
}

// Out-of-range numbers are clamped and not refused, so saving a style does not fail over a size.
json style_of_body(const http::Fields& b) {
  return clamp_style(b["font_size"], b["line_height"], b["margin_mm"], b["title_size"]);
}

// Both stamps come from one reading of the clock, so a new template has equal created and updated
// times. Callers build the key "c{id}" from the returned id.
long long insert_template(Connection& c, const TemplateInput& t, long long user_id) {
  std::string now = clock::now_local_stamp();
  return c
      .exec("INSERT INTO village_doc_templates (title, prefix, body_text, fields_json, created_by, created_at, updated_at) "
            "VALUES (%s,%s,%s,%s,%s,%s,%s)",
            {t.title, t.prefix, t.body, t.fields_json, user_id, now, now})
      .lastrowid;
}

// The value a certificate's map holds under a name, "" when none.
std::string value_named(const std::vector<std::pair<std::string, std::string>>& values, const std::string& name) {
  // The first pair of a name wins, even when its value is empty.
  for (const auto& [n, v] : values)
    if (n == name) return v;
  return "";
}

// Goes by the order of names, not of values, and passes over empty values: with 姓名 left blank, 当事人
// supplies the party name.
std::string first_value(const std::vector<std::pair<std::string, std::string>>& values,
                        std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = value_named(values, n);
    if (!v.empty()) return v;
  }
  return "";
}

// The prefix an issued document without a number draws from.
std::string prefix_for(const Services& s, const DocInput& in) {
  // Looks the template up in a unit of work of its own, before the save, because lock_numbering
  // has to be the first statement of the unit that draws a number. An empty key means "blank"; a
  // template that cannot be found leaves the prefix to the document's kind.
  std::string key = text::strip(in.template_key);
  auto t = s.tx([&](Connection& c) { return find_template(c, key.empty() ? "blank" : key); });
  return t ? t->prefix : fallback_prefix(in.kind);
}

// The extension of an uploaded seal, lower case with its dot ("" when none).
std::string upload_extension(const std::string& filename) {
  // "C:\img\Seal.PNG" gives ".png", with both kinds of slash cut off. A name such as ".png", with
  // its only dot in front, counts as having no extension, while an upload with no name at all is
  // taken for "seal.png".
  std::string name = text::to_lower_ascii(filename.empty() ? "seal.png" : filename);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// The cells' texts of the uploaded workbook's active sheet.
std::vector<std::vector<std::string>> active_sheet_rows(const std::string& bytes) {
#ifdef VELSO_DOCS_HAVE_XLSX
  xlsx::Book book;
  try {
    xlsx::Limits limits;
    limits.max_input = kSheetMaxBytes;
    book = xlsx::read_book(bytes, limits);
  } catch (const xlsx::ReadError&) {
    // Only the reader's own error becomes a 400; other exceptions pass on to the caller.
    fail(400, "无法读取 Excel，请上传 .xlsx");
  }
  std::vector<std::vector<std::string>> rows;
  // An active index outside the sheet list gives no rows instead of reading past the end.
  if (book.active < book.sheets.size()) {
    for (const auto& row : book.sheets[book.active].rows) {
      // Added before its cells are read, so an empty row still takes its place and later rows keep
      // their position.
      std::vector<std::string>& out = rows.emplace_back();
      out.reserve(row.size());
      for (const auto& cell : row) out.push_back(cell.text);
    }
  }
  return rows;
#else
  (void)bytes;
  fail(500, "缺少 xlsx 读取组件");
#endif
}

}  // namespace

void register_routes(http::App& app, Services& s) {
  // Held by shared pointer because the startup hook and the handlers all capture it and outlive
  // this function. They share one set of flags, so a table found by one handler is known to the
  // rest. The hook holds s by reference, so s must outlive it.
  auto tables = std::make_shared<Tables>();
  // Made at start rather than at a first use under load.
  add_startup_hook(app, [tables, &s] { tables->ensure(s); });

  // Templates.
  declare(app, s, "GET", "/api/portal/docs/templates", {.guard = Guard::user}, [tables](Ctx& c) {
    tables->ensure(c.s);
    return ok({{"items", c.s.tx([](Connection& conn) { return list_templates(conn); })}});
  });

  declare(app, s, "POST", "/api/portal/docs/templates", {.guard = Guard::write, .body = &kTemplateIn},
          [tables](Ctx& c) {
            tables->ensure(c.s);
            // Checked before the unit of work begins, so a refused body leaves the database alone.
            TemplateInput t = template_input(c.body);
            // The style is filed under the new id, so the insert comes first. One unit of work
            // covers both, so a failed step does not leave half a template.
            long long id = c.s.tx([&](Connection& conn) {
              long long new_id = insert_template(conn, t, c.me().id);
              save_style(conn, "c" + std::to_string(new_id), style_of_body(c.body));
              return new_id;
            });
            // Written after the commit, so a create that was rolled back leaves no log entry.
            c.s.write_log(c.me().id, "create", "village_doc_templates", id, t.title);
            return ok({{"ok", true}, {"id", id}, {"key", "c" + std::to_string(id)}});
          });

  declare(app, s, "PUT", "/api/portal/docs/templates/style/{key}", {.guard = Guard::write, .body = &kTemplateIn},
          [tables](Ctx& c) {
            tables->ensure(c.s);
            // The key is not looked up among the templates: the style is kept as a setting, which
            // lets built-ins, having no row of their own, carry a style as well.
            std::string key = text::strip(c.path("key"));
            if (key.empty()) fail(400, "缺少模板代号");
            // Counted in characters after trimming, with 64 - 14 = 50 as the bound: 50 pass and 51
            // are refused.
            if (text::utf8_length(key) > kStyleKeyChars)
              too_long(json::array({"path", "key"}), kStyleKeyChars, "characters", key);
            json style = style_of_body(c.body);
            c.s.tx([&](Connection& conn) { save_style(conn, key, style); });
            c.s.write_log(c.me().id, "update", "doc_tpl_style", 0, key);
            // Answers with the clamped style, so the client sees what was saved and not what it
            // sent.
            return ok({{"ok", true}, {"key", key}, {"style", style}});
          });

  declare(app, s, "PUT", "/api/portal/docs/templates/{tid}", {.guard = Guard::write, .body = &kTemplateIn},
          [tables](Ctx& c) {
            tables->ensure(c.s);
            long long tid = c.path_int("tid");
            TemplateInput t = template_input(c.body);
            std::string key = "c" + std::to_string(tid);
            c.s.tx([&](Connection& conn) {
              // Failing here leaves the unit of work before the update and save_style, so no style
              // is stored for a template that does not exist.
              if (!conn.one("SELECT id FROM village_doc_templates WHERE id=%s", {tid})) fail(404, "自制模板不存在");
              conn.exec("UPDATE village_doc_templates SET title=%s, prefix=%s, body_text=%s, fields_json=%s, updated_at=%s "
                        "WHERE id=%s",
                        {t.title, t.prefix, t.body, t.fields_json, clock::now_local_stamp(), tid});
              save_style(conn, key, style_of_body(c.body));
            });
            c.s.write_log(c.me().id, "update", "village_doc_templates", tid, t.title);
            return ok({{"ok", true}, {"id", tid}, {"key", key}});
          });

  declare(app, s, "DELETE", "/api/portal/docs/templates/{tid}", {.guard = Guard::write}, [tables](Ctx& c) {
    tables->ensure(c.s);
    long long tid = c.path_int("tid");
    // The title is read before the row goes, as the log entry below still needs it.
    std::string title = c.s.tx([&](Connection& conn) {
      auto row = conn.one("SELECT title FROM village_doc_templates WHERE id=%s", {tid});
      // The row count is checked too: another client may delete the template between the SELECT
      // and the DELETE, and then only one of the two reports success.
      if (!row || conn.exec("DELETE FROM village_doc_templates WHERE id=%s", {tid}).rowcount <= 0)
        fail(404, "自制模板不存在（内置模板不可删）");
      return db::text_of(*row, "title");
    });
    c.s.write_log(c.me().id, "delete", "village_doc_templates", tid, title);
    return ok({{"ok", true}});
  });

  declare(app, s, "POST", "/api/portal/docs/templates/from-excel", {.guard = Guard::write}, [tables](Ctx& c) {
    tables->ensure(c.s);
    // This route takes a form upload and declares no body model, so the lengths that TemplateIn
    // checks elsewhere are checked by hand below.
    const Request::Part& file = c.required_file();
    if (file.content.empty()) fail(400, "空文件");
    if (file.content.size() > kSheetMaxBytes) fail(400, "Excel 文件不能超过 20MB");
    const Request::Part* title_part = c.req.part("title");
    const Request::Part* prefix_part = c.req.part("prefix");
    SheetTemplate sheet =
        template_from_rows(active_sheet_rows(file.content), title_part ? title_part->content : "", file.filename);
    // Filled here directly, without template_input, since the sheet already supplies title, body
    // and fields. Only the prefix still needs cleaning, with "ZM" when the form has none.
    TemplateInput t;
    t.title = sheet.title;
    t.body = sheet.body;
    t.fields = sheet.fields;
    t.prefix = clean_prefix(prefix_part ? prefix_part->content : "ZM");
    t.fields_json = http::dump(t.fields);
    // Title and body are measured in characters and the field JSON in bytes. Errors about body and
    // fields point at the file, because they were read from it.
    if (text::utf8_length(t.title) > 200) too_long(json::array({"body", "title"}), 200, "characters", t.title);
    if (text::utf8_length(t.body) > kBodyChars) too_long(json::array({"body", "file"}), kBodyChars, "characters", nullptr);
    if (t.fields_json.size() > kTextColumnBytes)
      too_long(json::array({"body", "file"}), kTextColumnBytes, "bytes as JSON", nullptr);
    // Stores the template alone, with no style saved along with it, unlike the create route.
    long long id = c.s.tx([&](Connection& conn) { return insert_template(conn, t, c.me().id); });
    c.s.write_log(c.me().id, "import", "village_doc_templates", id, t.title);
    return ok({{"ok", true}, {"id", id}, {"key", "c" + std::to_string(id)}, {"title", t.title}, {"fields", t.fields},
               {"body", t.body}});
  });

  // The seal.
  declare(app, s, "GET", "/api/portal/docs/seal", {.guard = Guard::user}, [tables](Ctx& c) {
    tables->ensure(c.s);
    return ok(c.s.tx([](Connection& conn) { return seal_payload(conn); }));
  });

  // A body far past the largest seal image is refused as it arrives (from
  // its head when its length says so), never read whole.
  app.limit_body("POST", "/api/portal/docs/seal", kSealMaxBytes + kSealFormBytes);
  declare(app, s, "POST", "/api/portal/docs/seal", {.guard = Guard::write}, [tables](Ctx& c) {
    tables->ensure(c.s);
    const Request::Part& file = c.required_file();
    if (file.content.empty()) fail(400, "空文件");
    // Needed beside the limit on the whole request, which leaves room for framing: an image of
    // 5242881 bytes can fit that limit and is refused here.
    if (file.content.size() > kSealMaxBytes) fail(400, "印章图片不能超过 5MB");
    std::string ext = upload_extension(file.filename);
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp" && ext != ".gif")
      fail(400, "请上传 PNG/JPG 图片");
    const Request::Part* enabled_part = c.req.part("enabled");
    std::string enabled = enabled_part ? enabled_part->content : "1";
    // Just these three spellings switch the seal off. A missing part or any other text leaves it
    // on.
    bool off = enabled == "0" || enabled == "false" || enabled == "False";

    // A fresh random name for each upload keeps the image in use untouched until the settings
    // point to the new one.
    std::string name = "seal_" + random_hex(16) + ext;
    fs::path folder = files::to_path(seal_dir());
    fs::create_directories(folder);
    fs::path stored = folder / files::to_path(name);
    // The file is written before the settings name it, so a committed name does not point at an
    // image still to come.
    files::write_atomic(stored, file.content);
    std::optional<std::string> previous;
    try {
      previous = c.s.tx([&](Connection& conn) {
        // Has to run before docs_seal_file is overwritten, since the old path is found through
        // that setting.
        auto old = current_seal_path(conn);
        write_setting(conn, "docs_seal_file", name);
        write_setting(conn, "docs_seal_enabled", off ? "0" : "1");
        return old;
      });
    } catch (...) {
      // The new image has no setting pointing to it after a failure, so it is removed. The
      // error_code form keeps a failed removal from throwing, and the bare throw passes on the
      // first exception.
      std::error_code ec;
      fs::remove(stored, ec);
      throw;
    }
    // The old image goes only once the new name is committed.
    if (previous && files::to_path(*previous).filename() != stored.filename()) {
      std::error_code ec;
      fs::remove(files::to_path(*previous), ec);
    }
    c.s.write_log(c.me().id, "upload", "docs_seal", std::nullopt, name);
    // Read in a new unit of work after the commit, so the answer shows the stored state.
    return ok(c.s.tx([](Connection& conn) { return seal_payload(conn); }));
  });

  declare(app, s, "PUT", "/api/portal/docs/seal/settings", {.guard = Guard::write, .query = &kSealSwitchQuery},
          [tables](Ctx& c) {
            tables->ensure(c.s);
            bool enabled = c.query.flag("enabled", true);
            return ok(c.s.tx([&](Connection& conn) {
              // Changes only the switch. The image and its stored name stay, so the seal can be
              // turned on again without another upload.
              write_setting(conn, "docs_seal_enabled", enabled ? "1" : "0");
              return seal_payload(conn);
            }));
          });

  declare(app, s, "GET", "/api/portal/docs/seal/file", {.guard = Guard::user}, [tables](Ctx& c) {
    tables->ensure(c.s);
    auto seal = c.s.tx([](Connection& conn) { return read_seal(conn); });
    if (!seal) fail(404, "尚未上传印章");
    // The bytes are moved into the response to spare a copy, so seal->bytes must not be used after
    // this.
    return Response::bytes(std::move(seal->bytes), seal->media_type);
  });

  // Documents.
  declare(app, s, "GET", "/api/portal/docs", {.guard = Guard::user, .query = &kDocsQuery}, [tables](Ctx& c) {
    tables->ensure(c.s);
    ListFilter f{c.query.str("q"), c.query.str("status"), c.query.str("kind")};
    bool plain = c.plain();
    // Only callers without the plain view pass through this limit, and it runs before the list is
    // read.
    if (!plain) c.s.limit_number_search(c.me(), f.q);
    json items = c.s.tx([&](Connection& conn) { return list_documents(conn, f, tables->docs_have_resident_id(), plain); });
    // Taken before items is moved from. It counts the documents returned, at most 300, and not all
    // that match the filter.
    size_t total = items.size();
    return ok({{"items", std::move(items)}, {"total", total}});
  });

  declare(app, s, "POST", "/api/portal/docs/issue", {.guard = Guard::write, .body = &kCertIssueIn}, [tables](Ctx& c) {
    tables->ensure(c.s);
    std::string key = text::strip(c.body.str("template_key"));
    // The template is read in a unit of work that ends here; the save further down opens its own,
    // so the number can be drawn under the lock from its first statement.
    auto tpl = c.s.tx([&](Connection& conn) { return find_template(conn, key); });
    if (!tpl) fail(400, "未知模板");
    // Anything but an object counts as no fields at all, so the answer names the required fields
    // and does not complain about a type.
    json given = c.body["fields"].is_object() ? c.body["fields"] : json::object();
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> missing;
    for (const auto& f : tpl->fields) {
      if (!f.is_object()) continue;
      std::string fkey = value_text(f.value("key", json())), label = value_text(f.value("label", json()));
      std::string v;
      // The key is tried before the label, and null or "" under the key lets the label have its
      // turn. Text of spaces alone ends the search: it is trimmed to nothing below, and a required
      // field then counts as missing.
      for (const std::string& name : {fkey, label}) {
        auto it = given.find(name);
        if (it != given.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty())) {
          v = value_text(*it);
          break;
        }
      }
      v = text::strip(v);
      // A field without the flag is required, the same rule as in clean_fields. The labels are
      // collected so that one answer names every gap.
      if (v.empty() && (f.contains("required") ? truthy(f["required"]) : true)) missing.push_back(label);
      // Each value goes in under both names. For key "name" and label "姓名", the body may hold
      // {{name}} or {{姓名}}, and the lookups below find it either way.
      values.emplace_back(label, v);
      values.emplace_back(fkey, v);
    }
    if (!missing.empty()) fail(400, "请填写：" + text::join(missing, "、"));

    DocInput in;
    in.kind = "cert";
    in.template_key = tpl->key;
    in.title = tpl->title.empty() ? "证明" : tpl->title;
    // This template takes its title from what was filled in, with a fixed title when that is
    // empty.
    if (tpl->key == "custom") {
      in.title = value_named(values, "证明标题");
      if (in.title.empty()) in.title = "自定义证明";
    }
    in.party_name = first_value(values, {"姓名", "当事人", "当事人姓名"});
    in.id_card = first_value(values, {"身份证号", "当事人身份证号"});
    in.body_text = fill_placeholders(tpl->body, values);
    in.fields = json::object();
    // When two pairs share a name the later one stays here, while value_named returns the earlier
    // one.
    for (const auto& [n, v] : values) in.fields[n] = v;
    // Any status other than exactly "draft" issues the document.
    in.status = c.body.str("status") == "draft" ? "draft" : "issued";
    in.doc_date = c.body.str("doc_date");
    in.doc_no = c.body.str("doc_no");
    in.use_seal = c.body.flag("use_seal", true);
    in.resident_id = c.body["resident_id"];
    std::optional<long long> id = c.body.opt_int("id");
    // An id of 0 means no document yet, so a new one is saved instead of looking for number 0.
    if (id && *id == 0) id.reset();
    // Copied first, because in is moved into save_document and the log still needs the title.
    std::string title = in.title;
    // The prefix is passed even for a draft or a document with a number; it is used only when an
    // issued document has none.
    long long did = save_document(c.s, c.me().id, std::move(in), id, tpl->prefix);
    c.s.write_log(c.me().id, "issue", "village_docs", did, title);
    return ok({{"ok", true}, {"id", did}});
  });

  declare(app, s, "GET", "/api/portal/docs/{did}", {.guard = Guard::user}, [tables](Ctx& c) {
    tables->ensure(c.s);
    long long did = c.path_int("did");
    bool plain = c.plain();
    return ok(c.s.tx([&](Connection& conn) { return one_document(conn, did, plain); }));
  });

  declare(app, s, "POST", "/api/portal/docs", {.guard = Guard::write, .body = &kDocIn}, [tables](Ctx& c) {
    tables->ensure(c.s);
    DocInput in = doc_input_from(c.body);
    // The template is looked up only when a number may have to be drawn. A draft, or a document
    // with a typed number, passes "".
    std::string prefix = in.status == "issued" && text::strip(in.doc_no).empty() ? prefix_for(c.s, in) : "";
    std::string title = text::strip(in.title);
    long long did = save_document(c.s, c.me().id, std::move(in), std::nullopt, prefix);
    c.s.write_log(c.me().id, "create", "village_docs", did, title);
    return ok({{"ok", true}, {"id", did}});
  });

  declare(app, s, "PUT", "/api/portal/docs/{did}", {.guard = Guard::write, .body = &kDocIn}, [tables](Ctx& c) {
    tables->ensure(c.s);
    long long did = c.path_int("did");
    DocInput in = doc_input_from(c.body);
    // A blank number in the body does not clear the stored one: a document that has a number keeps
    // it, and the prefix is then not used.
    std::string prefix = in.status == "issued" && text::strip(in.doc_no).empty() ? prefix_for(c.s, in) : "";
    std::string title = text::strip(in.title);
    save_document(c.s, c.me().id, std::move(in), did, prefix);
    c.s.write_log(c.me().id, "update", "village_docs", did, title);
    return ok({{"ok", true}, {"id", did}});
  });

  declare(app, s, "DELETE", "/api/portal/docs/{did}", {.guard = Guard::write}, [tables](Ctx& c) {
    tables->ensure(c.s);
    long long did = c.path_int("did");
    // delete_document hands back the title because the row can no longer be read when the log
    // entry is written. A missing document ends in its 404, before the log.
    std::string title = c.s.tx([&](Connection& conn) { return delete_document(conn, did); });
    c.s.write_log(c.me().id, "delete", "village_docs", did, title);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::docs
