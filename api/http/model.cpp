/*
 * Turns a JSON body or a query multimap into a Fields object, walking the fields a model declares
 * rather than the names the input brings. A body is measured against the model's bounds, parsed,
 * then handed to Model::validate; a query goes straight to validate_query. Both pass each value
 * found through check_field, which calls coerce for the type and then applies rounding, bounds and
 * the normaliser. Problems go through add_error into one shared errors array instead of stopping
 * the walk, so a caller has to look at errors before relying on the values; only a body over its
 * size bounds throws.
 */
#include "api/http/model.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "api/http/app.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace velso::http {

// The entry bound grows by the max_items of each list field: lists of at most 5000 and 100 items
// give 4096 + 5100 = 9196. A later entries_max() call replaces this sum, it does not add to it.
Model::Model(std::string name, std::vector<Field> fields, size_t text_max)
    : name_(std::move(name)), fields_(std::move(fields)), text_max_(text_max), entries_max_(kEntriesMax) {
  // Reads the member, since the parameter of the same content has been moved from by now.
  for (const Field& f : fields_)
    if (f.type == Type::List && f.max_items_) entries_max_ += *f.max_items_;
}

jsonbounds::Bounds Model::bounds() const { return {entries_max_, kStringBytesMax, jsonread::kMaxDepth}; }

// Anything other than a string excess gets the wording about entries, so callers must sort out a
// nesting excess first, as read_json_body does.
std::string bounds_refusal(jsonbounds::Excess excess, const jsonbounds::Bounds& bounds) {
  if (excess == jsonbounds::Excess::string) return "请求内容中的文字过长";
  return "请求内容的条目过多（最多 " + std::to_string(bounds.entries) + " 项）";
}

Field& Field::money() { return places(num::kMoneyPlaces); }
Field& Field::area() { return places(num::kAreaPlaces); }

namespace {

// A reply echoes at most this much of each input and this many entries, so
// that a huge body (a million keys, a megabyte text) answers small.
constexpr size_t kEchoBytes = 256;
constexpr size_t kMaxErrors = 50;

// The first bytes of s within budget, never splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& s, size_t budget) {
  if (s.size() <= budget) return s;
  // s[n] is the first byte to be dropped. While it is a continuation byte the cut lies inside a
  // character, so n moves back to that character's lead byte: with a budget of 256 and a
  // three-byte character starting at 255, the result ends after 255 bytes.
  size_t n = budget;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The input as echoed: texts cut, containers cut to their first members,
// all within budget bytes (roughly as written out). Visits only what it keeps.
json cut_echo(const json& v, size_t& budget) {
  // The budget is shared by reference through the whole recursion. A cut text is never longer than
  // what is left, so the unsigned subtraction cannot wrap.
  if (v.is_string()) {
    std::string out = cut_utf8(v.get_ref<const std::string&>(), budget);
    budget -= out.size();
    return out;
  }
  if (v.is_object() || v.is_array()) {
    json out = v.is_object() ? json::object() : json::array();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The 4 stands for the quotes, colon and comma around a key, the 1 for an array's comma. As
      // each member costs at least 1, the budget also limits how deep the recursion goes. In a
      // long array of numbers each costs 1 + 8, so 256 bytes keep 29 of them, the last paid with
      // what remains.
      const size_t key = v.is_object() ? it.key().size() + 4 : 1;
      if (budget <= key) {
        // Zeroing what is left makes the enclosing containers stop at their next member too.
        budget = 0;
        break;
      }
      budget -= key;
      json item = cut_echo(*it, budget);
      // Appending through the underlying vector skips the search for an equal key that an
      // ordered_json insertion makes; the keys come from a single object, so that search has
      // nothing to add.
      if (v.is_object())
        out.get_ref<json::object_t&>().std::vector<std::pair<const std::string, json>>::emplace_back(it.key(), std::move(item));
      else
        out.push_back(std::move(item));
    }
    return out;
  }
  // The charge is capped at what is left, as the unsigned budget would otherwise wrap to a huge
  // value and lift the limit.
  budget -= std::min<size_t>(budget, 8);
  return v;
}

}  // namespace

