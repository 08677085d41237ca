/*
 * Plain calendar arithmetic on year, month and day, followed by a clock that can be frozen. The
 * date checks build on each other: leap year, month length, whole date, then parsing. Each reading
 * of the current time here goes through now(), so fixing it moves the local date, the stamps and
 * the Unix times together. The fixed time is shared by all threads through two atomics.
 */
#include "util/clock.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace velso {

std::string Date::iso() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero days for a month outside 1 to 12 makes valid_date refuse any day in it, and keeps the
  // index inside the table.
  if (m < 1 || m > 12) return 0;
  return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

bool valid_date(int y, int m, int d) { return y >= 1 && y <= 9999 && d >= 1 && d <= days_in_month(y, m); }

std::optional<Date> parse_date(std::string_view s) {
  if (s.size() > 10) s = s.substr(0, 10);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t from, size_t len, int* out) {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  Date d;
  if (!num(0, 4, &d.year) || !num(5, 2, &d.month) || !num(8, 2, &d.day)) return std::nullopt;
  // Digits in the right places are not enough: 2023-02-29 gets this far and is refused, as that
  // month has 28 days.
  if (!valid_date(d.year, d.month, d.day)) return std::nullopt;
  return d;
}

int age_years(const Date& birth, const Date& on) {
  int age = on.year - birth.year;
  // The birthday has not come yet in that year: born 2004-02-29, on 2022-02-28 gives 18 - 1 = 17,
  // and a day later 18.
  if (on.month < birth.month || (on.month == birth.month && on.day < birth.day)) --age;
  return age;
}

namespace clock {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<long long> g_fixed_ns{0};
}  // namespace

TimePoint now() {
  if (g_fixed.load()) return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(g_fixed_ns.load())));
  return std::chrono::system_clock::now();
}

void set_fixed(TimePoint t) {
  // The time is stored before the flag, so a thread that sees the flag also finds the time.
  g_fixed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  g_fixed = true;
}

void set_fixed_local(const std::string& stamp) {
  std::tm tm{};
  if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) < 3)
    return;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applies at that moment.
  tm.tm_isdst = -1;
  set_fixed(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

void clear_fixed() { g_fixed = false; }

std::time_t now_unix() { return std::chrono::system_clock::to_time_t(now()); }
long long now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::string format_local(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

int utc_offset_minutes(std::time_t t) {
  std::tm local{}, utc{};
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
  int days = local.tm_yday - utc.tm_yday;
  // Across New Year the day numbers start again, so the year decides: 20:00 UTC on 31 December is
  // 04:00 on 1 January at UTC+8, giving 1440 - 960 = 480.
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  return days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
}

Date today() {
  std::time_t t = now_unix();
  std::tm tm{};
  localtime_r(&t, &tm);
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string now_local_stamp() { return format_local(now_unix(), "%Y-%m-%d %H:%M:%S"); }
std::string now_compact() { return format_local(now_unix(), "%Y%m%d_%H%M%S"); }

}  // namespace clock
}  // namespace velso
