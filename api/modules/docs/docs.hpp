// Certificates and documents (module batch20_docs): templates with their
// print styles, the office seal and the issued documents. The pure rules of
// the templates are public so that their tables can be tested directly.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/core/services.hpp"

namespace velso::api::docs {

// Field key of a label at a position (from 1): runs of characters that are
// neither Unicode word characters nor CJK ideographs become "_", outer "_"
// are dropped; "f{position}" when nothing is left, "f_" before a leading
// digit, at most 40 characters.
std::string field_key(std::string_view label, size_t position);
// Splits at every run of ",", "，", ";", "；", LF, CR or tab.
std::vector<std::string> split_labels(std::string_view text);
// Fields of a list of labels: blank ones skipped, unique keys (key_2, key_3,
// …), "textarea" for labels naming a text body, all required.
json fields_from_labels(const std::vector<std::string>& labels);
// The mappings of a submitted field list, cleaned (label or name trimmed,
// entries without one dropped, key made from the label when blank, type
// "text" unless "textarea", required unless given as false).
json clean_fields(const json& list);
// "兹证明：", a line "label：{{label}}" per field, "特此证明。".
std::string default_body(const json& fields);
// ASCII letters and digits of the trimmed text, at most 8; "ZM" when none.
std::string clean_prefix(std::string_view raw);
// Replaces "{{name}}" for every name of the map in turn.
std::string fill_placeholders(std::string body, const std::vector<std::pair<std::string, std::string>>& values);

// The number part of a document number: the digits after its last "-".
long long number_after_last_dash(std::string_view doc_no);
// "{prefix}-{year}-{n}" with n zero-padded to at least four digits.
std::string format_doc_no(const std::string& prefix, int year, long long n);

void register_routes(http::App& app, Services& s);

}  // namespace velso::api::docs
