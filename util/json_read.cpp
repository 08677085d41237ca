#include "util/json_read.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

namespace velso::jsonread {

using ojson = nlohmann::ordered_json;

bool nests_deeper_than(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > max_depth) return true;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// Objects with more keys than this find their keys through a hash index;
// smaller ones by a scan, which is faster at that size.
constexpr size_t kIndexFrom = 16;

// SAX handler that builds the tree itself: the library's own builder looks a
// key up in the ordered object by a scan, quadratic in the number of keys.
class Builder {
 public:
  explicit Builder(ojson& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(ojson::number_integer_t v) { return put(v); }
  bool number_unsigned(ojson::number_unsigned_t v) { return put(v); }
  bool number_float(ojson::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(ojson::binary_t& v) { return put(ojson::binary(std::move(v))); }

  bool start_object(size_t) { return open(ojson::object()); }
  bool start_array(size_t) { return open(ojson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = frames_.back();
    auto& members = f.members;
    const size_t hash = f.index || members.size() + 1 >= kIndexFrom ? std::hash<std::string>{}(k) : 0;
    if (f.index) {
      for (auto [it, end] = f.index->equal_range(hash); it != end; ++it)
        if (members[it->second].first == k) {
          slot_ = &members[it->second].second;
          return true;
        }
    } else {
      for (auto& kv : members)
        if (kv.first == k) {
          slot_ = &kv.second;
          return true;
        }
    }
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    if (f.index) {
      f.index->emplace(hash, members.size() - 1);
    } else if (members.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_multimap<size_t, size_t>>();
      f.index->reserve(members.size() * 2);
      for (size_t i = 0; i + 1 < members.size(); ++i) f.index->emplace(std::hash<std::string>{}(members[i].first), i);
      f.index->emplace(hash, members.size() - 1);
    }
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    ojson* node;
    // An open object's members, moved into it when it closes: here their
    // keys move as the list grows, where the object's own (const) keys
    // would be copied. The index finds a key by its hash, holding no copy.
    std::vector<std::pair<std::string, ojson>> members;
    std::unique_ptr<std::unordered_multimap<size_t, size_t>> index;
  };

  // Where the next value goes: the root, the end of the open array, or the
  // slot of the key just read.
  ojson* target() {
    if (frames_.empty()) return &root_;
    ojson* top = frames_.back().node;
    if (top->is_array()) {
      top->get_ref<ojson::array_t&>().emplace_back(nullptr);
      return &top->back();
    }
    return slot_;
  }

  template <class V>
  bool put(V&& v) {
    *target() = ojson(std::forward<V>(v));
    return true;
  }

  bool open(ojson v) {
    ojson* t = target();
    *t = std::move(v);
    frames_.push_back({t, {}, nullptr});
    return true;
  }

  bool close() {
    Frame& f = frames_.back();
    if (f.node->is_object()) {
      // Appended through the vector itself: the object's own insert scans.
      std::vector<std::pair<const std::string, ojson>>& obj = f.node->get_ref<ojson::object_t&>();
      obj.reserve(f.members.size());
      for (auto& kv : f.members) obj.emplace_back(std::move(kv.first), std::move(kv.second));
    }
    frames_.pop_back();
    return true;
  }

  ojson& root_;
  std::vector<Frame> frames_;
  ojson* slot_ = nullptr;
  std::string error_;
};

}  // namespace

Outcome parse(std::string_view text, ojson& out, std::string* error, size_t max_depth) {
  out = nullptr;
  if (nests_deeper_than(text, max_depth)) {
    if (error) *error = "nested deeper than " + std::to_string(max_depth) + " levels";
    return Outcome::too_deep;
  }
  ojson tree;
  Builder b(tree);
  bool ok = false;
  try {
    ok = ojson::sax_parse(text.begin(), text.end(), &b, ojson::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return Outcome::invalid;
  }
  if (!ok) {
    if (error) *error = b.error().empty() ? "invalid JSON" : b.error();
    return Outcome::invalid;
  }
  out = std::move(tree);
  return Outcome::ok;
}

}  // namespace velso::jsonread
