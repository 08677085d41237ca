// The one source of "now" and "today" (local time), replaceable in tests,
// and the calendar helpers that date and age rules share.
#pragma once
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velso {

struct Date {
  int year = 0, month = 0, day = 0;
  std::string iso() const;  // YYYY-MM-DD
  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;
};

bool is_leap_year(int y);
int days_in_month(int y, int m);
bool valid_date(int y, int m, int d);
// Parses exactly YYYY-MM-DD (a longer text such as a timestamp is cut to its first 10 characters).
std::optional<Date> parse_date(std::string_view s);
// Whole years from birth to on; negative when birth lies after on.
int age_years(const Date& birth, const Date& on);

namespace clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();                 // the real time unless a fixed time is set
void set_fixed(TimePoint t);     // tests: freeze the clock
void set_fixed_local(const std::string& local_stamp);  // "YYYY-MM-DD HH:MM:SS" in local time
void clear_fixed();

std::time_t now_unix();
long long now_unix_ms();         // milliseconds since the epoch
Date today();                    // local date
std::string now_local_stamp();   // "YYYY-MM-DD HH:MM:SS" local
std::string now_compact();       // "YYYYMMDD_HHMMSS" local
std::string format_local(std::time_t t, const char* fmt);
// Local time's offset from UTC at t, in minutes (480 in China).
int utc_offset_minutes(std::time_t t);

}  // namespace clock
}  // namespace velso
