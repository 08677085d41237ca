// Reading a BackupDump as a stream of parse events: the structure and the
// limits are checked as the text passes, and the rows of the database's
// own tables are handed on one at a time. No table and no document is ever
// built, so a dump of any size is read in the memory of one row; every
// element of every list counts against the rows a restore takes, so that
// no part of the text escapes the bound.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <string>
#include <string_view>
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
    const auto c = static_cast<size_t>(col_);
    if (seen_in_[c] == row_serial_) {  // a key given twice: the later value
      row_.values[slot_[c]] = std::move(v);
      return;
    }
    seen_in_[c] = row_serial_;
    slot_[c] = row_.columns.size();
    row_.columns.push_back(c);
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
  // Per column: the last row that gave it, and where in row_ it stands.
  std::vector<unsigned long long> seen_in_;
  std::vector<size_t> slot_;
  unsigned long long row_serial_ = 0;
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
  seen_in_.assign(list_->columns.size(), 0);
  slot_.assign(list_->columns.size(), 0);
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
          ++row_serial_;
          if (visitor_) {  // room for every column at once
            row_.columns.reserve(list_->columns.size());
            row_.values.reserve(list_->columns.size());
          }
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


// The dump's text read straight from the stream's windows, whitespace runs
// and plain runs of text passed in bulk, with the events the library's SAX
// parser gives. It accepts exactly the text that parser accepts (RFC 8259,
// strings of well-formed UTF-8, an optional BOM at the start, nothing after
// the value) and takes no byte before that parser would: a window is only
// fetched when its first byte is needed. On text that is no JSON it stops
// with bad() set, the library's parser then reading the text again for its
// exact refusal.
class Scanner {
 public:
  Scanner(TextWindow& in, DumpEvents& events) : in_(in), ev_(events) {}

  // False when the events stopped the reading or the text is no JSON.
  bool run() {
    if (!more()) return syntax();
    if (static_cast<unsigned char>(*p_) == 0xEF) {
      ++p_;
      if (byte() != 0xBB || byte() != 0xBF) return syntax();
    }
    if (!value()) return false;
    if (skip_blanks()) return syntax();
    return true;
  }
  bool bad() const { return bad_; }

 private:
  static constexpr size_t kUnknown = static_cast<size_t>(-1);

  bool syntax() {
    bad_ = true;
    return false;
  }
  // The window's taken bytes handed back to the stream and the next window fetched.
  bool refill() {
    in_.take(static_cast<size_t>(p_ - b_));
    const std::string_view w = in_.window();
    b_ = p_ = w.data();
    e_ = p_ + w.size();
    return p_ < e_;
  }
  bool more() { return p_ < e_ || refill(); }
  // The stream's position set to the scanner's, for the events that note it.
  void sync() {
    in_.take(static_cast<size_t>(p_ - b_));
    b_ = p_;
  }
  // The next byte, or -1 at the end.
  int byte() {
    if (!more()) return -1;
    return static_cast<unsigned char>(*p_++);
  }
  // True when a byte other than a blank follows.
  bool skip_blanks() {
    for (;;) {
      while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      if (p_ < e_) return true;
      if (!refill()) return false;
    }
  }

  bool value() {
    if (!skip_blanks()) return syntax();
    switch (*p_) {
      case '{': ++p_; return object();
      case '[': ++p_; return array();
      case '"':
        ++p_;
        return string(text_) && ev_.string(text_);
      case 't': return literal("true") && ev_.boolean(true);
      case 'f': return literal("false") && ev_.boolean(false);
      case 'n': return literal("null") && ev_.null();
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return syntax();
    }
  }

  bool object() {
    if (!ev_.start_object(kUnknown)) return false;
    if (!skip_blanks()) return syntax();
    if (*p_ == '}') {
      ++p_;
      return ev_.end_object();
    }
    for (;;) {
      if (*p_ != '"') return syntax();
      ++p_;
      if (!string(key_) || !ev_.key(key_)) return false;
      if (!skip_blanks() || *p_ != ':') return syntax();
      ++p_;
      if (!value()) return false;
      if (!skip_blanks()) return syntax();
      if (*p_ == '}') {
        ++p_;
        return ev_.end_object();
      }
      if (*p_ != ',') return syntax();
      ++p_;
      if (!skip_blanks()) return syntax();
    }
  }

