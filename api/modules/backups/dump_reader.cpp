// Reading a BackupDump as a stream of parse events: the structure and the
// limits are checked as the text passes, and the rows of the database's
// own tables are handed on one at a time. No table and no document is ever
// built, so a dump of any size is read in the memory of one row.
#include <cmath>
#include <istream>
#include <unordered_set>

#include "api/modules/backups/internal.hpp"
#include "api/schema/columns.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace velso::api::backups {

namespace {

// Far above what a dump needs (a row value nests at depth 4).
constexpr size_t kMaxDepth = 64;
// Members of conn_prefs kept, and the longest text kept there or as exported_at.
constexpr size_t kMaxPrefs = 64;
constexpr size_t kMaxPrefText = 4096;

// A dump number as it is bound: integral values as integers (the dump
// writes every number as a floating-point one).
json bound_number(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0) return static_cast<long long>(d);
  return d;
}

class DumpEvents {
 public:
  DumpEvents(EntryStream& in, const std::vector<TableInfo>* tables, const ColumnLimits* limits, RowVisitor* visitor)
      : in_(in), tables_(tables), limits_(limits), visitor_(visitor) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(bound_number(v)); }
  bool binary(json::binary_t&) { return value(json(nullptr)); }
  bool string(std::string& v);
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k);
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (refusal_.empty()) refusal_ = std::string("备份格式无效：") + e.what();
    return false;
  }

  DumpFacts& facts() { return facts_; }
  const std::string& refusal() const { return refusal_; }
  bool tables_given() const { return tables_object_ && !facts_.tables.empty(); }
  // Where the text stood when reading stopped, for a refusal that names it.
  std::string place() const {
    if (list_ == nullptr && table_.empty()) return "";
    return "（数据表 " + table_ + "）";
  }

 private:
  enum class Frame { root, tables, list, row, nested, prefs, probe, skip };
  struct Level {
    Frame frame;
    bool object;
    bool first = true;  // nested: no member written yet
  };

  bool refuse(std::string why) {
    refusal_ = std::move(why);
    return false;
  }
  std::string where() const {
    return "数据表 " + list_->name + " 的 " + list_->columns[static_cast<size_t>(col_)] + "（第 " +
           std::to_string(row_no_) + " 行）";
  }
  bool refuse(const std::optional<schema::Misfit>& m) {
    if (!m) return true;
    return refuse(std::string(m->limit ? "备份数据超出限制：" : "备份数据无效：") + where() + m->why +
                  "，未做任何改动");
  }
  // A text for a column of a known table.
  bool check_text(std::string_view s) {
    if (!limits_ || col_ < 0) return true;
    if (s.find('\0') != std::string_view::npos) return refuse("备份数据无效：" + where() + "含空字符（NUL），未做任何改动");
    if (s.size() > kMaxTextBytes)
      return refuse("备份数据超出限制：" + where() + "超过 " + std::to_string(kMaxTextBytes) + " 字节，未做任何改动");
    const schema::Column* declared = col_types_[static_cast<size_t>(col_)];
    return !declared || refuse(schema::misfit_text(*declared, s));
  }
  // Any other value (a number, a flag) for a column of a known table.
  bool check_value(const json& v) {
    if (!limits_ || col_ < 0) return true;
    const schema::Column* declared = col_types_[static_cast<size_t>(col_)];
    return !declared || refuse(schema::misfit(*declared, v));
  }
  // A list element: counted, and bounded in all.
  bool count_row() {
    ++facts_.rows;
    ++facts_.tables.back().rows;
    row_no_ = facts_.tables.back().rows;
    if (limits_ && facts_.rows > max_rows_)
      return refuse("备份行数过多：超过 " + std::to_string(max_rows_) + " 行（数据表 " + table_ +
                    " 处超出），未做任何改动");
    return true;
  }
  void set_column(json v) {
    if (!visitor_) return;  // a reading that only checks keeps no values
    for (size_t i = 0; i < row_.columns.size(); ++i)
      if (row_.columns[i] == static_cast<size_t>(col_)) {
        row_.values[i] = std::move(v);
        return;
      }
    row_.columns.push_back(static_cast<size_t>(col_));
    row_.values.push_back(std::move(v));
  }
  // A nested value's separator before its next member.
  void nested_member() {
    Level& l = stack_.back();
    if (!l.first) nested_ += ',';
    l.first = false;
  }
  bool nested_grew() {
    if (nested_.size() > kMaxTextBytes)
      return refuse("备份数据超出限制：数据表 " + list_->name + " 的 " + list_->columns[static_cast<size_t>(col_)] +
                    "（第 " + std::to_string(row_no_) + " 行）过长，未做任何改动");
    return true;
  }

  bool open(bool object);
  bool close();
  bool value(json v);
  bool begin_list();

  EntryStream& in_;
  const std::vector<TableInfo>* tables_;
  const ColumnLimits* limits_;
  RowVisitor* visitor_;
  const long long max_rows_ = max_restore_rows();
  DumpFacts facts_;
  std::string refusal_;
  std::vector<Level> stack_;
  std::string top_key_, table_, prefs_key_;
  bool tables_object_ = false, tables_seen_ = false;
  std::unordered_set<std::string> names_;
  const TableInfo* list_ = nullptr;  // the known table whose list is read
  std::unordered_map<std::string, size_t> col_index_;
  std::vector<const schema::Column*> col_types_;
  long long col_ = -1;  // the row member's column, -1 for a key that is none
  long long row_no_ = 0;
  RowValues row_;
  std::string nested_;
};

