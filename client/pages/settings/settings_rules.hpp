// Rules of the settings pages that need no widget: the office point as
// typed, the village preview line and the own-password checks.
#pragma once
#include <optional>
#include <string>

#include "client/core/json.hpp"

namespace velso::client::settings {

// The office point of the two coordinate entries: both blank clears it
// (neither value); otherwise both must be decimal numbers. Nothing when not.
struct OfficePoint {
  std::optional<double> lat, lng;
};
std::optional<OfficePoint> office_point(const std::string& lat, const std::string& lng);

// "预览：" + the title (else "岚禾系统"), the code and the office point when
// the profile has them.
std::string village_preview(const json& org);

// The refusal of a new password as typed, "" when it may be sent: the
// confirmation must equal it exactly, and it must keep 6 characters once trimmed.
std::string new_password_problem(const std::string& typed, const std::string& again);

}  // namespace velso::client::settings
