// The quality module's value helpers and the replies of its routes.
#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/core/services.hpp"
#include "util/clock.hpp"

namespace velso::api::quality {

// The name with every blank removed.
std::string normalized_name(std::string_view name);
// Every blank removed, ASCII letters in upper case.
std::string normalized_id_card(std::string_view id_card);
// Exactly 18 characters once blanks are removed, the first 17 digits,
// characters 7 to 14 a real date; else none.
std::optional<Date> birth_from_id_card(std::string_view id_card);
// Whole years on `on` from a readable birth date text (its first 10
// characters YYYY-MM-DD), else from the number's birth date; never below 0.
std::optional<int> age_on(std::string_view birth_date, std::string_view id_card, const Date& on);

// What one duplicate scan found, unmasked, and the reply made of it for a
// caller (plain: ID-card and phone numbers unmasked).
struct DuplicateScan;
std::shared_ptr<const DuplicateScan> scan_duplicates(Connection& c);
json duplicates_reply(const DuplicateScan& scan, bool plain);

// One duplicate scan at a time: a request waits for the first scan to start
// after it arrived and shares it with every request waiting then, so that
// its reply holds every write committed before it asked. A scan starts only
// once the replies of the one before are made, and none is kept after. The
// scans run on a thread of their own, so that each reuses the memory the
// one before gave back.
class SharedScans {
 public:
  SharedScans() = default;
  ~SharedScans();
  SharedScans(const SharedScans&) = delete;
  SharedScans& operator=(const SharedScans&) = delete;

  // reply_of(the scan this request shares); the first request of a round
  // gives the scan() that makes it (its failure reaches every request of it).
  json reply(const std::function<std::shared_ptr<const DuplicateScan>()>& scan,
             const std::function<json(const DuplicateScan&)>& reply_of);

 private:
  struct Round {
    std::function<std::shared_ptr<const DuplicateScan>()> scan;
    int users = 0;  // requests that wait for its scan or make their replies of it
    bool done = false;
    std::shared_ptr<const DuplicateScan> found;
    std::exception_ptr failure;
  };
  void scan_loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::shared_ptr<Round> serving_;  // the round whose replies are being made
  std::shared_ptr<Round> waiting_;  // the requests that wait for the next scan
  std::thread scanner_;             // started by the first request
};

// The replies of GET /api/quality/checkup and /api/screen; plain: ID-card
// and phone numbers unmasked.
json checkup(Connection& c, bool plain);
json screen(Connection& c);

// Items sorted by severity, then type name, keeping the order within a type.
void sort_by_severity(json& items);
// Type -> number of items, in the order of the (sorted) items.
json summary_of(const json& items);

}  // namespace velso::api::quality
