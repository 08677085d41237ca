// The client's version and its change history, newest release first.
#pragma once
#include <string_view>
#include <vector>

namespace velso::client {

struct UpdateLogRow {
  std::string_view date;  // YYYY-MM-DD
  std::string_view version;
  std::string_view title;
  std::vector<std::string_view> items;
};

extern const std::vector<UpdateLogRow> UPDATE_LOG;
// Equal to the version of the newest row.
inline constexpr std::string_view APP_VERSION = "1.5.85";

}  // namespace velso::client