void add_error(json& errors, const std::string& type, json loc, const std::string& msg, const json& input) {
  if (!errors.is_array()) errors = json::array();
  // Further problems are dropped silently, before any echo is built, so the array's size is not
  // the number of problems once it reaches the cap.
  if (errors.size() >= kMaxErrors) return;
  size_t budget = kEchoBytes;
  errors.push_back({{"type", type}, {"loc", std::move(loc)}, {"msg", msg}, {"input", cut_echo(input, budget)}});
}

// An absent key yields a shared null, so callers cannot tell it from a stored null; present() does
// that. A reference into the values may dangle after set() adds a key, because ordered_json keeps
// its members in a vector.
const json& Fields::operator[](const std::string& k) const {
  static const json null_value = nullptr;
  auto it = v_.find(k);
  return it == v_.end() ? null_value : *it;
}

std::string Fields::str(const std::string& k) const {
  const json& v = (*this)[k];
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // Booleans, lists and objects come out as JSON text as well, for instance true or [1,2].
  return v.dump();
}

// Keeps null apart from empty text, which str() merges.
std::optional<std::string> Fields::opt_str(const std::string& k) const {
  const json& v = (*this)[k];
  if (v.is_null()) return std::nullopt;
  return str(k);
}

long long Fields::int_or(const std::string& k, long long d) const {
  const json& v = (*this)[k];
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2. Text is not parsed
  // here and yields the default.
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return d;
}

std::optional<long long> Fields::opt_int(const std::string& k) const {
  const json& v = (*this)[k];
  if (v.is_null()) return std::nullopt;
  // Only null gives no value; a value that is neither number nor boolean comes back as 0.
  return int_or(k, 0);
}

double Fields::num_or(const std::string& k, double d) const {
  const json& v = (*this)[k];
  if (v.is_number()) return v.get<double>();
  return d;
}

