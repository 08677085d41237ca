// The office seal: one image in the folder docs_seal of the upload folder,
// named by the setting docs_seal_file. A stored name is trusted only in the
// form the upload writes and only when it resolves inside that folder, since
// settings also come back from restored backups.
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>

#include "api/modules/docs/internal.hpp"
#include "platform/open_file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "storage/prefs.hpp"
#include "storage/upload_files.hpp"

namespace velso::api::docs {

namespace fs = std::filesystem;

namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string seal_dir() { return files::to_utf8(files::to_path(storage::current_upload_dir()) / storage::kSealFolder); }

std::string media_type_of(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  std::string ext = dot == std::string::npos ? "png" : text::to_lower_ascii(file_name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  return "image/" + ext;
}

std::optional<std::string> current_seal_path(Connection& c) {
  std::string name = text::strip(read_setting(c, "docs_seal_file", ""));
  if (!storage::seal_file_name(name)) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::canonical(files::to_path(seal_dir()), ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(folder / files::to_path(name), ec);
  if (ec || file.parent_path() != folder || !fs::is_regular_file(file, ec)) return std::nullopt;
  return files::to_utf8(file);
}

std::optional<SealImage> read_seal(Connection& c) {
  std::string name = text::strip(read_setting(c, "docs_seal_file", ""));
  if (!storage::seal_file_name(name)) return std::nullopt;
  // Opened once below the upload folder, through no link.
  auto file = platform::OpenFile::open_inside(files::to_path(storage::current_upload_dir()), {storage::kSealFolder, name});
  auto bytes = file ? file->read_all(UINT64_MAX) : std::nullopt;
  if (!bytes) return std::nullopt;
  return SealImage{std::move(*bytes), media_type_of(name)};
}

json no_seal_payload() { return {{"enabled", false}, {"has_seal", false}, {"data_url", ""}}; }

json seal_payload(Connection& c) {
  bool enabled = text::strip(read_setting(c, "docs_seal_enabled", "1")) != "0";
  json out = {{"enabled", enabled}, {"has_seal", false}, {"data_url", ""}};
  if (auto seal = read_seal(c)) {
    out["has_seal"] = true;
    out["data_url"] = "data:" + seal->media_type + ";base64," + base64(seal->bytes);
  }
  return out;
}

}  // namespace velso::api::docs
