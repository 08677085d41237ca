// The document store of the documents module.
#pragma once
#include <optional>
#include <string>

#include "api/modules/docs/internal.hpp"

namespace velso::api::docs {

// The fields of a document as a body gives them, before normalising.
struct DocInput {
  std::string kind, template_key, title, doc_no, party_name, id_card, body_text, status, doc_date;
  json fields = json::object();
  bool use_seal = true;
  json resident_id;
  // Kind and status to their two words, texts trimmed, ID number upper
  // case, LF line ends, a real date or today; 422 for a value longer than its column.
  void normalize();
};
DocInput doc_input_from(const http::Fields& body);

// The prefix of a document without a template.
std::string fallback_prefix(const std::string& kind);

// Saves a new document (no id) or replaces one; an issued document without
// a number draws the next one of prefix, a document keeps the number it
// has, and a number another document carries is refused. Returns the id.
long long save_document(const Services& s, long long user_id, DocInput in, std::optional<long long> id,
                        const std::string& prefix);

struct ListFilter {
  std::string q, status, kind;
};
// At most 300 documents, newest first.
json list_documents(Connection& c, const ListFilter& f, bool with_resident_id, bool plain);
json one_document(Connection& c, long long did, bool plain);
// Deletes the document and returns its title (404 when missing).
std::string delete_document(Connection& c, long long did);

}  // namespace velso::api::docs