// The set compares by JSON value, so 1 and 1.0 count as repeats and [1, 1.0, 2] becomes [1, 2]. A
// null has nothing to iterate and gives an empty list, which matters because check_field hands
// nulls to normalisers too.
json distinct_items(const json& list) {
  json out = json::array();
  std::set<json> seen;
  for (const auto& v : list)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

bool Fields::flag(const std::string& k, bool d) const {
  const json& v = (*this)[k];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return d;
}

namespace {

std::string fmt_num(double v) {
  // The limit keeps the cast within range and prints 3.0 as 3. Other values get the six decimals
  // of to_string with trailing zeros removed, so 0.5 stays 0.5 but 0.0000001 becomes 0.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::string s = std::to_string(v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool parse_int_text(const std::string& raw, long long* out) {
  std::string s = text::strip(raw);
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  // strtoll would stop quietly at the first odd character and accept 12abc as 12, hence the check
  // of each character beforehand.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  *out = std::strtoll(s.c_str(), nullptr, 10);
  return errno == 0;
}

// A number sent as text: plain decimal only (an optional sign, digits with
// at most one decimal point, blanks around trimmed); no hex, exponent,
// infinity or locale form.
bool parse_decimal_text(const std::string& raw, double* out) {
  std::string s = text::strip(raw);
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  size_t digits = 0, points = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] >= '0' && s[k] <= '9')
      ++digits;
    else if (s[k] != '.' || ++points > 1)
      return false;
  }
  // Refuses empty text, a lone sign and a lone point, which pass the loop above.
  if (digits == 0) return false;
  double v = 0;
  // from_chars takes a leading minus but no plus, so a plus is stepped over.
  const char* first = s.data() + (i == 1 && s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Coerces one value to the field's type; false with a type/msg on failure.
bool coerce(Type t, Type item, const json& in, json& out, std::string& etype, std::string& msg) {
  switch (t) {
    case Type::Any:
      out = in;
      return true;
    case Type::Str:
      if (in.is_string()) {
        out = in;
        return true;
      }
      if (in.is_number_integer() || in.is_number_unsigned()) {
        out = std::to_string(in.get<long long>());
        return true;
      }
      if (in.is_number_float()) {
        out = fmt_num(in.get<double>());
        return true;
      }
      etype = "string_type";
      msg = "Input should be a valid string";
      return false;
    case Type::Int: {
      // A boolean is no number here, although a Bool field does take 0 and 1.
      if (in.is_boolean()) {
        etype = "int_type";
        msg = "Input should be a valid integer";
        return false;
      }
      if (in.is_number_integer() || in.is_number_unsigned()) {
        out = in.get<long long>();
        return true;
      }
      if (in.is_number_float()) {
        double v = in.get<double>();
        // 3.0 passes and 3.5 does not. The limit lies just under the largest long long, about
        // 9.22e18, so the cast below stays defined.
        if (std::floor(v) != v || std::fabs(v) > 9e18) {
          etype = "int_from_float";
          msg = "Input should be a valid integer, got a number with a fractional part";
          return false;
        }
        out = static_cast<long long>(v);
        return true;
      }
      if (in.is_string()) {
        long long v;
        if (parse_int_text(in.get<std::string>(), &v)) {
          out = v;
          return true;
        }
        // Second try for whole numbers written with a point: "12.0" gives 12, "12.5" is refused.
        // Digits too long for a long long also arrive here and fail the 9e18 limit.
        double d;
        if (parse_decimal_text(in.get<std::string>(), &d) && std::floor(d) == d && std::fabs(d) < 9e18) {
          out = static_cast<long long>(d);
          return true;
        }
        etype = "int_parsing";
        msg = "Input should be a valid integer, unable to parse string as an integer";
        return false;
      }
      etype = "int_type";
      msg = "Input should be a valid integer";
      return false;
    }
    case Type::Float: {
      if (in.is_boolean()) {
        etype = "float_type";
        msg = "Input should be a valid number";
        return false;
      }
      if (in.is_number()) {
        out = in.get<double>();
        return true;
      }
      if (in.is_string()) {
        double d;
        if (parse_decimal_text(in.get<std::string>(), &d)) {
          out = d;
          return true;
        }
        etype = "float_parsing";
        msg = "Input should be a valid number, unable to parse string as a number";
        return false;
      }
      etype = "float_type";
      msg = "Input should be a valid number";
      return false;
    }
    case Type::Bool: {
      if (in.is_boolean()) {
        out = in;
        return true;
      }
      if (in.is_number_integer() || in.is_number_unsigned() || in.is_number_float()) {
        double v = in.get<double>();
        // Other numbers, such as 2, fall through to the error at the end of the case.
        if (v == 0 || v == 1) {
          out = v == 1;
          return true;
        }
      }
      if (in.is_string()) {
        std::string s = text::to_lower_ascii(text::strip(in.get<std::string>()));
        if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "y" || s == "t") {
          out = true;
          return true;
        }
        if (s == "false" || s == "0" || s == "no" || s == "off" || s == "n" || s == "f") {
          out = false;
          return true;
        }
      }
      etype = "bool_parsing";
      msg = "Input should be a valid boolean, unable to interpret input";
      return false;
    }
    case Type::Date: {
      if (in.is_string()) {
        std::string s = text::strip(in.get<std::string>());
        // A timestamp is accepted for its date part.
        std::optional<Date> d;
        // Only the first ten characters of a longer text are parsed, so 2024-05-01T08:30 gives
        // 2024-05-01; what follows the separator is not examined.
        if (s.size() == 10) d = parse_date(s);
        else if (s.size() > 10 && (s[10] == ' ' || s[10] == 'T')) d = parse_date(s.substr(0, 10));
        if (d) {
          out = d->iso();
          return true;
        }
      }
      etype = "date_parsing";
      msg = "Input should be a valid date in the format YYYY-MM-DD";
      return false;
    }
    case Type::List: {
      if (!in.is_array()) {
        etype = "list_type";
        msg = "Input should be a valid list";
        return false;
      }
      json arr = json::array();
      for (const auto& e : in) {
        json v;
        // The first element that fails ends the whole list, and its error carries the field's
        // location without an index. Elements get Any as their own item type, so a list inside a
        // list keeps its elements unconverted.
        if (!coerce(item, Type::Any, e, v, etype, msg)) return false;
        arr.push_back(std::move(v));
      }
      out = std::move(arr);
      return true;
    }
    case Type::Object:
      if (in.is_object()) {
        out = in;
        return true;
      }
      etype = "dict_type";
      msg = "Input should be a valid dictionary";
      return false;
  }
  return false;
}

