// The external check store (module external_check): query-site templates
// and the record of verdicts for checking residents against outside sites,
// kept as two JSON files of the user's own in the data folder, and the
// query address of a site for one person. It never fetches anything.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velso::ext::external_check {

using json = nlohmann::ordered_json;

// The verdict words: "待查", "一致", "不一致", "外网无", "已跳过".
const std::vector<std::string>& STATUSES();

struct SiteTemplate {
  std::string id, name, url, note;
  bool operator==(const SiteTemplate&) const = default;
};

// The installation setting that names the example site's host
// (VELSO_EXTERNAL_CHECK_HOST); there is no built-in one.
inline constexpr const char* HOST_SETTING = "VELSO_EXTERNAL_CHECK_HOST";
// The one example site; without the host setting its address has no host
// and is for the user to complete.
std::vector<SiteTemplate> DEFAULT_SITES();

std::string sites_path();
std::string session_path();

// Entries that are objects with a non-blank name and url, in the stored
// shape; an entry without an id gets 10 new random hexadecimal digits.
std::vector<SiteTemplate> clean_sites(const json& list);
// The stored list; the example list when the file is missing (then saved),
// unreadable, not a list, empty or cleaned down to nothing.
std::vector<SiteTemplate> load_sites();
// Writes the cleaned list (an empty result writes []).
void save_sites(const json& list);

struct Session {
  std::string site_id;
  json rows;  // an object
};
Session load_session();
// rows: an object (anything else is stored as {}).
void save_session(const std::string& site_id, const json& rows);

// The template with {name}/{姓名}, {id_card}/{身份证} and {phone}/{手机}
// replaced by the values percent-encoded as UTF-8 (every reserved character
// encoded); "" for a blank template.
std::string build_query_url(std::string_view tmpl, std::string_view name = {}, std::string_view id_card = {},
                            std::string_view phone = {});

// The trimmed text when it is a verdict word, else "待查".
std::string normalize_status(std::optional<std::string_view> status);

}  // namespace velso::ext::external_check
