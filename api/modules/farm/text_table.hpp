// Uploaded text tables of the farm import: the text's decoding (UTF-8,
// else GBK) and a reader of comma- or tab-separated records with quoted
// fields that keeps only the columns its caller asks for.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velso::api::farm {

// True for well-formed UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF).
bool valid_utf8(std::string_view s);

// The text of an upload: UTF-8 (a leading byte-order mark dropped) when it
// is valid and not only blanks, else GBK converted to UTF-8; nothing when
// neither reads.
std::optional<std::string> decode_upload_text(std::string_view bytes);

// ',' when the first line holds at least as many commas as tabs, else '\t'.
char guess_delimiter(std::string_view text);

// Records of a delimited text: fields separated by the delimiter, records by
// line ends; a field opening with '"' runs to its closing quote (doubled
// quotes for a quote, delimiters and line ends kept) and what follows the
// closing quote up to the next delimiter is added as written.
class CsvReader {
 public:
  CsvReader(std::string_view text, char delimiter) : s_(text), delim_(delimiter) {}
  // Reads the next record; false once the text is used up. take(col, text)
  // receives each field whose column want(col) accepts; the others are
  // passed over without being copied.
  bool next(const std::function<bool(size_t col)>& want, const std::function<void(size_t col, std::string&& text)>& take);

 private:
  std::string_view s_;
  size_t pos_ = 0;
  char delim_;
};

}  // namespace velso::api::farm
