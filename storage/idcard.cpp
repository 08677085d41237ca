/*
 * Cleans up resident ID-card numbers and derives birth date, gender and age from them. Every
 * lookup goes through one parser, which first normalises the text, so raw input may be passed
 * anywhere. Overloads without a reference day take it from the clock, and the age helpers turn to
 * the number only when there is no usable birth date. The JSON step applies the same parser to a
 * resident record. No state is kept between calls.
 */
#include "storage/idcard.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "storage/idcard_body.hpp"

namespace velso::idcard {
namespace {

constexpr std::string_view kIdeographicSpace = "\u3000";

// The caller must have checked that all characters are ASCII digits; the longest use here is a
// four-digit year, so int cannot overflow.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Byte length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t sequence_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE3 >> 4 is 14, so 3 bytes. A continuation byte in
  // lead position gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  return len;
}

}  // namespace

std::string normalize_id_card(std::string_view raw) {
  // Stray bytes that are no UTF-8 are dropped first: no number holds them,
  // and removing blanks between them could otherwise join a new blank.
  std::string valid;
  valid.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t n = sequence_at(raw, i);
    if (n) valid.append(raw.substr(i, n));
    // A bad byte is skipped alone, so reading resumes at the very next byte.
    i += n ? n : 1;
  }
  std::string s = text::to_upper_ascii(text::strip(valid));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Relies on the first pass having removed invalid bytes: a length of 0 would stop this loop
    // from advancing.
    size_t n = sequence_at(s, i);
    if (s[i] != ' ' && s.compare(i, n, kIdeographicSpace) != 0) out.append(s, i, n);
    i += n;
  }
  return out;
}

std::optional<IdCardFacts> parse_id_card(std::string_view raw, const Date& on) {
  const std::string id = normalize_id_card(raw);
  const std::string_view v(id);
  std::string birth;  // YYYYMMDD
  char gender_digit = 0;
  if (v.size() == 18 && text::is_ascii_digits(v.substr(0, 17)) &&
      ((v[17] >= '0' && v[17] <= '9') || v[17] == 'X')) {
    birth = std::string(v.substr(6, 8));
    gender_digit = v[16];
  } else if (v.size() == 15 && text::is_ascii_digits(v)) {
    // The short form has a two-digit year: "900307" becomes "19900307", the layout the
    // 18-character form already has.
    birth = "19" + std::string(v.substr(6, 6));
    gender_digit = v[14];
  } else {
    return std::nullopt;
  }
  const std::string_view b(birth);
  const Date d{digits_value(b.substr(0, 4)), digits_value(b.substr(4, 2)), digits_value(b.substr(6, 2))};
  if (!valid_date(d.year, d.month, d.day) || d.year < 1900 || d > on) return std::nullopt;
  IdCardFacts facts;
  facts.birth_date = d;
  // An odd digit means male: '1' gives "男", '2' gives "女".
  facts.gender = (gender_digit - '0') % 2 == 1 ? "男" : "女";
  facts.age = std::max(0, age_years(d, on));
  return facts;
}

std::optional<IdCardFacts> parse_id_card(std::string_view raw) { return parse_id_card(raw, clock::today()); }

std::string gender_from_id_card(std::string_view raw) {
  auto f = parse_id_card(raw);
  return f ? f->gender : std::string();
}

std::optional<Date> birth_date_from_id_card(std::string_view raw) {
  auto f = parse_id_card(raw);
  if (!f) return std::nullopt;
  return f->birth_date;
}

std::optional<int> age_from_id_card(std::string_view raw) {
  auto f = parse_id_card(raw);
  if (!f) return std::nullopt;
  return f->age;
}

std::optional<int> age_of(std::optional<Date> birth_date, std::string_view id_card, const Date& on) {
  // A given birth date wins unchecked against the number; one after the reference day yields 0,
  // while a number born after that day yields nullopt.
  if (birth_date) return std::max(0, age_years(*birth_date, on));
  auto f = parse_id_card(id_card, on);
  if (!f) return std::nullopt;
  return f->age;
}

std::optional<int> age_of(std::optional<Date> birth_date, std::string_view id_card) {
  return age_of(birth_date, id_card, clock::today());
}

std::optional<int> age_of(std::string_view birth_date_text, std::string_view id_card, const Date& on) {
  return age_of(parse_date(text::strip(birth_date_text)), id_card, on);
}

std::optional<int> age_of(std::string_view birth_date_text, std::string_view id_card) {
  return age_of(birth_date_text, id_card, clock::today());
}

json apply_id_card_to_resident_body(json body) {
  if (!body.is_object()) return body;
  auto it = body.find("id_card");
  if (it != body.end() && !it->is_null() && !it->is_string()) return body;
  // Copied out before the write below, which may insert a key and invalidate the iterator.
  const std::string id = (it == body.end() || it->is_null()) ? std::string() : normalize_id_card(it->get<std::string>());
  body["id_card"] = id;
  // A number that does not parse leaves gender and birth_date as the body brought them.
  if (auto f = parse_id_card(id)) {
    body["gender"] = f->gender;
    body["birth_date"] = f->birth_date.iso();
  }
  return body;
}

}  // namespace velso::idcard
