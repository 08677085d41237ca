// The masking of ID-card and phone numbers that server and client share: an
// ID-card number of at least 8 characters keeps its first 4 and last 4 with
// one "*" for each character between; a phone number of at least 7 keeps
// its first 3 and last 4 with "****" between; shorter values pass unchanged.
#pragma once
#include <string>
#include <string_view>

namespace velso::mask {

std::string id_card(std::string_view v);
std::string phone(std::string_view v);

}  // namespace velso::mask