bool DumpEvents::begin_list() {
  facts_.tables.push_back({table_, DumpTable::list, 0});
  list_ = tables_ ? find_table(*tables_, table_) : nullptr;
  if (!list_ || list_->columns.empty()) {
    list_ = nullptr;
    return true;
  }
  col_index_.clear();
  col_types_.assign(list_->columns.size(), nullptr);
  for (size_t i = 0; i < list_->columns.size(); ++i) {
    col_index_.emplace(list_->columns[i], i);
    if (limits_) col_types_[i] = limits_->column(list_->name, list_->columns[i]);
  }
  if (visitor_) visitor_->begin(*list_);
  return true;
}

bool DumpEvents::open(bool object) {
  in_.mark();
  if (stack_.size() >= kMaxDepth) return refuse("备份格式无效：嵌套超过 " + std::to_string(kMaxDepth) + " 层");
  Frame next = Frame::skip;
  if (stack_.empty()) {
    if (!object) return refuse("备份格式无效：缺少 tables");
    next = Frame::root;
  } else {
    switch (stack_.back().frame) {
      case Frame::root:
        if (top_key_ == "tables") {
          if (tables_seen_) return refuse("备份格式无效：tables 出现两次");
          tables_seen_ = true;
          tables_object_ = object;
          if (object) next = Frame::tables;
        } else if (top_key_ == "conn_prefs" && object) {
          facts_.conn_prefs = json::object();
          next = Frame::prefs;
        }
        break;
      case Frame::tables:
        if (object) {
          facts_.tables.push_back({table_, DumpTable::other, 0});
          next = Frame::probe;
        } else {
          begin_list();
          next = Frame::list;
        }
        break;
      case Frame::list:
        if (!count_row()) return false;
        if (object && list_) {
          row_.clear();
          col_ = -1;
          next = Frame::row;
        }
        break;
      case Frame::row:
        if (col_ >= 0) {
          nested_ = object ? "{" : "[";
          next = Frame::nested;
        }
        break;
      case Frame::nested:
        if (!stack_.back().object) nested_member();
        nested_ += object ? '{' : '[';
        next = Frame::nested;
        break;
      default: break;
    }
  }
  stack_.push_back({next, object});
  return true;
}

bool DumpEvents::close() {
  in_.mark();
  const Level l = stack_.back();
  stack_.pop_back();
  switch (l.frame) {
    case Frame::list:
      if (list_ && visitor_) visitor_->end();
      list_ = nullptr;
      break;
    case Frame::row:
      if (!row_.columns.empty() && visitor_) visitor_->row(row_);
      col_ = -1;
      break;
    case Frame::nested:
      nested_ += l.object ? '}' : ']';
      if (stack_.back().frame != Frame::nested) {
        if (!check_text(nested_)) return false;
        row_.bytes += nested_.size();
        set_column(std::move(nested_));
        nested_.clear();
      }
      return nested_grew();
    default: break;
  }
  return true;
}

