// What the portal's route files share: money in whole cents, the month
// filter, the table upkeep, the unlock throttle and the download header.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/core/services.hpp"
#include "util/clock.hpp"

namespace velso::api::portal {

// Amounts are kept as whole cents. cents_of rounds x in decimal to the
// cent, half away from zero (num::money: 2.675 gives 268).
long long cents_of(double x);
// The money rule of a body or a row: null or "" is 0, numbers and numeric
// texts are rounded as above, anything else is 0.
long long cents_of(const json& v);
// A stored amount streamed as text ("12.50", "12.5", "1e2").
long long cents_of_text(std::string_view s);
json yuan(long long cents);              // a JSON number
std::string yuan_text(long long cents);  // "12.50", "-3.00"

// Large replies written as JSON text without building a document (texts
// through jsonwrite::append_string): cents as an exact decimal number
// ("75.5", "100.0").
void append_yuan(std::string& out, long long cents);

// Dates of one calendar month: on or after first, before next (none after
// December 9999).
struct MonthRange {
  std::string first, next;
};
// A trimmed 'YYYY-MM' text naming a real month; nothing for any other text.
std::optional<MonthRange> month_range(const std::string& month);
// "col >= %s AND col < %s" with its arguments appended.
std::string month_condition(const std::string& column, const MonthRange& m, db::Args& args);

// The ledger table and the two reimbursement tables, made once per server
// on the first portal request that needs them.
class Tables {
 public:
  void ensure(db::Connection& c);

 private:
  std::atomic<bool> ready_{false};
};

// 429 with the time to wait, in whole minutes.
[[noreturn]] void refuse_throttled(long long wait_seconds);

// Content-Disposition of a download: the plain parameter for a name that
// can go there, else an ASCII fallback beside the UTF-8 name in filename*.
std::string attachment_disposition(const std::string& file_name);

struct PortalState {
  Tables tables;
};

void register_access(http::App& app, Services& s, PortalState& st);
void register_ledger(http::App& app, Services& s, PortalState& st);
void register_reimburse(http::App& app, Services& s, PortalState& st);

}  // namespace velso::api::portal
