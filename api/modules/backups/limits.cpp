// The bounds a restore applies: at most so many rows and so long a stretch
// of text (lowered by tests), and each column's declared values.
#include <atomic>

#include "api/modules/backups/internal.hpp"
#include "api/schema/columns.hpp"

namespace velso::api::backups {

namespace {

std::atomic<long long> g_rows{0};
std::atomic<std::uint64_t> g_stretch{0};

}  // namespace

long long max_restore_rows() {
  const long long lowered = g_rows.load();
  return lowered > 0 ? lowered : kMaxRestoreRows;
}

std::uint64_t max_stretch() {
  const std::uint64_t lowered = g_stretch.load();
  return lowered > 0 ? lowered : EntryStream::kMaxStretch;
}

namespace testing {
void lower_bounds(long long rows, std::uint64_t stretch_bytes) {
  g_rows = rows;
  g_stretch = stretch_bytes;
}
}  // namespace testing

const schema::Column* ColumnLimits::column(std::string_view table, std::string_view column) const {
  return schema::find_column(table, column);
}

}  // namespace velso::api::backups
