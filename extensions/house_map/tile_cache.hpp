// The map's tile cache: the SQLite file map_tiles.db in the data folder,
// tiles by source and z/x/y, capped in total size with the least recently
// used tiles dropped first. Used from one thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace velso::ext::house_map {

inline constexpr int64_t TILE_CACHE_CAP = 256LL * 1024 * 1024;
// Larger replies are not kept (nor are replies that are not images).
inline constexpr size_t MAX_TILE_BYTES = 1024 * 1024;

class TileCache {
 public:
  // Opens (creating when missing) the file; a cache that cannot be opened
  // answers nothing and keeps nothing.
  explicit TileCache(const std::string& path, int64_t cap_bytes = TILE_CACHE_CAP);
  ~TileCache();
  TileCache(const TileCache&) = delete;
  TileCache& operator=(const TileCache&) = delete;

  bool ok() const { return db_ != nullptr; }
  std::optional<std::string> get(const std::string& source, int z, int x, int y);
  // Keeps data (callers check it is an image of at most MAX_TILE_BYTES).
  void put(const std::string& source, int z, int x, int y, const std::string& data);
  int64_t total_bytes() const { return total_; }

  // <data folder>/map_tiles.db
  static std::string default_path();

 private:
  void evict();
  sqlite3* db_ = nullptr;
  int64_t cap_;
  int64_t total_ = 0;
  int64_t clock_ = 0;  // a use counter: larger is more recent
};

}  // namespace velso::ext::house_map
