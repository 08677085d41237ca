// Reading a BackupDump as a stream of parse events: the structure and the
// limits are checked as the text passes, and the rows of the database's
// own tables are handed on one at a time. No table and no document is ever
// built, so a dump of any size is read in the memory of one row; every
// element of every list counts against the rows a restore takes, so that
// no part of the text escapes the bound.
#include <algorithm>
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

// The members a dump has at its top.
bool dump_member(std::string_view k) {
  return k == "exported_at" || k == "version" || k == "includes" || k == "tables" || k == "conn_prefs";
}
// A dump of this system holds at least one of these tables.
bool core_table(std::string_view t) { return t == "houses" || t == "households" || t == "residents" || t == "users"; }

// A dump number as it is bound: integral values as integers (the dump
// writes every number as a floating-point one).
json bound_number(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0) return static_cast<long long>(d);
  return d;
}

class DumpEvents {
 public:
  // With in, the spans of the database's own tables are noted.
  DumpEvents(const EntryStream* in, const std::vector<TableInfo>* tables, const ColumnLimits* limits,
             RowVisitor* visitor)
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
  bool core_tables_given() const {
    for (const auto& t : facts_.tables)
      if (t.kind != DumpTable::other && core_table(t.name)) return true;
    return false;
  }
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
  // An element of any list: counted, and bounded in all; a row when the
  // list is a table's.
  bool count_element() {
    if (stack_.empty() || stack_.back().object) return true;
    ++facts_.rows;
    if (stack_.back().frame == Frame::list) {
      ++facts_.tables.back().rows;
      row_no_ = facts_.tables.back().rows;
    }
    const bool in_tables = stack_.size() > 1 && stack_[1].frame == Frame::tables;
    if (facts_.rows > max_rows_)
      return refuse("备份行数过多：超过 " + std::to_string(max_rows_) + " 行" +
                    (in_tables ? "（数据表 " + table_ + " 处超出）" : std::string()) + "，未做任何改动");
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

  const EntryStream* in_;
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
  size_t next_col_ = 0;  // the column after the row's last one found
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
  // The parser has just taken the "[" (a bracket is never read ahead).
  if (in_) facts_.spans.push_back({table_, in_->consumed() - 1, 0});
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
  if (!count_element()) return false;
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
        if (object && list_) {
          row_.clear();
          col_ = -1;
          next_col_ = 0;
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
  const Level l = stack_.back();
  stack_.pop_back();
  switch (l.frame) {
    case Frame::list:
      if (list_ && visitor_) visitor_->end();
      if (list_ && in_) facts_.spans.back().end = in_->consumed();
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
  switch (stack_.back().frame) {
    case Frame::root:
      if (!dump_member(k)) return refuse("备份格式无效：含有备份格式以外的内容「" + text::utf8_prefix(k, 64) + "」");
      top_key_ = k;
      break;
    case Frame::tables:
      if (k.size() > kMaxTableName) return refuse("备份格式无效：数据表名超过 " + std::to_string(kMaxTableName) + " 字节");
      if (names_.size() >= kMaxTables) return refuse("备份格式无效：数据表超过 " + std::to_string(kMaxTables) + " 个");
      if (!names_.insert(k).second) return refuse("备份格式无效：数据表 " + k + " 出现两次");
      table_ = k;
      break;
    case Frame::row: {
      // Rows list their columns in the table's order: the column after the
      // last one found is tried before the look-up.
      if (next_col_ < list_->columns.size() && list_->columns[next_col_] == k) {
        col_ = static_cast<long long>(next_col_);
      } else {
        auto it = col_index_.find(k);
        col_ = it == col_index_.end() ? -1 : static_cast<long long>(it->second);
      }
      if (col_ >= 0) next_col_ = static_cast<size_t>(col_) + 1;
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
  if (stack_.empty()) return refuse("备份格式无效：缺少 tables");
  if (!count_element()) return false;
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
  if (!check_text(v)) return false;
  row_.bytes += v.size();
  set_column(json(std::move(v)));
  return true;
}

}  // namespace

namespace {

// The parse of one text; its refusals as HttpErrors.
void parse(std::istream& in, DumpEvents& events) {
  try {
    json::sax_parse(in, &events, json::input_format_t::json, true);
  } catch (const EntryStream::Overlong&) {
    fail(400, "备份格式无效：一项内容超过 " + std::to_string(max_stretch() >> 20) + "MB" + events.place());
  }
  if (!events.refusal().empty()) fail(400, events.refusal());
}

// One span of the entry as a dump of its own: {"tables":{"name": span }}.
// The entry is read on to the span's beginning, the bytes passed over.
class SpanStream : public std::streambuf {
 public:
  SpanStream(EntryStream& entry, const DumpSpan& span) : entry_(entry), span_(span), buf_(1 << 16) {
    head_ = "{\"tables\":{";
    jsonwrite::append_string(head_, span.table);
    head_ += ':';
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (stage_ == 0) {
      stage_ = 1;
      setg(head_.data(), head_.data(), head_.data() + head_.size());
      return traits_type::to_int_type(*gptr());
    }
    if (stage_ == 1) {
      while (entry_.consumed() < span_.begin) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buf_.size(), span_.begin - entry_.consumed()));
        if (entry_.sgetn(buf_.data(), want) < want) fail(400, "无法打开备份包：备份内容不完整");
      }
      const std::uint64_t left = span_.end - std::min(span_.end, entry_.consumed());
      if (left > 0) {
        const auto n = entry_.sgetn(buf_.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf_.size(), left)));
        if (n <= 0) fail(400, "无法打开备份包：备份内容不完整");
        setg(buf_.data(), buf_.data(), buf_.data() + n);
        return traits_type::to_int_type(*gptr());
      }
      stage_ = 2;
      setg(tail_, tail_, tail_ + 2);
      return traits_type::to_int_type(*gptr());
    }
    return traits_type::eof();
  }

 private:
  EntryStream& entry_;
  const DumpSpan& span_;
  std::vector<char> buf_;
  std::string head_;
  char tail_[2] = {'}', '}'};
  int stage_ = 0;
};

}  // namespace

DumpFacts read_dump(BackupArchive& archive, const std::vector<TableInfo>* tables, const ColumnLimits* limits,
                    RowVisitor* visitor) {
  std::unique_ptr<EntryStream> entry = archive.json_stream();
  std::istream in(entry.get());
  DumpEvents events(entry.get(), tables, limits, visitor);
  parse(in, events);
  if (!events.tables_given()) fail(400, "备份格式无效：缺少 tables");
  if (!events.core_tables_given()) fail(400, "不是本系统的备份文件");
  return std::move(events.facts());
}

void read_spans(BackupArchive& archive, const DumpFacts& checked, const std::vector<TableInfo>& tables,
                const ColumnLimits& limits, RowVisitor& visitor) {
  std::unique_ptr<EntryStream> entry = archive.json_stream();
  for (const DumpSpan& span : checked.spans) {
    SpanStream piece(*entry, span);
    std::istream in(&piece);
    DumpEvents events(nullptr, &tables, &limits, &visitor);
    parse(in, events);
  }
}

}  // namespace velso::api::backups
