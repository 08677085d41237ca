// GET /api/quality/duplicates: residents who look like one person or a
// duplicated record. One streamed read keeps each resident's texts in an
// arena; the four rules group indices by sorting hashes of their keys, so
// the scan holds little more than the texts themselves. One scan runs at a
// time, shared by the requests that wait for it.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/modules/quality/quality_internal.hpp"
#include "util/text.hpp"

namespace velso::api::quality {

// The scan's own parts (named: a scan's result holds them).
namespace dup {

constexpr size_t kGroupCap = 200;

// Texts that live as long as the scan, in blocks that never move.
class Arena {
 public:
  std::string_view put(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > kBlock) return big_.emplace_back(s);
    if (blocks_.empty() || used_ + s.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(s.begin(), s.end(), at);
    used_ += s.size();
    return {at, s.size()};
  }
  // s itself when it equals the original's bytes (a view into the arena already), else a copy.
  std::string_view put_if_changed(std::string_view original_in_arena, const std::string& s) {
    return s == original_in_arena ? original_in_arena : put(s);
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::string> big_;
  size_t used_ = 0;
};

struct Person {
  long long id = 0;
  long long household_id = 0;
  std::string_view name, id_card, phone, gender, birth, relation, household_no, address, life_status;
  std::string_view norm_name, norm_id, addr_key;  // grouping keys ("" for none)
  int phone_tail = -1;                            // last 4 digits, -1 when fewer
  bool has_household = false, id_null = false, phone_null = false, household_no_null = false, address_null = false;
  bool living = false;
};

// Residents in blocks that never move once written.
class People {
 public:
  void push_back(const Person& p) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
    blocks_.back().push_back(p);
    ++size_;
  }
  const Person& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kBlock = 4096;
  std::vector<std::vector<Person>> blocks_;
  size_t size_ = 0;
};


// The normalised text: the raw view itself when normalising changes nothing.
std::string_view normalized(std::string_view raw, bool id_card, Arena& arena) {
  const bool lower = id_card && std::any_of(raw.begin(), raw.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
  if (!lower && !text::has_space(raw)) return raw;
  return arena.put(id_card ? normalized_id_card(raw) : normalized_name(raw));
}

People read_people(Connection& c, Arena& arena) {
  People people;
  // "+" keeps SQLite off the deleted_at indexes: walking the primary key
  // gives the order without sorting every row.
  const std::string sql =
      "SELECT r.id, r.name, r.id_card, r.phone, r.gender, r.birth_date, r.relation, r.household_id, r.life_status, "
      "h.household_no, hs.address FROM residents r "
      "LEFT JOIN households h ON h.id = r.household_id AND h.deleted_at IS NULL "
      "LEFT JOIN houses hs ON hs.id = h.house_id WHERE +r.deleted_at IS NULL ORDER BY r.id";
  c.for_each(sql, {}, [&](const db::RowView& r) {
    Person p;
    p.id = r.integer(0);
    p.name = arena.put(r.text(1));
    p.id_card = arena.put(r.text(2));
    p.id_null = r.is_null(2);
    p.phone = arena.put(r.text(3));
    p.phone_null = r.is_null(3);
    p.gender = arena.put(r.text(4));
    p.relation = arena.put(r.text(6));
    p.has_household = !r.is_null(7);
    if (p.has_household) p.household_id = r.integer(7);
    p.life_status = arena.put(r.text(8));
    p.household_no = arena.put(r.text(9));
    p.household_no_null = r.is_null(9);
    p.address = arena.put(r.text(10));
    p.address_null = r.is_null(10);

    p.norm_name = normalized(p.name, false, arena);
    p.norm_id = normalized(p.id_card, true, arena);
    const std::string_view stored_birth = r.text(5);
    if (!stored_birth.empty()) {
      p.birth = arena.put(stored_birth.size() <= 10 ? std::string(stored_birth) : text::utf8_prefix(stored_birth, 10));
    } else if (p.norm_id.size() >= 18) {
      // Upper-casing changes no digit, so the normalised number reads the same birth.
      if (auto b = birth_from_id_card(p.norm_id)) p.birth = arena.put(b->iso());
    }
    int digits = 0, tail = 0;
    for (char ch : p.phone)
      if (ch >= '0' && ch <= '9') {
        ++digits;
        tail = (tail * 10 + (ch - '0')) % 10000;
      }
    if (digits >= 4) p.phone_tail = tail;
    p.living = p.life_status.empty() || p.life_status == "在世";
    if (p.living) {
      const std::string_view addr = text::strip_view(p.address);
      if (text::utf8_length(addr) >= 4) p.addr_key = addr;
    }
    people.push_back(p);
  });
  return people;
}

// A group found by a rule: its members as indices into the people, in id order.
struct Group {
  const char* type;
  int severity;
  std::string title, key;
  std::vector<uint32_t> members;
};

uint64_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }
uint64_t hash_of(std::string_view a, uint64_t b) {
  const uint64_t h = hash_of(a);
  return h ^ (b + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
}

// The sets of two or more residents with equal keys, from (key hash, index)
// pairs: each set in index order, the sets in order of their first member.
template <class Same>
std::vector<std::vector<uint32_t>> equal_sets(std::vector<std::pair<uint64_t, uint32_t>>& keys, Same same) {
  std::sort(keys.begin(), keys.end());
  std::vector<std::vector<uint32_t>> sets;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j].first == keys[i].first) ++j;
    if (j - i >= 2) {
      std::vector<uint32_t> left;
      for (size_t k = i; k < j; ++k) left.push_back(keys[k].second);
      while (left.size() >= 2) {  // split what only the hash made alike
        std::vector<uint32_t> set, rest;
        for (uint32_t m : left) (same(left[0], m) ? set : rest).push_back(m);
        if (set.size() >= 2) sets.push_back(std::move(set));
        left = std::move(rest);
      }
    }
    i = j;
  }
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  return sets;
}

