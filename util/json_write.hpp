// Writing JSON text directly, for replies too large to build as a document
// first: the pieces come out as the JSON library writes them.
#pragma once
#include <string>
#include <string_view>

namespace velso::jsonwrite {

// s as a JSON string, exactly as the library dumps it with invalid UTF-8
// replaced by U+FFFD (the form of every JSON reply).
void append_string(std::string& out, std::string_view s);

}  // namespace velso::jsonwrite
