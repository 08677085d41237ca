// The release feed: the desktop client's and the phone app's manifests and
// package files from the release folders, without login. The folders are
// looked up again on every request, so a release dropped in takes effect at
// once. Nothing outside a release folder is ever served.
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "api/http/download.hpp"
#include "api/routes/routes.hpp"
#include "platform/env.hpp"
#include "platform/open_file.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/release_manifest.hpp"
#include "util/text.hpp"

namespace velso::api::routes {

// The feed's own helpers, apart from the other route files of the batch.
namespace feed {

namespace fs = std::filesystem;

namespace {

// Levels above the executable's folder searched for a releases folder.
constexpr int kLevelsAbove = 7;

// The release folder of a kind ("pc" or "mobile"), or nothing.
std::optional<fs::path> release_dir(const std::string& kind_in) {
  // The kind is trimmed and lowercased because it is compared with "pc" and also becomes a folder
  // name below. An empty kind means mobile.
  std::string kind = text::to_lower_ascii(text::strip(kind_in));
  if (kind.empty()) kind = "mobile";
  std::vector<fs::path> candidates;
  // The folder set in the environment goes in first, so it wins over those found near the
  // executable, provided it holds a version.json.
  const std::string env = text::strip(platform::env_or_empty(kind == "pc" ? "VELSO_PC_DIR" : "VELSO_MOBILE_DIR"));
  if (!env.empty()) candidates.push_back(files::to_path(env));
  fs::path dir = files::to_path(platform::own_executable_path()).parent_path();
  // Tries the executable's own folder and then up to seven parents, eight places at most. For
  // /opt/app/bin the first is /opt/app/bin/releases/pc, then /opt/app/releases/pc.
  for (int i = 0; i <= kLevelsAbove && !dir.empty(); ++i) {
    candidates.push_back(dir / "releases" / files::to_path(kind));
    fs::path up = dir.parent_path();
    // The parent of a root folder is the root itself, so this ends the climb there instead of
    // adding the same candidate again.
    if (up == dir) break;
    dir = up;
  }
  std::set<std::string> tried;
  for (const fs::path& c : candidates) {
    // The environment folder may also lie on the path climbed above; comparing normalised paths
    // avoids testing it twice.
    if (!tried.insert(text::to_lower_ascii(files::to_utf8(c.lexically_normal()))).second) continue;
    // With an error code the test does not throw: a folder that cannot be examined counts as
    // having no manifest, and the search moves on.
    std::error_code ec;
    if (fs::is_regular_file(c / "version.json", ec)) return c;
  }
  return std::nullopt;
}

// A file name that stays directly inside its folder: no separator, no
// parent reference, nothing absolute.
bool plain_release_name(const std::string& name) {
  // The ".." test works anywhere in the name, so "a..zip" is refused as well. The colon test keeps
  // out drive prefixes and NTFS stream names such as "a.zip:x".
  return platform::plain_file_name(name) && name.find("..") == std::string::npos &&
         name.find(':') == std::string::npos;
}

// The regular file of that name directly inside folder, opened once and
// never through a link; nothing for a name that is not plain, a link or a
// folder.
std::unique_ptr<platform::OpenFile> open_in(const fs::path& folder, const std::string& name) {
  if (!plain_release_name(name)) return nullptr;
  // Callers get a null pointer both for a refused name and for a file that could not be opened,
  // and treat the two alike as no file.
  return platform::OpenFile::open_inside(folder, {name});
}

long long size_of(const std::unique_ptr<platform::OpenFile>& f) { return f ? static_cast<long long>(f->size()) : 0; }

// The folder's version.json as an object; anything else gives an empty one.
json read_manifest(const fs::path& folder) {
  json out;
  auto raw = files::read_file(folder / "version.json");
  // The checks run left to right, so raw is dereferenced only when the read succeeded. Returning
  // an object in every case lets callers use find without testing the type.
  if (!raw || jsonread::parse(*raw, out) != jsonread::Outcome::ok || !out.is_object()) return json::object();
  return out;
}

std::string text_of(const json& obj, const char* key) { return manifest::text(obj, key); }

std::string trimmed_text(const json& obj, const char* key) { return text::strip(text_of(obj, key)); }

}  // namespace

bool flag(const json& v) { return manifest::flag(v); }

// Decides by the ending alone, in any letter case; an unknown ending is sent as plain bytes.
std::string media_type(const std::string& file_name) {
  const std::string lower = text::to_lower_ascii(file_name);
  if (text::ends_with(lower, ".zip")) return "application/zip";
  if (text::ends_with(lower, ".exe")) return "application/vnd.microsoft.portable-executable";
  return "application/octet-stream";
}

namespace {

// Supplies the name when the manifest gives none: "green" maps to "velso.zip", and an id such as
// "x64" to "x64.bin".
std::string default_file_for(const std::string& id) { return id == "green" ? "velso.zip" : id + ".bin"; }

// Still answers when there is no release folder or no readable manifest: the texts are then empty
// and the item list has no entries.
json pc_manifest() {
  auto folder = release_dir("pc");
  json m = folder ? read_manifest(*folder) : json::object();
  json items = json::array();
  auto list = m.find("items");
  if (list != m.end() && list->is_array()) {
    for (const json& raw : *list) {
      if (!raw.is_object()) continue;
      // Starts from a copy, so extra fields in the manifest entry reach the client; only the
      // fields assigned below are replaced.
      json item = raw;
      std::string id = trimmed_text(raw, "id");
      if (id.empty()) id = "green";
      std::string file = trimmed_text(raw, "file");
      if (file.empty()) file = default_file_for(id);
      // Opened only to learn whether the file exists and how large it is. The handle closes at the
      // end of this pass, and the download route opens the file anew.
      auto opened = folder ? open_in(*folder, file) : nullptr;
      item["id"] = id;
      item["file"] = file;
      item["has_file"] = opened != nullptr;
      item["size"] = size_of(opened);
      // An address given in the manifest is kept. Otherwise the client is sent to this server's
      // own download route, for example "/api/pc/download/green".
      if (trimmed_text(raw, "url").empty()) item["url"] = "/api/pc/download/" + id;
      items.push_back(std::move(item));
    }
  }
  // Each value may be stored under either of two names, and the reply repeats it under both, so
  // clients reading either one see the same text.
  const std::string version = manifest::first_text(m, "versionName", "version");
  const std::string message = manifest::first_text(m, "message", "notes");
  auto force = m.find("force");
  return json{{"ok", true},
              {"versionName", version},
              {"version", version},
              {"message", message},
              {"notes", message},
              {"updatedAt", text_of(m, "updatedAt")},
              {"items", std::move(items)},
              {"portalUrl", text_of(m, "portalUrl")},
              {"force", force != m.end() && flag(*force)}};
}

// Keeps the manifest and the opened package together, so has_apk, the size and the bytes sent all
// refer to one opening of the file. It owns the handle.
struct PhoneRelease {
  json record = json::object();
  std::unique_ptr<platform::OpenFile> apk;  // opened once, served from this opening
};

PhoneRelease phone_release() {
  PhoneRelease r;
  auto folder = release_dir("mobile");
  // Without a folder the defaults stand: an empty record and no package, which the version route
  // can report without a special case.
  if (!folder) return r;
  r.record = read_manifest(*folder);
  std::string apk = trimmed_text(r.record, "apk");
  if (apk.empty()) apk = "velso-mobile.apk";
  // The name comes from the manifest and passes through open_in, so an entry containing a path
  // yields no package.
  r.apk = open_in(*folder, apk);
  return r;
}

// Accepts the number in several forms. A float loses its fraction, 12.9 giving 12, and a missing
// key or other type gives 0.
long long int_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      // stoll reads the leading digits, so "42-beta" gives 42. It throws when there are no digits
      // or the number does not fit, and the result is then 0.
      return std::stoll(text::strip(it->get<std::string>()));
    } catch (...) {
    }
  }
  return 0;
}

