// The mottos shown on the login page's brand panel and on the workbench.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace velso::client {

extern const std::vector<std::string_view> SLOGANS;

// A motto chosen uniformly among all except avoid (among all when avoid is empty).
std::string random_slogan(std::string_view avoid = {});
// The motto of the day (today when absent): MD5 of "velso-slogan-YYYY-MM-DD"
// as a 128-bit number, modulo the number of mottos.
std::string daily_slogan(std::optional<Date> day = std::nullopt);
size_t slogan_count();

}  // namespace velso::client
