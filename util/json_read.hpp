// Reading JSON from outside (request bodies, server replies): nesting beyond
// a fixed depth is refused before any tree is built, and objects are built
// in time linear in their number of keys (a repeated key keeps its first
// place and its last value).
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velso::jsonread {

// Far above what the system's own bodies and replies need (fewer than 5).
inline constexpr size_t kMaxDepth = 64;

enum class Outcome { ok, invalid, too_deep };

// True when arrays and objects nest deeper than max_depth anywhere in text
// (brackets inside strings do not count). Linear, no allocation.
bool nests_deeper_than(std::string_view text, size_t max_depth);

// Parses text into out. On failure out is null and error (when given) says why.
Outcome parse(std::string_view text, nlohmann::ordered_json& out, std::string* error = nullptr,
              size_t max_depth = kMaxDepth);

}  // namespace velso::jsonread
