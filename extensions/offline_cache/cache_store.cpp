// The sealed in-memory copy of the resident register (see cache_store.hpp).
#include "extensions/offline_cache/cache_store.hpp"

#include <sqlite3.h>

#include <openssl/rand.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data_protection.hpp"
#include "storage/sealed.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace velso::ext::offline {

namespace {

// Caps the rows taken before the life status filter and the sort in answer, so a reply's total
// never exceeds 8000.
constexpr int kCandidates = 8000;

// One prepared statement; failures throw with SQLite's text.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    // When preparing fails the destructor does not run, but SQLite has left the statement null, so
    // there is nothing to finalise.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& text(int i, std::string_view v) {
    // SQLITE_TRANSIENT has SQLite copy the bytes during the call, which callers rely on when they
    // bind temporaries such as a LIKE pattern or a dumped item. Parameter numbers start at 1,
    // column numbers at 0.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, long long v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& real(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // True means a row is ready to read, false that the statement has finished; an INSERT or DELETE
  // therefore returns false on success.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // A stepped statement must be reset before it takes new values. Clearing the bindings as well
  // keeps one row's values from carrying over into the next.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::string col_text(int i) const {
    // The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL
    // reads as an empty string; col_null tells the two apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  long long col_int(int i) const { return sqlite3_column_int64(s_, i); }
  bool col_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before SQLite's buffer is freed.
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// Missing and null both give "". Values that are not strings are stored as their JSON text, so the
// number 3 becomes "3".
std::string column_text(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes 12, 12.0 and " 12 " alike; 12.5, 0, -3, true and null give nothing. Callers can so treat a
// present id as a usable key.
std::optional<long long> positive_id(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  long long v = 0;
  if (it->is_number_integer()) {
    v = it->get<long long>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    if (d != std::floor(d)) return std::nullopt;
    v = static_cast<long long>(d);
  } else if (it->is_string()) {
    const std::string s = text::strip(it->get<std::string>());
    // Eighteen digits always fit a long long, whose largest value has nineteen, so stoll cannot
    // overflow.
    if (!text::is_ascii_digits(s) || s.size() > 18) return std::nullopt;
    v = std::stoll(s);
  } else {
    return std::nullopt;
  }
  return v > 0 ? std::optional<long long>(v) : std::nullopt;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x3f becomes "3f", and 32 bytes give the 64 digits is_key asks
    // for.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Accepts just the form hex writes for a 32-byte key; uppercase digits are refused.
bool is_key(const std::string& k) {
  if (k.size() != 64) return false;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The item's columns, in the order of the insert below.
struct Columns {
  std::string name, id_card, phone, gender, relation, life_status, head_name, group_name, address, room_no, building,
      household_no;
  std::optional<long long> household_id;
};

Columns columns_of(const json& item) {
  Columns c;
  c.name = column_text(item, "name");
  c.id_card = column_text(item, "id_card");
  c.phone = column_text(item, "phone");
  c.gender = column_text(item, "gender");
  // Relation, life status and group name are stripped because the SQL compares them with exact
  // words such as '户主' and '在世' or with ''.
  c.relation = text::strip(column_text(item, "relation"));
  c.life_status = text::strip(column_text(item, "life_status"));
  // A missing or null status is stored as living. An empty string stays empty, and the queries
  // count that as living too.
  if (!item.contains("life_status") || item["life_status"].is_null()) c.life_status = LIVING;
  c.household_id = positive_id(item, "household_id");
  c.head_name = column_text(item, "head_name");
  c.group_name = text::strip(column_text(item, "group_name"));
  c.address = column_text(item, "address");
  // Items may carry the address under either key; address wins when it is not empty.
  if (c.address.empty()) c.address = column_text(item, "house_address");
  c.room_no = column_text(item, "room_no");
  c.building = column_text(item, "building");
  c.household_no = column_text(item, "household_no");
  return c;
}

std::string like_pattern(const std::string& q) {
  std::string out = "%";
  for (char ch : q) {
    // Escapes LIKE's wildcards so that they match themselves: "5_1" becomes "%5\_1%". This works
    // only with the ESCAPE '\' clause in answer.
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

}  // namespace

// Returns the stored key when it can be unprotected and has the right form; otherwise it makes and
// stores a new one. A cache file sealed under the earlier key then fails to open and counts as
// empty.
std::optional<std::string> cache_key(const std::string& key_path) {
  if (auto blob = files::read_file(files::to_path(key_path)))
    if (auto plain = platform::unprotect_for_user(*blob); plain && is_key(*plain)) return plain;
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string key = hex(raw, sizeof raw);
  auto blob = platform::protect_for_user(key, "velso offline search cache");
  if (!blob) return std::nullopt;
  try {
    files::write_atomic(files::to_path(key_path), *blob, true);
  } catch (const std::exception&) {
    // A key that could not be stored is not handed out, since a file sealed with it could not be
    // opened in a later run.
    return std::nullopt;
  }
  return key;
}

// The database lives in memory. Only with a key is the sealed file read into it; without one the
// store starts empty and save_image throws.
CacheStore::CacheStore(std::string path, std::optional<std::string> key) : path_(std::move(path)), key_(std::move(key)) {
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open the in-memory cache");
  if (key_) {
    try {
      auto sealed = files::read_file(files::to_path(path_));
      if (sealed) {
        std::string plain = storage::open_sealed(storage::kSearchCacheMagic, *sealed, *key_, "not sealed", "wrong key");
        // The buffer must come from SQLite's allocator, because the flags below let SQLite resize
        // it and free it on close. SQLite also frees it when sqlite3_deserialize fails, so no path
        // here does.
        auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(plain.size()));
        if (!buf) throw std::runtime_error("out of memory");
        std::memcpy(buf, plain.data(), plain.size());
        const auto n = static_cast<sqlite3_int64>(plain.size());
        if (sqlite3_deserialize(db_, "main", buf, n, n, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
            SQLITE_OK)
          throw std::runtime_error("not a database");
        // Deserialising does not prove that the bytes hold this schema. Counting both tables makes
        // a foreign or damaged image throw here, where it still falls back to an empty cache.
        Stmt check(db_, "SELECT COUNT(*) FROM residents");
        check.step();
        Stmt meta_check(db_, "SELECT COUNT(*) FROM meta");
        meta_check.step();
        loaded_ = true;
      }
    } catch (const std::exception&) {
      // A file that does not open is an empty cache.
      sqlite3_close(db_);
      // The check statements are already finalised by the unwinding, so the close succeeds and a
      // fresh database can take the handle.
      db_ = nullptr;
      if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the in-memory cache");
      loaded_ = false;
    }
  }
  // Runs for a loaded image as well; IF NOT EXISTS leaves its tables and rows as they are.
  create_schema();
}

CacheStore::~CacheStore() { sqlite3_close(db_); }

void CacheStore::create_schema() {
  // payload keeps the whole item as JSON, while the other columns serve searching, sorting and
  // repair. updated_at is the stamp that prune compares, and meta holds host, complete and
  // last_sync.
  exec(db_,
       "CREATE TABLE IF NOT EXISTS residents (id INTEGER PRIMARY KEY, name TEXT, id_card TEXT, phone TEXT, gender TEXT,"
       " relation TEXT, life_status TEXT, household_id INTEGER, head_name TEXT, group_name TEXT, group_num INTEGER,"
       " address TEXT, room_no TEXT, building TEXT, household_no TEXT, payload TEXT NOT NULL, updated_at REAL NOT NULL);"
       "CREATE INDEX IF NOT EXISTS idx_res_name ON residents(name);"
       "CREATE INDEX IF NOT EXISTS idx_res_idcard ON residents(id_card);"
       "CREATE INDEX IF NOT EXISTS idx_res_phone ON residents(phone);"
       "CREATE INDEX IF NOT EXISTS idx_res_household ON residents(household_id);"
       "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT);");
}

std::string CacheStore::meta(const char* key) const {
  Stmt s(db_, "SELECT v FROM meta WHERE k = ?");
  s.text(1, key);
  // A key never set reads as "", the same as one set to empty.
  return s.step() ? s.col_text(0) : std::string();
}

void CacheStore::set_meta(const char* key, const std::string& value) {
  Stmt s(db_, "INSERT OR REPLACE INTO meta (k, v) VALUES (?, ?)");
  s.text(1, key).text(2, value);
  s.step();
}

std::string CacheStore::host() const { return meta("host"); }

long long CacheStore::rows(const std::string& host) const {
  // The cache belongs to one host at a time; for another it counts as empty.
  if (host.empty() || meta("host") != host) return 0;
  Stmt s(db_, "SELECT COUNT(*) FROM residents");
  s.step();
  return s.col_int(0);
}

// Stores a batch in one transaction, so a failure leaves the former rows, host and sync time
// untouched. Returns the number of items inserted; those without a usable id are passed over, and
// a repeated id is counted each time while its last item stays.
long long CacheStore::write(const std::string& host, const json& items, double stamp) {
  if (host.empty() || !items.is_array()) return 0;
  exec(db_, "BEGIN");
  try {
    // A change of host drops every row and the complete mark, so residents of two servers never
    // mix.
    if (meta("host") != host) {
      exec(db_, "DELETE FROM residents");
      set_meta("host", host);
      set_meta("complete", "");
    }
    Stmt ins(db_,
             "INSERT OR REPLACE INTO residents (id, name, id_card, phone, gender, relation, life_status, household_id,"
             " head_name, group_name, group_num, address, room_no, building, household_no, payload, updated_at)"
             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    long long written = 0;
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      auto id = positive_id(item, "id");
      if (!id) continue;
      const Columns c = columns_of(item);
      ins.integer(1, *id).text(2, c.name).text(3, c.id_card).text(4, c.phone).text(5, c.gender).text(6, c.relation);
      ins.text(7, c.life_status);
      if (c.household_id)
        ins.integer(8, *c.household_id);
      else
        ins.null(8);
      ins.text(9, c.head_name).text(10, c.group_name).integer(11, group_number(c.group_name)).text(12, c.address);
      ins.text(13, c.room_no).text(14, c.building).text(15, c.household_no);
      // Invalid UTF-8 is replaced instead of making dump throw, which would roll back the whole
      // batch. Each row of the call gets the same stamp.
      ins.text(16, item.dump(-1, ' ', false, json::error_handler_t::replace)).real(17, stamp);
      ins.step();
      ins.reset();
      ++written;
    }
    set_meta("last_sync", std::to_string(stamp));
    exec(db_, "COMMIT");
    return written;
  } catch (...) {
    exec(db_, "ROLLBACK");
    throw;
  }
}

long long CacheStore::prune(const std::string& host, double stamp) {
  if (host.empty() || meta("host") != host) return 0;
  // Removes rows not rewritten since stamp. The comparison is strict: with stamp 100, a row of
  // 99.9 goes and one written at exactly 100 stays.
  Stmt s(db_, "DELETE FROM residents WHERE updated_at < ?");
  s.real(1, stamp);
  s.step();
  return sqlite3_changes(db_);
}

bool CacheStore::complete(const std::string& host) const {
  return !host.empty() && meta("host") == host && meta("complete") == "1";
}

void CacheStore::set_complete(const std::string& host, bool complete) {
  // A call for a host the cache no longer holds is ignored, so it cannot mark another host's rows
  // complete.
  if (host.empty() || meta("host") != host) return;
  set_meta("complete", complete ? "1" : "");
}

std::string CacheStore::last_write() const {
  const std::string v = meta("last_sync");
  if (v.empty()) return "";
  try {
    // The stamp was saved by std::to_string with six decimals; the cast drops the fraction. Text
    // that does not parse as a number gives "".
    return clock::format_local(static_cast<std::time_t>(std::stod(v)), "%Y-%m-%d %H:%M:%S");
  } catch (const std::exception&) {
    return "";
  }
}

// Answers a search from the cache in two passes: first the sorted ids of all matches, for the
// total and the page bounds, then the full rows of the requested page only.
json CacheStore::answer(const std::string& host, const CacheQuery& q) const {
  const long long held = rows(host);
  json reply = {{"total", 0}, {"items", json::array()}, {"online", !q.masked}, {"offline_cache", true},
                {"cache_total", held},  {"cache_updated_at", last_write()}, {"cache_complete", complete(host)}};
  if (held == 0) return reply;

  std::string candidates = "SELECT id, life_status, group_name, group_num, household_no, household_id, relation FROM residents";
  // ?1 is one parameter used in eight places, so a single bind covers them all.
  if (!q.q.empty())
    candidates +=
        " WHERE name LIKE ?1 ESCAPE '\\' OR id_card LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\'"
        " OR address LIKE ?1 ESCAPE '\\' OR room_no LIKE ?1 ESCAPE '\\' OR group_name LIKE ?1 ESCAPE '\\'"
        " OR head_name LIKE ?1 ESCAPE '\\' OR building LIKE ?1 ESCAPE '\\'";
  candidates += " LIMIT " + std::to_string(kCandidates);
  std::string sql = "SELECT id FROM (" + candidates + ") AS c";
  // An empty stored status counts as living. Any other requested value adds no filter and returns
  // both.
  if (q.life_status == LIVING)
    sql += " WHERE life_status IN ('', '在世')";
  else if (q.life_status == DECEASED)
    sql += " WHERE life_status = '去世'";
  // Residents with a group come first, then by group number, and within a household the head
  // leads. The closing id settles ties, so the order is fixed and pages neither overlap nor skip.
  sql +=
      " ORDER BY CASE WHEN group_name <> '' THEN 0 ELSE 1 END, group_num, group_name, household_no,"
      " COALESCE(household_id, 0), CASE WHEN relation = '户主' THEN 0 ELSE 1 END, id";
  std::vector<long long> ids;
  {
    Stmt s(db_, sql);
    if (!q.q.empty()) s.text(1, like_pattern(q.q));
    while (s.step()) ids.push_back(s.col_int(0));
  }
  reply["total"] = static_cast<long long>(ids.size());
  // Pages count from 1: page 3 with 20 a page covers positions 40 to 59. A page past the end
  // returns the total with no items.
  const size_t from = static_cast<size_t>(q.page - 1) * static_cast<size_t>(q.page_size);
  if (from >= ids.size()) return reply;
  const size_t to = std::min(ids.size(), from + static_cast<size_t>(q.page_size));

  Stmt row(db_,
           "SELECT id, name, id_card, phone, gender, relation, life_status, household_id, head_name, group_name,"
           " address, payload FROM residents WHERE id = ?");
  Stmt members(db_, "SELECT COUNT(*) FROM residents WHERE household_id = ? AND life_status IN ('', '在世')");
  // Remembers each household's living count, so several members on one page cost one query.
  std::map<long long, long long> counts;
  json& items = reply["items"];
  for (size_t i = from; i < to; ++i) {
    row.integer(1, ids[i]);
    if (!row.step()) {
      row.reset();
      continue;
    }
    json item;
    // When the payload cannot be read as an object, a plain item is rebuilt from the columns.
    if (jsonread::parse(row.col_text(11), item) != jsonread::Outcome::ok || !item.is_object()) {
      const std::string address = row.col_text(10);
      item = {{"id", row.col_int(0)},
              {"name", row.col_text(1)},
              {"id_card", row.col_text(2)},
              {"phone", row.col_text(3)},
              {"life_status", row.col_text(6)},
              {"household_id", row.col_null(7) ? json(nullptr) : json(row.col_int(7))},
              {"head_name", row.col_text(8)},
              {"group_name", row.col_text(9)},
              {"address", address},
              {"house_address", address},
              {"relation", row.col_text(5)},
              {"household_no", ""}};
    }
    static constexpr std::pair<int, const char*> kOverlay[] = {{1, "name"},     {2, "id_card"},     {3, "phone"},
                                                               {4, "gender"},   {5, "relation"},    {6, "life_status"},
                                                               {8, "head_name"}, {9, "group_name"}};
    // Columns that are not blank override the payload, which brings in values settled on writing,
    // such as the living status given to an item without one. Blank columns leave the payload's
    // value alone.
    for (auto [col, key] : kOverlay)
      if (std::string v = row.col_text(col); !text::strip(v).empty()) item[key] = v;
    std::optional<long long> count;
    if (!row.col_null(7)) {
      const long long hid = row.col_int(7);
      item["household_id"] = hid;
      auto c = counts.find(hid);
      if (c == counts.end()) {
        members.integer(1, hid);
        members.step();
        c = counts.emplace(hid, members.col_int(0)).first;
        members.reset();
      }
      // Stays empty for a resident without a household, which enrich_item can tell from a count of
      // zero.
      count = c->second;
    }
    row.reset();
    if (!item.contains("_offline_cache")) item["_offline_cache"] = true;
    enrich_item(item, count);
    // Masking comes last, so it works on the item after the overlay and enrich_item have set their
    // fields.
    if (q.masked) mask_item(item);
    items.push_back(std::move(item));
  }
  return reply;
}

std::string CacheStore::image() const {
  sqlite3_int64 size = 0;
  unsigned char* p = sqlite3_serialize(db_, "main", &size, 0);
  if (!p) throw std::runtime_error("cannot serialise the cache");
  // Copied into a string first, since the serialised buffer is SQLite's and must go back through
  // sqlite3_free.
  std::string bytes(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
  sqlite3_free(p);
  return bytes;
}

// Works from the given bytes and does not touch the database, so taking an image and writing it
// are separate steps. It seals with the same magic and key that the constructor opens with.
void CacheStore::save_image(const std::string& bytes) const {
  if (!key_) throw std::runtime_error("no key for the cache file");
  files::write_atomic(files::to_path(path_), storage::seal_bytes(storage::kSearchCacheMagic, bytes, *key_), true);
}

}  // namespace velso::ext::offline
