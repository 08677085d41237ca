// The colour palette C, the nine colour themes and the client settings file
// (client_settings.json) that remembers the chosen theme.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client {

inline constexpr size_t kPaletteSize = 23;

// The 23 named colours every widget draws with, as "#RRGGBB".
struct Palette {
  std::string bg, panel, ink, ink2, muted, line, accent, accent_hover, accent_soft, accent_glow, sidebar,
      sidebar2, side_text, side_muted, danger, stat, hero_band, topbar, card_member, card_head, card_head_line,
      card_deceased, login_stripe;

  // The keys in table order.
  static const std::array<std::string_view, kPaletteSize>& keys();
  // The colour of a key; throws std::out_of_range for an unknown key.
  std::string& operator[](std::string_view key);
  const std::string& operator[](std::string_view key) const;
};

// The process-wide palette, filled in place from the chosen theme.
extern Palette C;

struct Theme {
  std::string_view id, name, desc;
  std::array<std::string_view, 4> swatch;
  std::array<std::string_view, kPaletteSize> colors;  // in Palette::keys() order
};

struct ThemeSummary {
  std::string id, name, desc;
  std::array<std::string, 4> swatch;
};

inline constexpr std::string_view DEFAULT_THEME_ID = "yinxin";
extern const std::array<Theme, 9> THEMES;

// <APPDATA or home>/岚禾系统/client_settings.json; creates the folder (a failure
// to create it shows later, when the file is written).
std::filesystem::path settings_path();
// The file's object; empty when missing, unreadable or not an object.
json load_settings();
// Merges the given keys over the stored object and writes it back; throws on failure.
void save_settings(const json& keys);

// The current theme id; moves an installation without the flag theme_gov_v12 to
// the default once. Never throws: when the file cannot be written the id read
// (or the default) is answered.
std::string get_theme_id();
// Stores the id (the default for an unknown id) with theme_gov_v12; throws when
// the file cannot be written. Answers the stored id.
std::string set_theme_id(std::string_view id);
const Theme& get_theme(std::optional<std::string_view> id = std::nullopt);
// Copies the theme's colours into the palette; answers the theme's id.
std::string apply_theme_to(Palette& palette, std::optional<std::string_view> id = std::nullopt);
std::vector<ThemeSummary> list_themes();

}  // namespace velso::client