bool DumpEvents::key(std::string& k) {
  in_.mark();
  switch (stack_.back().frame) {
    case Frame::root: top_key_ = k; break;
    case Frame::tables:
      if (k.size() > kMaxTableName) return refuse("备份格式无效：数据表名超过 " + std::to_string(kMaxTableName) + " 字节");
      if (names_.size() >= kMaxTables) return refuse("备份格式无效：数据表超过 " + std::to_string(kMaxTables) + " 个");
      if (!names_.insert(k).second) return refuse("备份格式无效：数据表 " + k + " 出现两次");
      table_ = k;
      break;
    case Frame::row: {
      auto it = col_index_.find(k);
      col_ = it == col_index_.end() ? -1 : static_cast<long long>(it->second);
      break;
    }
    case Frame::nested:
      nested_member();
      jsonwrite::append_string(nested_, k);
      nested_ += ':';
      return nested_grew();
    case Frame::prefs: prefs_key_ = k; break;
    case Frame::probe:
      if (k == "error") facts_.tables.back().kind = DumpTable::error;
      break;
    default: break;
  }
  return true;
}

bool DumpEvents::value(json v) {
  in_.mark();
  if (stack_.empty()) return refuse("备份格式无效：缺少 tables");
  switch (stack_.back().frame) {
    case Frame::root:
      if (top_key_ == "exported_at" && !(v.is_string() && v.get_ref<const std::string&>().size() > kMaxPrefText))
        facts_.exported_at = std::move(v);
      if (top_key_ == "tables") {
        if (tables_seen_) return refuse("备份格式无效：tables 出现两次");
        tables_seen_ = true;
      }
      break;
    case Frame::tables: facts_.tables.push_back({table_, DumpTable::other, 0}); break;
    case Frame::list: return count_row();
    case Frame::row:
      if (col_ < 0) break;
      if (v.is_string()) {
        if (!check_text(v.get_ref<const std::string&>())) return false;
        row_.bytes += v.get_ref<const std::string&>().size();
      } else if (!check_value(v)) {
        return false;
      }
      set_column(std::move(v));
      break;
    case Frame::nested:
      if (!stack_.back().object) nested_member();
      if (v.is_string())
        jsonwrite::append_string(nested_, v.get_ref<const std::string&>());
      else
        nested_ += v.dump();
      return nested_grew();
    case Frame::prefs:
      if (facts_.conn_prefs.size() < kMaxPrefs &&
          !(v.is_string() && v.get_ref<const std::string&>().size() > kMaxPrefText))
        facts_.conn_prefs[prefs_key_] = std::move(v);
      break;
    default: break;
  }
  return true;
}

bool DumpEvents::string(std::string& v) {
  const bool plain_text = !stack_.empty() && stack_.back().frame == Frame::row && col_ >= 0;
  if (!plain_text) return value(json(std::move(v)));
  in_.mark();
  if (!check_text(v)) return false;
  row_.bytes += v.size();
  set_column(json(std::move(v)));
  return true;
}

}  // namespace

DumpFacts read_dump(BackupArchive& archive, const std::vector<TableInfo>* tables, const ColumnLimits* limits,
                    RowVisitor* visitor) {
  std::unique_ptr<EntryStream> entry = archive.json_stream();
  std::istream in(entry.get());
  DumpEvents events(*entry, tables, limits, visitor);
  json::sax_parse(in, &events, json::input_format_t::json, true);
  const std::string& stopped = entry->failure();
  if (stopped == "overlong")
    fail(400, "备份格式无效：一项内容超过 " + std::to_string(max_stretch() >> 20) + "MB" + events.place());
  if (!stopped.empty()) fail(400, stopped);
  if (!events.refusal().empty()) fail(400, events.refusal());
  if (!events.tables_given()) fail(400, "备份格式无效：缺少 tables");
  return std::move(events.facts());
}

}  // namespace velso::api::backups
