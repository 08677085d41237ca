// The map's tile cache (see tile_cache.hpp).
#include "extensions/house_map/tile_cache.hpp"

#include <utility>
#include <vector>

#include <sqlite3.h>

#include "storage/prefs.hpp"

namespace velso::ext::house_map {

namespace {

// Keeps map tiles in one SQLite table and holds two running numbers in memory beside it: the
// summed tile size and a use counter. The constructor reads both back from the table, get copies a
// tile out and stamps it with the next counter value, and put stores a tile in a transaction and
// lets evict delete the lowest stamps before the commit. Prepared statements go through Stmt,
// which finalizes them when its scope ends. When opening fails db_ is null, and get and put then
// do nothing.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
};

// first is the placeholder number of source; z, x and y take the next three. The touch in get
// passes 2 because its placeholder 1 is the new use stamp.
void bind_key(sqlite3_stmt* s, const std::string& source, int z, int x, int y, int first) {
  sqlite3_bind_text(s, first, source.data(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(s, first + 1, z);
  sqlite3_bind_int(s, first + 2, x);
  sqlite3_bind_int(s, first + 3, y);
}

int64_t scalar(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  return st && sqlite3_step(st.s) == SQLITE_ROW ? sqlite3_column_int64(st.s, 0) : 0;
}

}  // namespace

std::string TileCache::default_path() { return storage::data_file("map_tiles.db"); }

TileCache::TileCache(const std::string& path, int64_t cap_bytes) : cap_(cap_bytes) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it is closed before db_ becomes
    // null.
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, 2000);
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS tiles (source TEXT NOT NULL, z INTEGER NOT NULL, x INTEGER NOT NULL,"
      " y INTEGER NOT NULL, data BLOB NOT NULL, size INTEGER NOT NULL, used INTEGER NOT NULL,"
      " PRIMARY KEY (source, z, x, y));"
      "CREATE INDEX IF NOT EXISTS tiles_used ON tiles (used);";
  if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  total_ = scalar(db_, "SELECT COALESCE(SUM(size), 0) FROM tiles");
  // Counting on from the highest stored stamp keeps new uses above those of earlier runs.
  clock_ = scalar(db_, "SELECT COALESCE(MAX(used), 0) FROM tiles");
}

TileCache::~TileCache() {
  if (db_) sqlite3_close(db_);
}

std::optional<std::string> TileCache::get(const std::string& source, int z, int x, int y) {
  if (!db_) return std::nullopt;
  std::optional<std::string> out;
  {
    Stmt st(db_, "SELECT data FROM tiles WHERE source = ? AND z = ? AND x = ? AND y = ?");
    if (!st) return std::nullopt;
    bind_key(st.s, source, z, x, y, 1);
    if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
    // The blob pointer belongs to the statement, so the bytes are copied into out before the scope
    // finalizes it.
    const void* blob = sqlite3_column_blob(st.s, 0);
    out.emplace(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(st.s, 0)));
  }
  Stmt touch(db_, "UPDATE tiles SET used = ? WHERE source = ? AND z = ? AND x = ? AND y = ?");
  if (touch) {
    sqlite3_bind_int64(touch.s, 1, ++clock_);
    bind_key(touch.s, source, z, x, y, 2);
    sqlite3_step(touch.s);
  }
  return out;
}

void TileCache::put(const std::string& source, int z, int x, int y, const std::string& data) {
  if (!db_ || data.empty() || data.size() > MAX_TILE_BYTES || static_cast<int64_t>(data.size()) > cap_) return;
  sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  int64_t old = 0;
  {
    Stmt st(db_, "SELECT size FROM tiles WHERE source = ? AND z = ? AND x = ? AND y = ?");
    if (st) {
      bind_key(st.s, source, z, x, y, 1);
      if (sqlite3_step(st.s) == SQLITE_ROW) old = sqlite3_column_int64(st.s, 0);
    }
  }
  Stmt st(db_, "INSERT OR REPLACE INTO tiles (source, z, x, y, data, size, used) VALUES (?, ?, ?, ?, ?, ?, ?)");
  bool stored = false;
  if (st) {
    bind_key(st.s, source, z, x, y, 1);
    sqlite3_bind_blob(st.s, 5, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.s, 6, static_cast<int64_t>(data.size()));
    sqlite3_bind_int64(st.s, 7, ++clock_);
    stored = sqlite3_step(st.s) == SQLITE_DONE;
  }
  if (stored) {
    // A replaced tile counts only by its difference: 500 bytes over an old 300 add 200.
    total_ += static_cast<int64_t>(data.size()) - old;
    evict();
  }
  sqlite3_exec(db_, stored ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
}

// Deletes in batches of up to 64, lowest stamp first, and stops as soon as the total fits. With a
// cap of 1000, a total of 1200 and oldest sizes 150, 100 and 300, it goes to 1050, then 950, and
// the third tile stays.
void TileCache::evict() {
  while (total_ > cap_) {
    std::vector<std::pair<int64_t, int64_t>> oldest;  // rowid, size
    {
      Stmt pick(db_, "SELECT rowid, size FROM tiles ORDER BY used LIMIT 64");
      if (!pick) return;
      while (sqlite3_step(pick.s) == SQLITE_ROW)
        oldest.emplace_back(sqlite3_column_int64(pick.s, 0), sqlite3_column_int64(pick.s, 1));
    }
    if (oldest.empty()) {
      total_ = 0;
      return;
    }
    Stmt del(db_, "DELETE FROM tiles WHERE rowid = ?");
    if (!del) return;
    for (const auto& [rowid, size] : oldest) {
      if (total_ <= cap_) break;
      sqlite3_reset(del.s);
      sqlite3_bind_int64(del.s, 1, rowid);
      if (sqlite3_step(del.s) == SQLITE_DONE) total_ -= size;
    }
  }
}

}  // namespace velso::ext::house_map
