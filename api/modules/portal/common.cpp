// Money in cents, the month filter and the download header of the portal.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "api/modules/portal/internal.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::portal {

namespace {

// Past this the amount is out of every column's range; keeps the cent
// arithmetic far from overflow.
constexpr double kHugeYuan = 1e15;
// kHugeYuan in cents: 1e15 * 100 = 1e17, well below the long long limit of about 9.2e18.
constexpr long long kHugeCents = 100000000000000000LL;

// Cents of a text of digits with at most two decimals ("-12.5"); nothing for
// any other text.
std::optional<long long> exact_cents(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  // The sign is kept apart and applied at the end, since "-0.50" has a whole part of 0 that could
  // not carry it.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long whole = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    // At most 15 whole digits, leading zeros included, which keeps whole * 100 + frac below 1e17.
    if (digits >= 15) return std::nullopt;
    whole = whole * 10 + (s[i] - '0');
  }
  long long frac = 0;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++frac_digits) {
      // A third decimal, even a zero, gives nothing here and leaves the rounding to the caller.
      if (frac_digits >= 2) return std::nullopt;
      frac = frac * 10 + (s[i] - '0');
    }
  }
  // Refuses leftover characters and texts without a digit, such as "-" or "."; "5." and ".5" pass.
  if (i != s.size() || digits + frac_digits == 0) return std::nullopt;
  // One decimal means tenths: "12.5" has frac 5, made 50, so the result is 12 * 100 + 50 = 1250.
  if (frac_digits == 1) frac *= 10;
  long long c = whole * 100 + frac;
  return neg ? -c : c;
}

}  // namespace

// Rounds the decimal text of x, not x * 100, because the binary product can fall just under a
// half: 1.005 * 100 is slightly less than 100.5. NaN and infinities give 0, and huge amounts are
// clamped to kHugeCents with their sign.
long long cents_of(double x) {
  if (!std::isfinite(x)) return 0;
  if (x >= kHugeYuan) return kHugeCents;
  if (x <= -kHugeYuan) return -kHugeCents;
  auto rounded = num::round_decimal_text(num::decimal_text(x), num::kMoneyPlaces);
  return rounded ? exact_cents(*rounded).value_or(0) : 0;
}

long long cents_of(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    long long n = v.get<long long>();
    // The limits are tested before multiplying, so n * 100 cannot overflow.
    if (n >= static_cast<long long>(kHugeYuan)) return kHugeCents;
    if (n <= -static_cast<long long>(kHugeYuan)) return -kHugeCents;
    return n * 100;
  }
  if (v.is_number_float()) return cents_of(v.get<double>());
  if (v.is_string()) return cents_of_text(v.get_ref<const std::string&>());
  return 0;
}

long long cents_of_text(std::string_view s) {
  std::string t = text::strip(s);
  if (t.empty()) return 0;
  // Plain amounts are read exactly without rounding; other texts go through decimal rounding, and
  // strtod is the last resort.
  if (auto c = exact_cents(t)) return *c;
  if (auto rounded = num::round_decimal_text(t, num::kMoneyPlaces))
    if (auto c = exact_cents(*rounded)) return *c;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // strtod must have consumed the whole text, otherwise the amount counts as 0.
  if (end != t.c_str() + t.size()) return 0;
  return cents_of(d);
}

json yuan(long long cents) { return static_cast<double>(cents) / 100.0; }

std::string yuan_text(long long cents) {
  // Negating in unsigned arithmetic is defined even for the lowest long long. The sign is printed
  // separately, so -5 gives "-0.05".
  unsigned long long a = cents < 0 ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", cents < 0 ? "-" : "", a / 100, a % 100);
  return buf;
}

void append_yuan(std::string& out, long long cents) {
  std::string t = yuan_text(cents);
  // Drops one zero at most, so a decimal always remains: "75.50" becomes "75.5" and "100.00"
  // becomes "100.0".
  if (t.back() == '0') t.pop_back();
  out += t;
}

std::optional<MonthRange> month_range(const std::string& month) {
  std::string m = text::strip(month);
  // The length, dash and digit tests come first, so stoi below sees only short runs of digits and
  // cannot throw.
  if (m.size() != 7 || m[4] != '-' || !text::is_ascii_digits(m.substr(0, 4)) || !text::is_ascii_digits(m.substr(5)))
    return std::nullopt;
  int y = std::stoi(m.substr(0, 4)), mo = std::stoi(m.substr(5));
  if (y < 1 || mo < 1 || mo > 12) return std::nullopt;
  // next stays empty for December 9999, and month_condition then writes only the lower bound. Any
  // other December moves to January of the following year.
  char first[32], next[32] = "";
  std::snprintf(first, sizeof first, "%04d-%02d-01", y, mo);
  if (mo < 12)
    std::snprintf(next, sizeof next, "%04d-%02d-01", y, mo + 1);
  else if (y < 9999)
    std::snprintf(next, sizeof next, "%04d-01-01", y + 1);
  return MonthRange{first, next};
}

std::string month_condition(const std::string& column, const MonthRange& m, db::Args& args) {
  // Arguments are pushed in the order of their placeholders, first before next. The column name
  // goes into the SQL text as it is.
  args.push_back(m.first);
  if (m.next.empty()) return column + " >= %s";
  args.push_back(m.next);
  return column + " >= %s AND " + column + " < %s";
}

std::string attachment_disposition(const std::string& file_name) {
  auto is_token = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // Two flags pick the form: a pure token such as ledger.csv goes unquoted, printable ASCII such
  // as "my file.csv" is quoted, and anything else also gets filename*. An empty name is no token
  // and ends up as empty quotes.
  bool token = !file_name.empty(), printable = true;
  for (unsigned char c : file_name) {
    token = token && is_token(c);
    printable = printable && c >= 0x20 && c < 0x7f;
  }
  if (token) return "attachment; filename=" + file_name;
  std::string plain;
  // Quotes, backslashes, control bytes and non-ASCII bytes each become '_', so nothing can end the
  // quoted string or the header line early. A three-byte Chinese character leaves three
  // underscores.
  for (unsigned char c : file_name) plain += c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '_';
  if (printable) return "attachment; filename=\"" + plain + "\"";
  // RFC 5987: every byte outside attr-char percent-encoded.
  std::string ext;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : file_name) {
    // These three are token characters but not attr-char, as % and ' have their own meaning in the
    // extended value.
    if (is_token(c) && c != '%' && c != '\'' && c != '*') {
      ext += static_cast<char>(c);
    } else {
      ext += '%';
      // High half first: byte 0xE8 gives %E8. The unsigned type keeps both indexes within 0 to 15.
      ext += hex[c >> 4];
      ext += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + ext;
}

}  // namespace velso::api::portal
