// The offline copy of the resident register: an SQLite database held in
// memory, read from and written to one file sealed under a random key (the
// key itself kept protected for the current user). The copy belongs to one
// data host; rows of another host are never answered, and the first write
// for a new host replaces them. Not thread-safe: the caller serialises.
#pragma once
#include <optional>
#include <string>

#include "client/core/json.hpp"
#include "extensions/offline_cache/offline_rules.hpp"

struct sqlite3;

namespace velso::ext::offline {

// The key of the cache file: read from key_path (protected for this user),
// else made and stored there; none when it can be neither read nor stored
// (the copy then lives in memory only, never in the clear on disk).
std::optional<std::string> cache_key(const std::string& key_path);

class CacheStore {
 public:
  // Opens the sealed file at path under key; a missing, foreign or damaged
  // file (or no key) gives an empty copy.
  CacheStore(std::string path, std::optional<std::string> key);
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // Whether the copy came from the file.
  bool loaded() const { return loaded_; }
  // The host the rows belong to (empty before the first write).
  std::string host() const;
  // Rows held for that host (0 for any other).
  long long rows(const std::string& host) const;
  // Inserts or overwrites the items with an id above 0, stamped updated_at;
  // sets last_sync; answers the rows written.
  long long write(const std::string& host, const json& items, double stamp);
  // Deletes the host's rows written before the stamp; answers how many.
  long long prune(const std::string& host, double stamp);
  // Whether a sync read the host's whole register into the copy (kept
  // until a sync finds more rows than it may read, or the host changes).
  bool complete(const std::string& host) const;
  void set_complete(const std::string& host, bool complete);
  // The cache answer (shape of the resident list reply; cache_complete
  // tells whether the copy holds the whole register).
  json answer(const std::string& host, const CacheQuery& q) const;
  // The time of the last write as local "YYYY-MM-DD HH:MM:SS", empty before one.
  std::string last_write() const;

  // The database's bytes, to be sealed and written by save_image.
  std::string image() const;
  // Seals the bytes and writes them atomically, readable by this user only;
  // throws on failure (nothing is written without a key).
  void save_image(const std::string& bytes) const;

 private:
  void create_schema();
  std::string meta(const char* key) const;
  void set_meta(const char* key, const std::string& value);

  std::string path_;
  std::optional<std::string> key_;
  sqlite3* db_ = nullptr;
  bool loaded_ = false;
};

}  // namespace velso::ext::offline