// The order matters: trimming, blank to null, null handling, coercion, rounding, bounds,
// normaliser. The first failure ends the check, so a field adds at most one error, echoing raw as
// it was sent, and out is left untouched.
void check_field(const Field& f, size_t text_max, const json& raw, const json& loc, json& errors, json& out) {
  json v = raw;
  if (v.is_string() && f.do_strip) v = text::strip(v.get<std::string>());
  // The test trims a copy: without do_strip, blanks around real text survive, while text of blanks
  // alone still becomes null.
  if (v.is_string() && f.blank_null && text::strip(v.get<std::string>()).empty()) v = nullptr;
  if (v.is_null()) {
    if (!f.is_nullable) {
      std::string etype = f.type == Type::Str ? "string_type" : f.type == Type::Int ? "int_type" : "type_error";
      add_error(errors, etype, loc, f.type == Type::Str ? "Input should be a valid string" : "Input should not be None", raw);
      return;
    }
    // A normaliser sees null as well and may replace or refuse it, so it must cope with one unless
    // the field is not nullable.
    if (f.normalizer) {
      try {
        out = f.normalizer(v);
      } catch (const ValueError& e) {
        add_error(errors, "value_error", loc, "Value error, " + e.msg, raw);
      }
      return;
    }
    out = nullptr;
    return;
  }
  std::string etype, msg;
  json c;
  if (!coerce(f.type, f.item, v, c, etype, msg)) {
    add_error(errors, etype, loc, msg, raw);
    return;
  }
  // Bounds see the rounded number: with two places and gt(0), 0.004 becomes 0 and is refused.
  if (f.places_ && c.is_number_float()) c = num::round_decimal(c.get<double>(), *f.places_);
  if (c.is_number()) {
    double d = c.get<double>();
    // Writing the comparisons negated makes a NaN fail them as well.
    if (f.range_ && !(d >= f.range_->first && d <= f.range_->second))
      return add_error(errors, "value_error", loc, "Value error, " + (f.label.empty() ? f.name : f.label) + "超出范围",
                       raw);
    if (f.ge_ && !(d >= *f.ge_)) return add_error(errors, "greater_than_equal", loc, "Input should be greater than or equal to " + fmt_num(*f.ge_), raw);
    if (f.gt_ && !(d > *f.gt_)) return add_error(errors, "greater_than", loc, "Input should be greater than " + fmt_num(*f.gt_), raw);
    if (f.le_ && !(d <= *f.le_)) return add_error(errors, "less_than_equal", loc, "Input should be less than or equal to " + fmt_num(*f.le_), raw);
    if (f.lt_ && !(d < *f.lt_)) return add_error(errors, "less_than", loc, "Input should be less than " + fmt_num(*f.lt_), raw);
  }
  if (c.is_string()) {
    size_t n = text::utf8_length(c.get<std::string>());
    const size_t max_len = f.max_len_.value_or(text_max);
    if (n > max_len)
      return add_error(errors, "string_too_long", loc, "String should have at most " + std::to_string(max_len) + " character" + (max_len == 1 ? "" : "s"), raw);
    if (f.min_len_ && n < *f.min_len_)
      return add_error(errors, "string_too_short", loc, "String should have at least " + std::to_string(*f.min_len_) + " character" + (*f.min_len_ == 1 ? "" : "s"), raw);
  }
  // Items are counted before the normaliser runs: with max_items(2) and distinct_items,
  // ["a","a","a"] is refused although one item would remain.
  if (c.is_array() && f.min_items_ && c.size() < *f.min_items_)
    return add_error(errors, "too_short", loc, "List should have at least " + std::to_string(*f.min_items_) + " item" + (*f.min_items_ == 1 ? "" : "s") + " after validation, not " + std::to_string(c.size()), raw);
  if (c.is_array() && f.max_items_ && c.size() > *f.max_items_)
    return add_error(errors, "too_long", loc, "List should have at most " + std::to_string(*f.max_items_) + " items after validation, not " + std::to_string(c.size()), raw);
  // Runs last, and its result is not checked again, so it must itself keep within the field's
  // bounds. Exceptions other than ValueError pass on to the caller.
  if (f.normalizer) {
    try {
      c = f.normalizer(c);
    } catch (const ValueError& e) {
      return add_error(errors, "value_error", loc, "Value error, " + e.msg, raw);
    }
  }
  out = std::move(c);
}

}  // namespace