Response file_reply(std::unique_ptr<platform::OpenFile> file, const std::string& media_type, const std::string& name,
                    const json& missing) {
  auto reply = http::file_download(std::move(file), media_type, name);
  // No reply from the download helper becomes a 404 that carries the caller's own message.
  if (!reply) throw HttpError(404, missing);
  return std::move(*reply);
}

}  // namespace

// These handlers are registered on the app directly, not through the guarded declare of the other
// routes, because the feed is read without login.
void declare(http::App& app) {
  app.get("/api/app/version", [](Request&) {
    PhoneRelease r = phone_release();
    auto force = r.record.find("force");
    return Response::json_reply(json{{"ok", true},
                                     {"version_code", int_of(r.record, "version_code")},
                                     {"version_name", text_of(r.record, "version_name")},
                                     {"notes", text_of(r.record, "notes")},
                                     {"force", force != r.record.end() && flag(*force)},
                                     {"apk_url", "/api/app/apk"},
                                     {"has_apk", r.apk != nullptr},
                                     {"apk_size", size_of(r.apk)}});
  });
  app.get("/api/app/apk", [](Request&) {
    const json missing = "还没有可安装的手机安装包";
    PhoneRelease r = phone_release();
    if (!r.apk) throw HttpError(404, missing);
    // The opened handle itself is moved into the reply, so the file is not looked up by name
    // again. The download is named "velso-mobile.apk" whatever the manifest calls it.
    return file_reply(std::move(r.apk), "application/vnd.android.package-archive", "velso-mobile.apk", missing);
  });
  app.get("/api/pc/version", [](Request&) { return Response::json_reply(pc_manifest()); });
  app.get("/api/pc/download/{item_id}", [](Request& req) {
    auto folder = release_dir("pc");
    if (!folder) throw HttpError(404, "还没有 PC 升级目录");
    // The requested id and the ids in the manifest are both trimmed and lowercased, so " Green"
    // finds "green".
    const std::string wanted = text::to_lower_ascii(text::strip(req.path_params["item_id"]));
    std::string file;
    json m = read_manifest(*folder);
    auto list = m.find("items");
    if (list != m.end() && list->is_array()) {
      for (const json& item : *list) {
        if (!item.is_object()) continue;
        std::string id = text::to_lower_ascii(trimmed_text(item, "id"));
        // An entry without an id counts as "green", the same default the manifest reply gives it.
        // The first match wins.
        if ((id.empty() ? "green" : id) != wanted) continue;
        file = trimmed_text(item, "file");
        break;
      }
    }
    // Reached when no entry matches or the match names no file. The default name is built from the
    // request, so open_in has to vet it like any other.
    if (file.empty()) file = default_file_for(wanted);
    const json missing = "还没有可下载的 PC 安装包：" + file;
    return file_reply(open_in(*folder, file), media_type(file), file, missing);
  });
}

}  // namespace feed

// Takes the app alone, so the feed can be registered without a Services object; declare_releases
// adapts it to the signature of the other route files.
void declare_release_routes(http::App& app) { feed::declare(app); }

void declare_releases(http::App& app, Services&) { declare_release_routes(app); }

bool release_flag(const json& v) { return feed::flag(v); }
std::string release_media_type(const std::string& file_name) { return feed::media_type(file_name); }

}  // namespace velso::api::routes