  bool array() {
    sync();
    if (!ev_.start_array(kUnknown)) return false;
    if (!skip_blanks()) return syntax();
    if (*p_ != ']') {
      for (;;) {
        if (!value()) return false;
        if (!skip_blanks()) return syntax();
        if (*p_ == ']') break;
        if (*p_ != ',') return syntax();
        ++p_;
      }
    }
    ++p_;
    sync();
    return ev_.end_array();
  }

  bool literal(std::string_view word) {
    for (char ch : word)
      if (byte() != static_cast<unsigned char>(ch)) return syntax();
    return true;
  }

  // The continuation bytes of a UTF-8 sequence led by `lead` and the range
  // its first one must fall in (Unicode's table of well-formed sequences);
  // 0 for a byte that leads none.
  static int continuation(unsigned char lead, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead == 0xE0) return lo = 0xA0, 2;
    if (lead == 0xED) return hi = 0x9F, 2;
    if (lead >= 0xE1 && lead <= 0xEF) return 2;
    if (lead == 0xF0) return lo = 0x90, 3;
    if (lead == 0xF4) return hi = 0x8F, 3;
    if (lead >= 0xF1 && lead <= 0xF3) return 3;
    return 0;
  }

  // A string's text after its opening quote, decoded into out.
  bool string(std::string& out) {
    out.clear();
    for (;;) {
      // A run of plain text, well-formed sequences within the window included.
      const char* q = p_;
      while (q < e_) {
        const auto ch = static_cast<unsigned char>(*q);
        if (ch >= 0x80) {
          unsigned char lo, hi;
          const int n = continuation(ch, lo, hi);
          if (n == 0) return syntax();
          if (e_ - q <= n) break;  // the sequence runs past the window
          const auto first = static_cast<unsigned char>(q[1]);
          if (first < lo || first > hi) return syntax();
          for (int i = 2; i <= n; ++i)
            if ((static_cast<unsigned char>(q[i]) & 0xC0) != 0x80) return syntax();
          q += n + 1;
          continue;
        }
        if (ch == '"' || ch == '\\' || ch < 0x20) break;
        ++q;
      }
      out.append(p_, q);
      p_ = q;
      if (p_ == e_) {
        if (!refill()) return syntax();
        continue;
      }
      const auto ch = static_cast<unsigned char>(*p_);
      if (ch == '"') {
        ++p_;
        return true;
      }
      if (ch < 0x20) return syntax();
      if (ch == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      // A sequence that runs past the window, byte by byte.
      unsigned char lo, hi;
      const int n = continuation(ch, lo, hi);
      out += static_cast<char>(*p_++);
      for (int i = 0; i < n; ++i) {
        const int next = byte();
        if (next < lo || next > hi) return syntax();
        out += static_cast<char>(next);
        lo = 0x80;
        hi = 0xBF;
      }
    }
  }

  int hex4() {
    int cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int ch = byte();
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return -1;
      cp = cp * 16 + d;
    }
    return cp;
  }

  bool escape(std::string& out) {
    switch (byte()) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return syntax();
    }
    long cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return syntax();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (byte() != '\\' || byte() != 'u') return syntax();
      const long low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return syntax();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // A run of digits appended to num_; false when there is none.
  bool digits() {
    const size_t before = num_.size();
    while (more() && *p_ >= '0' && *p_ <= '9') num_ += *p_++;
    return num_.size() > before;
  }

  // A number as the library reads it: integral text as a signed or an
  // unsigned integer when it fits, anything else as a double, which must be
  // finite. The byte after it is looked at, as the library does.
  bool number() {
    num_.clear();
    const bool negative = *p_ == '-';
    if (negative) num_ += *p_++;
    if (!more()) return syntax();
    if (*p_ == '0') {
      num_ += *p_++;
    } else if (!digits()) {
      return syntax();
    }
    bool integral = true, exponent = false;
    size_t point = 0;
    if (more() && *p_ == '.') {
      ++p_;
      point = num_.size();
      num_ += decimal_point_;
      integral = false;
      if (!digits()) return syntax();
    }
    if (more() && (*p_ == 'e' || *p_ == 'E')) {
      num_ += *p_++;
      integral = false;
      exponent = true;
      if (more() && (*p_ == '+' || *p_ == '-')) num_ += *p_++;
      if (!digits()) return syntax();
    }
    if (integral) {
      errno = 0;
      if (negative) {
        const long long v = std::strtoll(num_.c_str(), nullptr, 10);
        if (errno == 0) return ev_.number_integer(v);
      } else {
        const unsigned long long v = std::strtoull(num_.c_str(), nullptr, 10);
        if (errno == 0) return ev_.number_unsigned(v);
      }
    }
    if (!integral && !exponent) {
      // At most 15 digits with at most 22 after the point: the digits and
      // the power of ten are exact doubles and their quotient is rounded
      // once, which is strtod's value (the dump writes every number so).
      unsigned long long m = 0;
      size_t n = 0;
      for (size_t i = negative ? 1 : 0; i < num_.size(); ++i)
        if (i != point) {
          m = m * 10 + static_cast<unsigned>(num_[i] - '0');
          ++n;
        }
      const size_t after = num_.size() - point - 1;
      if (n <= 15 && after <= 22) {
        const double d = static_cast<double>(m) / kPowersOfTen[after];
        return ev_.number_float(negative ? -d : d, num_);
      }
    }
    const double d = std::strtod(num_.c_str(), nullptr);
    if (!std::isfinite(d)) return syntax();
    return ev_.number_float(d, num_);
  }

  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  TextWindow& in_;
  DumpEvents& ev_;
  const char* b_ = nullptr;  // the window's first byte not yet handed back
  const char* p_ = nullptr;
  const char* e_ = nullptr;
  bool bad_ = false;
  std::string key_, text_, num_;
  const char decimal_point_ = [] {
    const std::lconv* loc = std::localeconv();
    return loc == nullptr || loc->decimal_point == nullptr ? '.' : *loc->decimal_point;
  }();
};

}  // namespace

