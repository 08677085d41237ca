// Declarative request models: typed fields with lax coercion, required
// fields, bounds (every text field has a length bound), empty text to null,
// normalisers; failures collect into the 422 list ({"type", "loc", "msg", "input"}).
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_bounds.hpp"

namespace velso {
using json = nlohmann::ordered_json;
}

namespace velso::http {

enum class Type { Str, Int, Float, Bool, Date, List, Object, Any };

// Thrown by a normaliser: becomes a "value_error" item with "Value error, {msg}".
struct ValueError : std::exception {
  explicit ValueError(std::string m) : msg(std::move(m)) {}
  std::string msg;
};

struct Field {
  std::string name;
  Type type = Type::Str;
  Type item = Type::Any;  // element type of a list
  bool is_required = false;
  bool is_nullable = true;
  bool blank_null = false;  // "" (after trimming blanks) becomes null
  bool do_strip = false;
  json def = nullptr;
  std::optional<double> ge_, le_, gt_, lt_;
  std::optional<size_t> max_len_, min_len_, max_items_, min_items_;
  std::optional<int> places_;  // a non-integral number rounded in decimal to this many places
  // What the column the value goes to holds: a number outside it (after
  // the rounding) is refused as "{label}超出范围", the name when no label.
  std::optional<std::pair<double, double>> range_;
  std::string label;
  std::function<json(const json&)> normalizer;

  Field& required() { is_required = true; return *this; }
  Field& not_null() { is_nullable = false; return *this; }
  Field& blank_to_null() { blank_null = true; return *this; }
  Field& strip() { do_strip = true; return *this; }
  Field& dflt(json v) { def = std::move(v); return *this; }
  Field& ge(double v) { ge_ = v; return *this; }
  Field& le(double v) { le_ = v; return *this; }
  Field& gt(double v) { gt_ = v; return *this; }
  Field& lt(double v) { lt_ = v; return *this; }
  Field& max_length(size_t n) { max_len_ = n; return *this; }
  Field& min_length(size_t n) { min_len_ = n; return *this; }
  Field& max_items(size_t n) { max_items_ = n; return *this; }
  Field& min_items(size_t n) { min_items_ = n; return *this; }
  Field& normalize(std::function<json(const json&)> f) { normalizer = std::move(f); return *this; }
  // Rounds a number half away from zero in decimal (num::round_decimal)
  // before the bounds and the normaliser see it.
  Field& places(int n) { places_ = n; return *this; }
  Field& money();  // to cents
  Field& area();   // to 6 decimals of a mu
  Field& within(double lo, double hi, std::string label_text) {
    range_ = {lo, hi};
    label = std::move(label_text);
    return *this;
  }
};

namespace F {
inline Field str(std::string n) { Field f; f.name = std::move(n); f.type = Type::Str; return f; }
inline Field integer(std::string n) { Field f; f.name = std::move(n); f.type = Type::Int; return f; }
inline Field number(std::string n) { Field f; f.name = std::move(n); f.type = Type::Float; return f; }
inline Field boolean(std::string n) { Field f; f.name = std::move(n); f.type = Type::Bool; return f; }
inline Field date(std::string n) { Field f; f.name = std::move(n); f.type = Type::Date; return f; }
inline Field list(std::string n, Type item = Type::Any) { Field f; f.name = std::move(n); f.type = Type::List; f.item = item; return f; }
inline Field object(std::string n) { Field f; f.name = std::move(n); f.type = Type::Object; return f; }
inline Field any(std::string n) { Field f; f.name = std::move(n); f.type = Type::Any; return f; }
}  // namespace F

// A validated body or query: every declared field has a value (its default
// when absent); present() tells which fields the input carried.
class Fields {
 public:
  Fields() = default;
  Fields(json values, std::set<std::string> present) : v_(std::move(values)), present_(std::move(present)) {}
  const json& values() const { return v_; }
  const json& operator[](const std::string& k) const;
  bool present(const std::string& k) const { return present_.count(k) > 0; }
  const std::set<std::string>& fields_set() const { return present_; }
  bool is_null(const std::string& k) const { return (*this)[k].is_null(); }
  // Text of the field ("" for null); numbers are written out.
  std::string str(const std::string& k) const;
  std::optional<std::string> opt_str(const std::string& k) const;
  long long int_or(const std::string& k, long long d) const;
  std::optional<long long> opt_int(const std::string& k) const;
  double num_or(const std::string& k, double d) const;
  bool flag(const std::string& k, bool d = false) const;
  void set(const std::string& k, json v) { v_[k] = std::move(v); }

 private:
  json v_ = json::object();
  std::set<std::string> present_;
};

class Model {
 public:
  // The bound of a text field that declares none: as many characters as a
  // MySQL TEXT column (65,535 bytes) holds in any script, so that both
  // databases accept what passes.
  static constexpr size_t kTextMax = 65535 / 4;

  // The object members and array elements a body may hold, counted
  // together at every level: far more than any form sends. The bounds of
  // the model's lists count on top; a model whose unbounded lists or
  // objects take more declares its own.
  static constexpr size_t kEntriesMax = 4096;
  // The bytes of one string of a body as written (a key or a value, its
  // escapes included): room for the longest text a model takes (100,000
  // characters) with every character escaped.
  static constexpr size_t kStringBytesMax = 2u << 20;

  Model(std::string name, std::vector<Field> fields, size_t text_max = kTextMax);
  Model& entries_max(size_t n) {
    entries_max_ = n;
    return *this;
  }
  // Validates an object; problems are appended to errors with loc [root, field].
  Fields validate(const json& input, const std::string& root, json& errors) const;
  // Validates query parameters (repeated names give lists for List fields).
  Fields validate_query(const std::multimap<std::string, std::string>& q, json& errors) const;
  const std::vector<Field>& fields() const { return fields_; }
  const std::string& name() const { return name_; }
  size_t text_max() const { return text_max_; }
  size_t entries_max() const { return entries_max_; }
  // What a JSON body of this model may hold, checked before it is parsed.
  jsonbounds::Bounds bounds() const;

 private:
  std::string name_;
  std::vector<Field> fields_;
  size_t text_max_;
  size_t entries_max_;
};

// A JSON request body: parsed with a bound on its nesting and in time linear
// in its size, then validated by the model. raw receives the parsed body
// (null when there is none or it does not parse); problems are appended to
// errors with loc ["body", ...]. A body that passes the model's bound of
// entries or of a string's length (before it passes that of nesting) is
// refused (413, thrown as HttpError) before it is parsed.
Fields read_json_body(std::string_view text, const Model& m, json& raw, json& errors);

// The detail of that refusal.
std::string bounds_refusal(jsonbounds::Excess excess, const jsonbounds::Bounds& bounds);

// Normaliser of a list: repeats dropped, the first occurrence of each kept.
json distinct_items(const json& list);

// Appends a 422 item.
void add_error(json& errors, const std::string& type, json loc, const std::string& msg, const json& input);

}  // namespace velso::http
