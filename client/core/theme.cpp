// Palette, theme table and the client settings file.
#include "client/core/theme.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/files.hpp"

namespace velso::client {

// No function below names this object. Colours reach a palette through the reference given to
// apply_theme_to, so saving a theme does not by itself recolour anything.
Palette C;

namespace {

using Member = std::string Palette::*;

// Two parallel arrays joined by index: names[2] is ink and members[2] is &Palette::ink. The
// colours of each theme follow the same order, so a key moved or added in one place has to be
// moved or added in all of them.
struct KeyTable {
  std::array<std::string_view, kPaletteSize> names;
  std::array<Member, kPaletteSize> members;
};

// A function-local static is built on first use, so the table is ready even when another static
// initialiser asks for it.
const KeyTable& key_table() {
  static const KeyTable t{
      {"bg", "panel", "ink", "ink2", "muted", "line", "accent", "accent_hover", "accent_soft", "accent_glow",
       "sidebar", "sidebar2", "side_text", "side_muted", "danger", "stat", "hero_band", "topbar", "card_member",
       "card_head", "card_head_line", "card_deceased", "login_stripe"},
      {&Palette::bg, &Palette::panel, &Palette::ink, &Palette::ink2, &Palette::muted, &Palette::line,
       &Palette::accent, &Palette::accent_hover, &Palette::accent_soft, &Palette::accent_glow, &Palette::sidebar,
       &Palette::sidebar2, &Palette::side_text, &Palette::side_muted, &Palette::danger, &Palette::stat,
       &Palette::hero_band, &Palette::topbar, &Palette::card_member, &Palette::card_head,
       &Palette::card_head_line, &Palette::card_deceased, &Palette::login_stripe}};
  return t;
}

// Turns a key into a member pointer by linear search, which lets both operator[] overloads share
// one lookup.
Member member_of(std::string_view key) {
  const auto& t = key_table();
  for (size_t i = 0; i < kPaletteSize; ++i)
    if (t.names[i] == key) return t.members[i];
  // An unknown key throws; unlike a map's operator[], the palette's never creates an entry.
  throw std::out_of_range("unknown palette key: " + std::string(key));
}

const Theme* find_theme(std::string_view id) {
  for (const auto& t : THEMES)
    if (t.id == id) return &t;
  return nullptr;
}

// The pointer is dereferenced unchecked, so DEFAULT_THEME_ID must remain the id of a row in
// THEMES.
const Theme& default_theme() { return *find_theme(DEFAULT_THEME_ID); }


}  // namespace

const std::array<std::string_view, kPaletteSize>& Palette::keys() { return key_table().names; }
std::string& Palette::operator[](std::string_view key) { return this->*member_of(key); }
const std::string& Palette::operator[](std::string_view key) const { return this->*member_of(key); }

// Each row gives id, name, description, four swatch colours and then the palette in key_table
// order. In yinxin the seventh colour, #C8102E, is therefore accent. The swatch is a separate copy
// and does not follow a change to the palette colours.
const std::array<Theme, 9> THEMES = {{
    {"yinxin", "政务朱红", "正红金饰 · 公文庄重（默认）",
     {"#7A1212", "#C8102E", "#FFF1F0", "#FFFFFF"},
     {"#F5F0EB", "#FFFFFF", "#1A1212", "#5C1A1A", "#8A5A55", "#E8C8C4", "#C8102E", "#A50E26", "#FFE0E0", "#E8B84A", "#7A1212", "#9B1B1B", "#FFF5F0", "#F0C8A8", "#8B0000", "#FFF5F2", "#C8102E", "#FFF8F6", "#FFE8E4", "#FFF0D0", "#C9A227", "#EEEAE8", "#5C0E0E"}},
    {"haiyan", "政务海蓝", "深蓝白底 · 门户清朗",
     {"#0B2C5A", "#1B6BDB", "#E8F1FC", "#FFFFFF"},
     {"#E8EEF5", "#FFFFFF", "#0A1E36", "#1A3A6A", "#5A7A9A", "#B8D0E8", "#1B6BDB", "#1557B8", "#D6E8FF", "#C9A227", "#0B2C5A", "#143A6E", "#F0F6FF", "#A8C8E8", "#C8102E", "#F0F6FC", "#1B6BDB", "#F5F8FC", "#DCE8F8", "#FFF0D0", "#C9A227", "#E8EAED", "#082040"}},
    {"qingshi", "青石政务", "青绿稳重 · 村务清新",
     {"#0A3D36", "#0D8F82", "#E6F4F1", "#FFFFFF"},
     {"#E6F0ED", "#FFFFFF", "#0A2420", "#1A4A42", "#5A7A74", "#B8D8D0", "#0D8F82", "#0A7368", "#D4F0EA", "#C9A227", "#0A3D36", "#0F5248", "#E8FFF8", "#A0D4C8", "#C8102E", "#F0F8F6", "#0D8F82", "#F4FAF8", "#D8EEE8", "#FFF0D0", "#C9A227", "#E8ECEB", "#062824"}},
    {"daoxiang", "金穗公文", "暖金正色 · 秋收稳重",
     {"#4A3808", "#C8922A", "#FBF5E8", "#FFFFFF"},
     {"#F5EFE0", "#FFFFFF", "#2A2008", "#6A4E14", "#8A7040", "#E0D0A0", "#C8922A", "#A87820", "#F5E6C0", "#E8C56A", "#4A3808", "#6A5018", "#FFF8E8", "#E0C888", "#C8102E", "#FAF6EC", "#C8922A", "#FAF6EC", "#F0E6C8", "#FFF0D0", "#A87820", "#EEEBE6", "#3A2C08"}},
    {"qingci", "青瓷公文", "青瓷蓝灰 · 清爽端正",
     {"#1A3C48", "#2A8A9A", "#E8F4F4", "#FFFFFF"},
     {"#E8F0F0", "#FFFFFF", "#0E2A2E", "#1E4A50", "#5A7A7E", "#B0D0D4", "#2A8A9A", "#217080", "#D4ECF0", "#C9A227", "#1A3C48", "#254E5C", "#E8F8F8", "#A0C8D0", "#C8102E", "#F0F6F6", "#2A8A9A", "#F4F8F8", "#D8E8E8", "#FFF0D0", "#C9A227", "#E8ECEB", "#122830"}},
    {"zhuying", "松柏政务", "深绿端庄 · 松竹书卷",
     {"#14301C", "#1E7A45", "#E8F2EC", "#FFFFFF"},
     {"#E8EFEA", "#FFFFFF", "#0C1610", "#1E4A2C", "#5A7A60", "#B0D0B8", "#1E7A45", "#186338", "#D4EAD8", "#C9A227", "#14301C", "#1E4530", "#E8F8EC", "#A0C8A8", "#C8102E", "#F0F6F2", "#1E7A45", "#F4F8F5", "#D8E8DC", "#FFF0D0", "#C9A227", "#EBEEED", "#0E2014"}},
    {"chayan", "茶褐公文", "茶褐沉稳 · 山野政务",
     {"#2A2418", "#6B5A3A", "#F2EDE4", "#FFFFFF"},
     {"#F0EBE3", "#FFFFFF", "#1A1810", "#4A4030", "#7A6A55", "#D0C4B0", "#6B5A3A", "#55482E", "#E8DED0", "#C9A227", "#2A2418", "#3E3628", "#F5F0E8", "#C8B898", "#C8102E", "#F6F2EC", "#6B5A3A", "#F6F2EC", "#E8E0D4", "#FFF0D0", "#C9A227", "#E9ECE9", "#1E1A12"}},
    {"yuebai", "素灰公文", "冷灰克制 · 极简公文",
     {"#1E293B", "#334155", "#EEF2F6", "#FFFFFF"},
     {"#EEF2F6", "#FFFFFF", "#0F172A", "#334155", "#64748B", "#CBD5E1", "#334155", "#1E293B", "#E2E8F0", "#C9A227", "#1E293B", "#334155", "#F1F5F9", "#94A3B8", "#C8102E", "#F8FAFC", "#334155", "#F8FAFC", "#E2E8F0", "#FFF0D0", "#C9A227", "#E8EAEC", "#0F172A"}},
    {"shihong", "柿红公文", "暖橙正色 · 乡土政务",
     {"#5C2810", "#C65A2E", "#FFF4EC", "#FFFFFF"},
     {"#F5EBE4", "#FFFFFF", "#1F120C", "#6A3A20", "#9A7058", "#E0C8B0", "#C65A2E", "#A84820", "#F5DCC8", "#E8B84A", "#5C2810", "#7A3820", "#FFF4EC", "#E0B898", "#C8102E", "#FFF6F0", "#C65A2E", "#FFF8F4", "#F0DCC8", "#FFF0D0", "#C9A227", "#EEEAE6", "#3A1A0C"}},
}};

// Looks up the folder and creates it on every call, so even reading the settings can leave a new
// directory behind.
std::filesystem::path settings_path() {
  const char* appdata = std::getenv("APPDATA");
  std::filesystem::path base;
  // A variable that is set but empty counts as unset; otherwise the path would become relative to
  // the working directory.
  if (appdata && *appdata) {
    base = files::to_path(appdata);
  } else {
    const char* home = std::getenv("HOME");
#ifdef _WIN32
    if (!home || !*home) home = std::getenv("USERPROFILE");
#endif
    base = files::to_path(home && *home ? home : ".");
  }
  auto dir = base / files::to_path("岚禾系统");
  std::error_code ec;
  // The error_code overload reports failure without throwing. The result is ignored, so a missing
  // folder shows up only when the file is read or written.
  std::filesystem::create_directories(dir, ec);
  return dir / "client_settings.json";
}

// Absent, malformed and non-object content all give an empty object, so callers can search for
// keys without checking the type first.
json load_settings() {
  auto text = files::read_file(settings_path());
  if (!text) return json::object();
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// Merges at the top level: given keys replace stored ones whole, nested objects included, and
// other keys are kept. A null value is stored as null and does not remove its key.
void save_settings(const json& keys) {
  json cur = load_settings();
  if (keys.is_object())
    for (auto it = keys.begin(); it != keys.end(); ++it) cur[it.key()] = it.value();
  // Invalid UTF-8 is replaced during the dump, where the default handler would throw, and
  // non-ASCII text is written unescaped.
  files::write_atomic(settings_path(), cur.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

// Until theme_gov_v12 is set, a stored theme_id is ignored and overwritten with the default. For
// example, a file holding only theme_id haiyan yields the default and is rewritten; later calls
// honour what is stored.
std::string get_theme_id() {
  json s = load_settings();
  auto flag = s.find("theme_gov_v12");
  if (flag == s.end() || !truthy(*flag)) {
    try {
      save_settings(json{{"theme_id", DEFAULT_THEME_ID}, {"theme_gov_v12", 1}});
    } catch (const std::exception&) {
      // An unwritable settings folder leaves the client on the default.
    }
    return std::string(DEFAULT_THEME_ID);
  }
  auto id = s.find("theme_id");
  if (id == s.end() || !id->is_string()) return std::string(DEFAULT_THEME_ID);
  const std::string& v = id->get_ref<const std::string&>();
  // An id without a row in THEMES gives the default, but the file keeps the unknown id.
  return find_theme(v) ? v : std::string(DEFAULT_THEME_ID);
}

// Returns the id really saved, which is the default when the requested one is unknown. Exceptions
// from saving reach the caller, unlike in get_theme_id.
std::string set_theme_id(std::string_view id) {
  std::string v(find_theme(id) ? id : DEFAULT_THEME_ID);
  // The flag has to be written with the id, or the next get_theme_id would reset the choice.
  save_settings(json{{"theme_id", v}, {"theme_gov_v12", 1}});
  return v;
}

// Without an id this goes through get_theme_id and may write the settings file; with one, the file
// is not touched. The reference is to a row of THEMES.
const Theme& get_theme(std::optional<std::string_view> id) {
  if (!id) {
    std::string cur = get_theme_id();
    const Theme* t = find_theme(cur);
    return t ? *t : default_theme();
  }
  const Theme* t = find_theme(*id);
  return t ? *t : default_theme();
}

std::string apply_theme_to(Palette& palette, std::optional<std::string_view> id) {
  const Theme& t = get_theme(id);
  const auto& kt = key_table();
  // The shared index pairs each colour with its member, so the palette is overwritten completely
  // and nothing of the previous theme remains.
  for (size_t i = 0; i < kPaletteSize; ++i) palette.*kt.members[i] = std::string(t.colors[i]);
  return std::string(t.id);
}

// Copies the texts into owned strings in THEMES order and leaves out the full palette.
std::vector<ThemeSummary> list_themes() {
  std::vector<ThemeSummary> out;
  for (const auto& t : THEMES) {
    ThemeSummary s{std::string(t.id), std::string(t.name), std::string(t.desc), {}};
    for (size_t i = 0; i < 4; ++i) s.swatch[i] = std::string(t.swatch[i]);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velso::client