std::string count_title(const char* head, size_t n) { return std::string(head) + std::to_string(n) + "人）"; }

void exact_id_groups(const People& people, std::vector<Group>& out) {
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (uint32_t i = 0; i < people.size(); ++i)
    if (people[i].norm_id.size() >= 15 && text::utf8_length(people[i].norm_id) >= 15)
      keys.emplace_back(hash_of(people[i].norm_id), i);
  for (auto& members : equal_sets(keys, [&](uint32_t a, uint32_t b) { return people[a].norm_id == people[b].norm_id; }))
    out.push_back({"exact_id_card", 1, count_title("身份证完全相同（", members.size()),
                   std::string(people[members[0]].norm_id), std::move(members)});
}

// The distinct non-empty normalised numbers of the members, and whether one has none.
std::pair<std::set<std::string_view>, bool> numbers_of(const People& people, const std::vector<uint32_t>& members) {
  std::set<std::string_view> ids;
  bool blank = false;
  for (uint32_t i : members) {
    if (people[i].norm_id.empty())
      blank = true;
    else
      ids.insert(people[i].norm_id);
  }
  return {ids, blank};
}

void name_birth_groups(const People& people, std::vector<Group>& out) {
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (uint32_t i = 0; i < people.size(); ++i)
    if (!people[i].norm_name.empty() && !people[i].birth.empty())
      keys.emplace_back(hash_of(people[i].norm_name, hash_of(people[i].birth)), i);
  auto same = [&](uint32_t a, uint32_t b) {
    return people[a].norm_name == people[b].norm_name && people[a].birth == people[b].birth;
  };
  for (auto& members : equal_sets(keys, same)) {
    auto [ids, blank] = numbers_of(people, members);
    if (ids.size() == 1 && !blank) continue;  // one person, already reported by number
    const Person& first = people[members[0]];
    out.push_back({"name_birth", 2, count_title("同名同生日疑似同一人（", members.size()),
                   std::string(first.norm_name) + "|" + std::string(first.birth), std::move(members)});
  }
}

std::string four_digits(int tail) {
  std::string s = std::to_string(tail);
  return std::string(4 - s.size(), '0') + s;
}

void name_phone_groups(const People& people, std::vector<Group>& out) {
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (uint32_t i = 0; i < people.size(); ++i)
    if (!people[i].norm_name.empty() && people[i].phone_tail >= 0)
      keys.emplace_back(hash_of(people[i].norm_name, static_cast<uint64_t>(people[i].phone_tail)), i);
  auto same = [&](uint32_t a, uint32_t b) {
    return people[a].norm_name == people[b].norm_name && people[a].phone_tail == people[b].phone_tail;
  };
  for (auto& members : equal_sets(keys, same)) {
    if (numbers_of(people, members).first.size() == 1) continue;  // the numbers given are one person's
    const Person& first = people[members[0]];
    out.push_back({"name_phone_tail", 3, count_title("同名且手机尾号相同（", members.size()),
                   std::string(first.norm_name) + "|" + four_digits(first.phone_tail), std::move(members)});
  }
}

// Grouped by address, then by name within it, each in order of first
// appearance (residents without a name place an address too).
void same_address_groups(const People& people, std::vector<Group>& out) {
  std::unordered_map<std::string_view, uint32_t> addr_first;
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  for (uint32_t i = 0; i < people.size(); ++i) {
    const Person& p = people[i];
    if (p.addr_key.empty()) continue;
    addr_first.emplace(p.addr_key, i);
    if (!p.norm_name.empty()) keys.emplace_back(hash_of(p.norm_name, hash_of(p.addr_key)), i);
  }
  auto same = [&](uint32_t a, uint32_t b) {
    return people[a].addr_key == people[b].addr_key && people[a].norm_name == people[b].norm_name;
  };
  auto sets = equal_sets(keys, same);
  std::stable_sort(sets.begin(), sets.end(), [&](const auto& a, const auto& b) {
    return addr_first.at(people[a[0]].addr_key) < addr_first.at(people[b[0]].addr_key);
  });
  for (auto& members : sets) {
    std::set<long long> households;
    for (uint32_t i : members) households.insert(people[i].has_household ? people[i].household_id : -1);
    if (households.size() < 2) continue;
    const Person& first = people[members[0]];
    out.push_back({"same_addr_name", 3, "同址不同户同名：" + std::string(first.norm_name),
                   std::string(first.addr_key) + "|" + std::string(first.norm_name), std::move(members)});
  }
}

