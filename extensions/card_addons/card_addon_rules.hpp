// Rules of the person-card add-ons, free of widgets: the chips that get a
// pen and the value their editor opens with, the buttons whose row becomes
// clickable, and the cleaning of benefit lines and tags before a card is drawn.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.hpp"

namespace velso::ext::card {

// A chip that gets a pen: its record, field and input.
struct PenField {
  std::string_view label;
  bool household = false;  // the household's record (else the resident's)
  std::string_view field;
  enum Input { text, gender, area } input = text;
};
// The field map by chip label; null for a chip without a pen.
const PenField* pen_field(std::string_view label);
inline constexpr const char* LAND_LABEL = "户主耕地";

// The editor's first value: the chip's value trimmed ("-" and "—" count as
// empty); for the land area without its unit "亩".
std::string pen_start_value(const PenField& f, std::string_view chip_value);
// The gender chooser's choices and where it opens (未知 for any other word).
const std::vector<std::string>& gender_choices();
std::string gender_preset(std::string_view current);

// A push button whose text is or contains "查看" or "看卡片".
bool opens_a_card(std::string_view button_text);

// The benefits of a card's extras after cleaning, when something was dropped.
struct CleanedBenefits {
  json extras;  // a copy with the cleaned list
  int dropped = 0;
  bool subsidy_line = false;  // the card draws its nursing and living line
  double nursing = 0, living = 0;
  int kept_open = 0;
};
std::optional<CleanedBenefits> clean_benefits(const json& extras);
// The member with the four service-status words taken out of its tags, when
// the extras hold a veteran record and a word was removed.
std::optional<json> clean_veteran_tags(const json& member, const json& extras);

}  // namespace velso::ext::card