namespace {

[[noreturn]] void overlong(const DumpEvents& events) {
  fail(400, "备份格式无效：一项内容超过 " + std::to_string(max_stretch() >> 20) + "MB" + events.place());
}

// The scanner's reading of one text, its refusals as HttpErrors; false for
// text that is no JSON.
bool scan(TextWindow& text, DumpEvents& events) {
  Scanner scanner(text, events);
  try {
    scanner.run();
  } catch (const EntryStream::Overlong&) {
    overlong(events);
  }
  if (!events.refusal().empty()) fail(400, events.refusal());
  return !scanner.bad();
}

// Text the scanner found to be no JSON, read again from its start by the
// library's parser for the refusal it words.
[[noreturn]] void refuse_again(std::streambuf& text, DumpEvents& events) {
  std::istream in(&text);
  try {
    json::sax_parse(in, &events, json::input_format_t::json, true);
  } catch (const EntryStream::Overlong&) {
    overlong(events);
  }
  if (!events.refusal().empty()) fail(400, events.refusal());
  fail(400, "备份格式无效");  // not reached: both readings take the same text as JSON
}

// One span of the entry as a dump of its own: {"tables":{"name": span }}.
// The entry is read on to the span's beginning, the bytes passed over.
class SpanStream : public TextWindow {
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
  DumpEvents events(entry.get(), tables, limits, visitor);
  if (!scan(*entry, events)) {
    entry.reset();
    entry = archive.json_stream();
    DumpEvents again(entry.get(), tables, limits, nullptr);
    refuse_again(*entry, again);
  }
  if (!events.tables_given()) fail(400, "备份格式无效：缺少 tables");
  if (!events.core_tables_given()) fail(400, "不是本系统的备份文件");
  return std::move(events.facts());
}

void read_spans(BackupArchive& archive, const DumpFacts& checked, const std::vector<TableInfo>& tables,
                const ColumnLimits& limits, RowVisitor& visitor) {
  std::unique_ptr<EntryStream> entry = archive.json_stream();
  const DumpSpan* bad = nullptr;
  for (const DumpSpan& span : checked.spans) {
    SpanStream piece(*entry, span);
    DumpEvents events(nullptr, &tables, &limits, &visitor);
    if (!scan(piece, events)) {
      bad = &span;
      break;
    }
  }
  if (!bad) return;
  entry.reset();
  entry = archive.json_stream();
  SpanStream piece(*entry, *bad);
  DumpEvents again(nullptr, &tables, &limits, nullptr);
  refuse_again(piece, again);
}

}  // namespace velso::api::backups