json text_or_null(std::string_view s, bool is_null) { return is_null ? json(nullptr) : json(std::string(s)); }

json item_of(const Person& p, bool plain) {
  json it = json::object();
  it["id"] = p.id;
  it["name"] = std::string(p.name);
  it["id_card"] = Services::mask_id_card(text_or_null(p.id_card, p.id_null), plain);
  it["phone"] = Services::mask_phone(text_or_null(p.phone, p.phone_null), plain);
  it["gender"] = std::string(p.gender);
  it["birth_date"] = text_or_null(p.birth, p.birth.empty());
  it["relation"] = std::string(p.relation);
  it["household_id"] = p.has_household ? json(p.household_id) : json(nullptr);
  it["household_no"] = text_or_null(p.household_no, p.household_no_null);
  it["house_address"] = text_or_null(p.address, p.address_null);
  it["life_status"] = p.life_status.empty() ? std::string("在世") : std::string(p.life_status);
  return it;
}

}  // namespace dup

// What one scan found, before any caller's masking.
struct DuplicateScan {
  dup::Arena arena;
  dup::People people;
  std::vector<dup::Group> groups;
};

std::shared_ptr<const DuplicateScan> scan_duplicates(Connection& c) {
  using namespace dup;
  auto scan = std::make_shared<DuplicateScan>();
  scan->people = read_people(c, scan->arena);
  const People& people = scan->people;
  std::vector<Group>& groups = scan->groups;
  exact_id_groups(people, groups);
  name_birth_groups(people, groups);
  name_phone_groups(people, groups);
  same_address_groups(people, groups);
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    return std::string_view(a.type) < std::string_view(b.type);
  });
  return scan;
}

json duplicates_reply(const DuplicateScan& scan, bool plain) {
  using namespace dup;
  const People& people = scan.people;
  const std::vector<Group>& groups = scan.groups;
  json summary = json::object();
  for (const Group& g : groups) summary[g.type] = summary.value(g.type, 0) + 1;
  json listed = json::array();
  for (size_t k = 0; k < groups.size() && k < kGroupCap; ++k) {
    const Group& g = groups[k];
    json items = json::array();
    for (uint32_t i : g.members) items.push_back(item_of(people[i], plain));
    const bool id_key = std::string_view(g.type) == "exact_id_card";
    listed.push_back({{"type", g.type},
                      {"severity", g.severity},
                      {"title", g.title},
                      {"key", id_key ? Services::mask_id_card(g.key, plain) : g.key},
                      {"items", std::move(items)}});
  }
  json out = json::object();
  out["total_groups"] = groups.size();
  out["summary"] = std::move(summary);
  out["groups"] = std::move(listed);
  return out;
}

SharedScans::~SharedScans() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (scanner_.joinable()) scanner_.join();
}

void SharedScans::scan_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    // A round's scan starts once the replies of the one before are made.
    cv_.wait(lk, [&] { return stopping_ || (waiting_ && !serving_); });
    if (stopping_) return;
    const std::shared_ptr<Round> round = std::exchange(waiting_, nullptr);
    lk.unlock();
    std::shared_ptr<const DuplicateScan> found;
    std::exception_ptr failure;
    try {
      found = round->scan();
    } catch (...) {
      failure = std::current_exception();
    }
    lk.lock();
    round->found = std::move(found);
    round->failure = failure;
    round->scan = nullptr;
    round->done = true;
    serving_ = round;
    cv_.notify_all();
  }
}

json SharedScans::reply(const std::function<std::shared_ptr<const DuplicateScan>()>& scan,
                        const std::function<json(const DuplicateScan&)>& reply_of) {
  std::unique_lock lk(mu_);
  if (!scanner_.joinable()) scanner_ = std::thread([this] { scan_loop(); });
  if (!waiting_) {
    waiting_ = std::make_shared<Round>();
    // The first request's own: it waits in the round until the scan is done.
    waiting_->scan = scan;
  }
  const std::shared_ptr<Round> mine = waiting_;
  ++mine->users;
  cv_.notify_all();
  cv_.wait(lk, [&] { return mine->done; });
  lk.unlock();
  // The last request to make its reply gives the scan back.
  auto leave = [&] {
    std::shared_ptr<const DuplicateScan> done;
    {
      std::lock_guard held(mu_);
      if (--mine->users > 0) return;
      done = std::move(mine->found);
    }
    done.reset();  // freed before the next scan starts
    {
      std::lock_guard held(mu_);
      serving_.reset();
    }
    cv_.notify_all();
  };
  try {
    if (mine->failure) std::rethrow_exception(mine->failure);
    json out = reply_of(*mine->found);
    leave();
    return out;
  } catch (...) {
    leave();
    throw;
  }
}

}  // namespace velso::api::quality