// Input members the model does not declare are ignored. For input that is no object the result is
// empty, without even the defaults.
Fields Model::validate(const json& input, const std::string& root, json& errors) const {
  json values = json::object();
  std::set<std::string> present;
  if (!input.is_object()) {
    add_error(errors, "model_attributes_type", json::array({root}), "Input should be a valid dictionary or object to extract fields from", input);
    return Fields(values, present);
  }
  for (const auto& f : fields_) {
    json loc = json::array({root, f.name});
    auto it = input.find(f.name);
    if (it == input.end()) {
      if (f.is_required) {
        add_error(errors, "missing", loc, "Field required", input);
        // The field gets no entry in values; reading it later gives null.
        continue;
      }
      // The default is stored as declared, without coercion, bounds or normaliser, and the field
      // is not marked present.
      values[f.name] = f.def;
      continue;
    }
    // Marked even if the value is null or fails its check, so an explicit null can be told from an
    // absent field.
    present.insert(f.name);
    json out;
    check_field(f, text_max_, *it, loc, errors, out);
    values[f.name] = std::move(out);
  }
  return Fields(std::move(values), std::move(present));
}

// Values arrive as text, so numbers, booleans and dates rely on the text branches of coerce.
Fields Model::validate_query(const std::multimap<std::string, std::string>& q, json& errors) const {
  json values = json::object();
  std::set<std::string> present;
  for (const auto& f : fields_) {
    json loc = json::array({"query", f.name});
    auto [a, b] = q.equal_range(f.name);
    if (a == b) {
      if (f.is_required) {
        add_error(errors, "missing", loc, "Field required", nullptr);
        continue;
      }
      values[f.name] = f.def;
      continue;
    }
    present.insert(f.name);
    json raw;
    if (f.type == Type::List) {
      raw = json::array();
      for (auto it = a; it != b; ++it) raw.push_back(it->second);
    } else {
      // For a repeated name the last value wins, since a multimap keeps equal keys in insertion
      // order: page=1&page=2 gives 2. Stepping back from b is valid because the range is not empty
      // here.
      auto last = b;
      --last;
      raw = last->second;
    }
    json out;
    check_field(f, text_max_, raw, loc, errors, out);
    values[f.name] = std::move(out);
  }
  return Fields(std::move(values), std::move(present));
}

Fields read_json_body(std::string_view text, const Model& m, json& raw, json& errors) {
  raw = nullptr;
  if (text::is_blank(text)) {
    add_error(errors, "missing", json::array({"body"}), "Field required", nullptr);
    return {};
  }
  // Too deep a body is refused by the parse, as it always was.
  const jsonbounds::Bounds bounds = m.bounds();
  const jsonbounds::Excess excess = jsonbounds::first_excess(text, bounds);
  // Throws before the parse builds a tree for an oversized body. A nesting excess goes on to the
  // parser, whose too_deep outcome becomes an ordinary error item.
  if (excess == jsonbounds::Excess::entries || excess == jsonbounds::Excess::string)
    throw HttpError(413, bounds_refusal(excess, bounds));
  std::string why;
  auto outcome = jsonread::parse(text, raw, &why);
  if (outcome == jsonread::Outcome::ok) return m.validate(raw, "body", errors);
  // The echo is an empty object, as there is no parsed input to show.
  add_error(errors, "json_invalid", json::array({"body", 0}), "JSON decode error", json::object());
  if (outcome == jsonread::Outcome::too_deep) errors.back()["ctx"] = {{"error", why}};
  return {};
}

}  // namespace velso::http
