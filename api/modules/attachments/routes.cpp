/*
 * Serves the attachment routes, keeping the bytes in the upload folder and the description in the
 * attachments table. An upload is validated, written to disk under a generated name and then
 * recorded as a row; a deletion goes the other way, row first and file second. Download and
 * preview look the row up by id and send the file its stored_name points to, differing in the
 * media type and the download name. The folder is asked for anew on each request, so file and row
 * meet only while the setting still leads to the same place.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "api/core/hooks.hpp"
#include "api/http/download.hpp"
#include "api/modules/attachments/attachments.hpp"
#include "api/schema/columns.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "storage/prefs.hpp"

namespace velso::api::attachments {

namespace {

namespace F = http::F;
namespace fs = std::filesystem;

// Checked on upload only. The list route merely bounds the length of entity_type, so an unknown
// type is not refused there.
constexpr std::array<std::string_view, 4> kEntityTypes = {"resident", "household", "house", "visit"};

// Suffixes previewed as images, with the media type served for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kImageSuffixes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
}};

const http::Model kListQuery("AttachmentListQuery",
                             {F::str("entity_type").required().not_null().max_length(16),
                              F::integer("entity_id").required().not_null()});
// The form fields of an upload; the id is bounded as the int column is.
const http::Model kUploadForm("AttachmentUploadForm",
                              {F::str("entity_type").required().not_null().max_length(16),
                               schema::field("attachments", "entity_id").required().not_null(),
                               schema::field("attachments", "category").dflt(""), F::str("remark").dflt("")});

// Validates the form fields and the file part together (one 422 list).
std::pair<http::Fields, const Request::Part*> read_upload(const Request& req) {
  // Only the declared fields are taken (the first of each name), in time linear in the parts.
  json form = json::object();
  // A part that was not sent leaves its key out of the form, so the model can tell missing from
  // empty and apply its defaults or report the field.
  for (const auto& f : kUploadForm.fields())
    if (const Request::Part* p = req.part(f.name)) form[f.name] = p->content;
  json errors = json::array();
  http::Fields fields = kUploadForm.validate(form, "body", errors);
  const Request::Part* file = req.part("file");
  // Added to the same list before the throw, so a request lacking both entity_id and the file
  // learns of both at once.
  if (!file) http::add_error(errors, "missing", json::array({"body", "file"}), "Field required", nullptr);
  if (!errors.empty()) throw HttpError(422, errors);
  // The pointer leads into req and is valid only as long as the request; it is not null here,
  // because a missing file has already thrown.
  return {std::move(fields), file};
}

db::Row require_attachment(const Services& s, long long aid) {
  auto row = s.tx([&](Connection& c) { return c.one("SELECT * FROM attachments WHERE id = %s", {aid}); });
  if (!row) fail(404, "附件不存在");
  return *row;
}

// The stored file of a row sent from the one opening of it; refused (as
// lost) when its name is no regular file directly inside the upload folder
// or leads through a link.
Response send_stored(const db::Row& row, std::string type, const std::string* download_name = nullptr) {
  const fs::path folder = files::to_path(storage::current_upload_dir());
  const std::string stored = db::text_of(row, "stored_name");
  auto r = download_name ? http::file_download(folder, stored, std::move(type), *download_name)
                         : http::file_reply(folder, stored, std::move(type));
  if (!r) fail(404, "文件已丢失");
  return std::move(*r);
}

// A download name without the characters that could break the header.
std::string header_safe_name(std::string name) {
  // Carriage return and line feed would end the header line and a quote would end the quoted name.
  // A name a"b.pdf is sent as ab.pdf.
  std::erase_if(name, [](char ch) { return ch == '\r' || ch == '\n' || ch == '"'; });
  return name;
}

// The media type may come from the uploader; this header tells browsers to keep to it instead of
// guessing another from the content.
Response no_sniff(Response r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// The media type of a previewable attachment; nothing when it is no image.
std::optional<std::string> preview_type(const db::Row& row) {
  // A declared image type wins and is returned as stored, since only the test ignores case.
  // Otherwise the suffix decides: "Photo.JPG" declared as application/octet-stream is served as
  // image/jpeg.
  std::string declared = db::text_of(row, "mime_type");
  if (text::starts_with(text::to_lower_ascii(declared), "image/")) return declared;
  std::string name = text::to_lower_ascii(db::text_of(row, "file_name"));
  for (const auto& [suffix, type] : kImageSuffixes)
    if (text::ends_with(name, suffix)) return std::string(type);
  return std::nullopt;
}

}  // namespace

void declare_attachments(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/attachments", {.guard = Guard::user, .query = &kListQuery}, [](Ctx& c) {
    auto rows = c.s.tx([&](Connection& conn) {
      // The LEFT JOIN keeps attachments whose user no longer exists; their operator_name is null.
      return conn.query(
          "SELECT a.*, u.display_name AS operator_name FROM attachments a LEFT JOIN users u ON u.id = a.user_id "
          "WHERE a.entity_type = %s AND a.entity_id = %s ORDER BY a.id DESC",
          {c.query["entity_type"], c.query["entity_id"]});
    });
    json items = json::array();
    for (auto& r : rows) items.push_back(with_stamp_texts(std::move(r)));
    return ok({{"items", std::move(items)}});
  });

  declare(app, s, "POST", "/api/attachments", {.guard = Guard::write}, [](Ctx& c) {
    // The route declares no body model, so the form is checked here. The binding file points into
    // c.req and needs no copy of the content.
    auto [form, file] = read_upload(c.req);
    const std::string entity_type = form.str("entity_type");
    if (std::find(kEntityTypes.begin(), kEntityTypes.end(), entity_type) == kEntityTypes.end())
      fail(400, "不支持的附件对象");
    if (file->content.empty()) fail(400, "空文件");
    // A file of exactly 20971520 bytes still passes.
    if (file->content.size() > kMaxFileBytes) fail(400, "文件不能超过 20MB");
    // A part without a name is treated as file.bin, which also gives the stored name the suffix
    // .bin.
    const std::string file_name = file->filename.empty() ? "file.bin" : file->filename;
    const std::string stored_name = new_stored_name(file_name);

    const fs::path folder = files::to_path(storage::current_upload_dir());
    // Repeated for each upload because the attempt at registration may have failed or the folder
    // may have changed since. A failure here throws, so no row is written.
    fs::create_directories(folder);
    const fs::path target = folder / files::to_path(stored_name);
    // The file comes before the row, so a committed row does not point to a file still to be
    // written.
    files::write_atomic(target, file->content);
    long long id = 0;
    try {
      id = c.s.tx([&](Connection& conn) {
        // The name is cut to 255 for the column, while stored_name was built from the full name
        // and keeps its suffix even when the cut removes it here. The log and the reply carry the
        // full name.
        return conn
            .exec("INSERT INTO attachments (entity_type, entity_id, category, file_name, stored_name, mime_type, "
                  "file_size, user_id, remark) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s)",
                  {entity_type, form["entity_id"], form.str("category"), text::utf8_prefix(file_name, 255),
                   stored_name, text::utf8_prefix(file->content_type, 100),
                   static_cast<long long>(file->content.size()), c.me().id,
                   text::utf8_prefix(form.str("remark"), 255)})
            .lastrowid;
      });
    } catch (...) {
      // The error_code form keeps a failed removal from throwing, so the caller gets the original
      // database error from the rethrow.
      std::error_code ec;
      fs::remove(target, ec);
      throw;
    }
    c.s.write_log(c.me().id, "upload", "attachment", id, file_name);
    return ok({{"id", id}, {"file_name", file_name}});
  });

  declare(app, s, "GET", "/api/attachments/{aid}/download", {.guard = Guard::user}, [](Ctx& c) {
    db::Row row = require_attachment(c.s, c.path_int("aid"));
    std::string type = db::text_of(row, "mime_type");
    const std::string name = header_safe_name(db::text_of(row, "file_name"));
    // Rows without a media type go out as plain bytes.
    return no_sniff(send_stored(row, type.empty() ? "application/octet-stream" : type, &name));
  });

  declare(app, s, "GET", "/api/attachments/{aid}/preview", {.guard = Guard::user}, [](Ctx& c) {
    db::Row row = require_attachment(c.s, c.path_int("aid"));
    auto type = preview_type(row);
    if (!type) fail(400, "仅支持预览图片附件，其他类型请下载");
    return no_sniff(send_stored(row, *type));
  });

  declare(app, s, "DELETE", "/api/attachments/{aid}", {.guard = Guard::write}, [](Ctx& c) {
    const long long aid = c.path_int("aid");
    // Finding and deleting share one unit of work, and the row is returned because its stored_name
    // is needed afterwards. The file is touched only once this has succeeded; a failed deletion
    // leaves both in place.
    auto row = c.s.tx([&](Connection& conn) {
      auto found = conn.one("SELECT * FROM attachments WHERE id = %s", {aid});
      if (!found) fail(404, "附件不存在");
      conn.exec("DELETE FROM attachments WHERE id = %s", {aid});
      return *found;
    });
    // Only a file directly inside the upload folder is removed.
    if (auto file = stored_file(storage::current_upload_dir(), db::text_of(row, "stored_name"))) {
      std::error_code ec;
      // A failed removal is ignored: the row is already gone, so the request still logs the
      // deletion and answers ok.
      fs::remove(*file, ec);
    }
    c.s.write_log(c.me().id, "delete", "attachment", aid, db::text_of(row, "file_name"));
    return ok({{"ok", true}});
  });
}

void register_routes(http::App& app, Services& s) {
  // With the error_code the server can start without a usable folder; the next upload tries to
  // create it again.
  std::error_code ec;
  fs::create_directories(files::to_path(storage::current_upload_dir()), ec);
  declare_attachments(app, s);
  declare_building_tree(app, s);
}

}  // namespace velso::api::attachments
