// Registration and the value helpers shared by the module's routes.
#include "api/modules/quality/quality.hpp"

#include <algorithm>

#include "api/modules/quality/quality_internal.hpp"
#include "util/text.hpp"

namespace velso::api::quality {

std::string normalized_name(std::string_view name) { return text::remove_spaces(name); }

// Blanks go before the upper-casing, so two writings of one number that differ in spacing or in a
// final x or X come out as the same key.
std::string normalized_id_card(std::string_view id_card) { return text::to_upper_ascii(text::remove_spaces(id_card)); }

std::optional<Date> birth_from_id_card(std::string_view id_card) {
  std::string spaced;
  std::string_view s = id_card;
  // The common number without blanks is read in place. Otherwise s views spaced, which must
  // therefore outlive every use of s below.
  if (text::has_space(s)) s = spaced = text::remove_spaces(id_card);
  // The byte size and the character count differ when the last character is not ASCII. The first
  // 17 bytes being digits makes byte offsets equal character offsets for the cuts below, and keeps
  // std::stoi from throwing.
  if (s.size() < 18 || text::utf8_length(s) != 18 || !text::is_ascii_digits(std::string_view(s).substr(0, 17)))
    return std::nullopt;
  auto n = [&](size_t at, size_t len) { return std::stoi(std::string(s.substr(at, len))); };
  // Offsets 6 to 13 reading 19900307 give y = 1990, m = 3 and d = 7.
  const int y = n(6, 4), m = n(10, 2), d = n(12, 2);
  if (!valid_date(y, m, d)) return std::nullopt;
  return Date{y, m, d};
}

std::optional<int> age_on(std::string_view birth_date, std::string_view id_card, const Date& on) {
  std::optional<Date> born = parse_date(birth_date);
  if (!born) born = birth_from_id_card(id_card);
  if (!born) return std::nullopt;
  // A birth date after `on` would give a negative age, which is raised to 0.
  return std::max(0, age_years(*born, on));
}

void sort_by_severity(json& items) {
  // Every item needs an integer severity and a string type. The smallest severity number comes
  // first.
  std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
    const int sa = a["severity"].get<int>(), sb = b["severity"].get<int>();
    if (sa != sb) return sa < sb;
    return a["type"].get_ref<const std::string&>() < b["type"].get_ref<const std::string&>();
  });
}

json summary_of(const json& items) {
  json out = json::object();
  for (const auto& it : items) {
    const std::string& type = it["type"].get_ref<const std::string&>();
    // A type not seen yet starts from 0, so items of types a, a, b give a: 2, b: 1.
    out[type] = out.value(type, 0) + 1;
  }
  return out;
}

void register_routes(http::App& app, Services& s) {
  // Read-only, for any logged-in user; numbers are masked for viewers.
  auto reading = [&](const char* path, json (*reply)(Connection&, bool plain)) {
    // reply is captured by value because the handler runs long after this lambda's parameters are
    // gone.
    declare(app, s, "GET", path, {.guard = Guard::user}, [reply](Ctx& c) {
      const bool plain = Services::can_see_plain(c.me(), true);
      return ok(c.s.tx([&](Connection& conn) { return reply(conn, plain); }));
    });
  };
  // The duplicate scan reads the whole village: the requests that wait
  // for one share it, each masked as its caller sees numbers.
  auto scans = std::make_shared<SharedScans>();
  // The handler's copy of the pointer keeps the shared state alive after registration returns.
  // Masking stays out of the scan, since callers with different rights share its result.
  declare(app, s, "GET", "/api/quality/duplicates", {.guard = Guard::user}, [scans](Ctx& c) {
    const bool plain = Services::can_see_plain(c.me(), true);
    return ok(scans->reply([&] { return c.s.tx([](Connection& conn) { return scan_duplicates(conn); }); },
                           [plain](const DuplicateScan& scan) { return duplicates_reply(scan, plain); }));
  });
  reading("/api/quality/checkup", checkup);
  reading("/api/screen", [](Connection& c, bool) { return screen(c); });
}

}  // namespace velso::api::quality
