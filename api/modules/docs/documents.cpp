// Issued documents: the shared save step, the list, one document with its
// seal, resident and style, and the masking of personal numbers.
#include "api/modules/docs/documents.hpp"

#include "api/core/hooks.hpp"
#include "api/db/listing.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::docs {

namespace {

// Only the exact form YYYY-MM-DD that also parses is kept. "2024-5-1", "2024/05/01" and a blank
// all become today's date without an error.
std::string normalized_date(const std::string& raw) {
  std::string t = text::strip(raw);
  if (t.size() == 10 && t[4] == '-' && t[7] == '-')
    if (auto d = parse_date(t)) return d->iso();
  return clock::today().iso();
}

// A resident link: a positive integer, given as a number or as digits.
std::optional<long long> resident_link(const json& v) {
  long long id = 0;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    id = v.get<long long>();
  } else if (v.is_string()) {
    std::string t = text::strip(v.get<std::string>());
    // Eighteen digits reach at most 999,999,999,999,999,999, which fits a long long, so stoll
    // cannot overflow; longer text counts as no link.
    if (!text::is_ascii_digits(t) || t.size() > 18) return std::nullopt;
    id = std::stoll(t);
  }
  return id > 0 ? std::optional<long long>(id) : std::nullopt;
}

// A database error in the first query, as when the table has no deleted_at column, leads to a
// second query that tests only whether the row exists. In that case a deleted resident cannot be
// told from a live one.
void check_resident(Connection& c, long long rid) {
  std::optional<db::Row> row;
  try {
    row = c.one("SELECT id FROM residents WHERE id=%s AND deleted_at IS NULL", {rid});
  } catch (const db::Error&) {
    if (!c.one("SELECT id FROM residents WHERE id=%s", {rid})) fail(400, "关联居民不存在");
    return;
  }
  if (!row) fail(400, "关联居民不存在或已删除");
}

// Counts characters, not bytes: a Chinese character takes three bytes in UTF-8 but counts as one.
// A value of exactly max characters passes.
void check_length(const std::string& value, const char* field, size_t max) {
  if (text::utf8_length(value) > max) too_long(json::array({"body", field}), max, "characters", value);
}

// Null becomes "", other non-strings their JSON text; a string is cut to ten characters, so
// "2024-05-01 08:30:00" gives "2024-05-01".
std::string date_text(const json& v) {
  if (!v.is_string()) return v.is_null() ? "" : http::dump(v);
  return v.get<std::string>().substr(0, 10);
}

// Field names that hold an ID-card number.
bool names_id_card(const std::string& name) { return name == "id_card" || name.find("身份证") != std::string::npos; }

}  // namespace

// Copies the request as submitted; trimming, defaults and length checks follow in normalize, which
// save_document calls itself. A missing use_seal counts as true.
DocInput doc_input_from(const http::Fields& b) {
  DocInput in;
  in.kind = b.str("kind");
  in.template_key = b.str("template_key");
  in.title = b.str("title");
  in.doc_no = b.str("doc_no");
  in.party_name = b.str("party_name");
  in.id_card = b.str("id_card");
  in.body_text = b.str("body_text");
  in.fields = b["fields"];
  in.status = b.str("status");
  in.doc_date = b.str("doc_date");
  in.use_seal = b.flag("use_seal", true);
  in.resident_id = b["resident_id"];
  return in;
}

// Brings the input into its stored form and fails on what is too long. Unknown values of kind and
// status are not errors but fall back to "cert" and "draft". Lengths are measured after trimming,
// so surrounding blanks do not count against a limit.
void DocInput::normalize() {
  kind = kind == "draft" ? "draft" : "cert";
  template_key = text::strip(template_key);
  if (template_key.empty()) template_key = "blank";
  title = text::strip(title);
  party_name = text::strip(party_name);
  doc_no = text::strip(doc_no);
  // Upper case gives a number ending in "x" a single stored form, which the whole-number search in
  // list_documents relies on.
  id_card = text::to_upper_ascii(text::strip(id_card));
  body_text = text::strip(text::replace_all(body_text, "\r\n", "\n"));
  status = status == "issued" ? "issued" : "draft";
  doc_date = normalized_date(doc_date);
  // Later code calls empty and dump on this value, so anything but an object is replaced by an
  // empty one here.
  if (!fields.is_object()) fields = json::object();
  check_length(template_key, "template_key", 40);
  check_length(title, "title", 200);
  check_length(doc_no, "doc_no", 64);
  check_length(party_name, "party_name", 80);
  check_length(id_card, "id_card", 32);
  // Measured in bytes of the JSON text because that text is what save_document writes to
  // fields_json.
  if (!fields.empty() && http::dump(fields).size() > kTextColumnBytes)
    too_long(json::array({"body", "fields"}), kTextColumnBytes, "bytes as JSON", nullptr);
}

std::string fallback_prefix(const std::string& kind) { return kind == "draft" ? "QS" : "WS"; }

// Inserts when id is empty, otherwise updates that document, and returns its id either way. The
// input is taken by value, so normalize changes only this copy. Checks, numbering and the write
// share one transaction, and a failure on the way leaves it by exception.
long long save_document(const Services& s, long long user_id, DocInput in, std::optional<long long> id,
                        const std::string& prefix) {
  in.normalize();
  // A malformed, zero or negative link is not refused; it is saved as no resident.
  std::optional<long long> rid = resident_link(in.resident_id);
  // An empty map is stored as NULL rather than as "{}".
  json fields_json = in.fields.empty() ? json(nullptr) : json(http::dump(in.fields));
  // The numbering lock is needed only where a number may be checked or drawn; a draft submitted
  // without one goes without it.
  bool numbering = in.status == "issued" || !in.doc_no.empty();
  return s.tx([&](Connection& c) -> long long {
    // Must come before doc_no_taken and draw_doc_no, so that concurrent saves cannot both find the
    // same number free.
    if (numbering) lock_numbering(c);
    if (rid) check_resident(c, *rid);
    if (in.title.empty()) fail(400, "请填写标题");
    if (in.body_text.empty()) fail(400, "请填写正文");
    std::string stored_no;
    if (id) {
      auto row = c.one("SELECT id, doc_no FROM village_docs WHERE id=%s", {*id});
      if (!row) fail(404, "文书不存在");
      // Stays empty for a new document, which then counts as having no earlier number.
      stored_no = text::strip(db::text_of(*row, "doc_no"));
    }
    std::string doc_no = in.doc_no;
    if (!doc_no.empty()) {
      if (doc_no_taken(c, doc_no, id)) fail(400, "文号 " + doc_no + " 已被其他文书使用，请更换文号");
      // Only a changed number goes through this check; one that differs from the stored number in
      // letter case alone counts as unchanged.
      if (!text::iequals(doc_no, stored_no)) check_typed_doc_no(c, doc_no);
    } else if (!stored_no.empty()) {
      doc_no = stored_no;  // a document keeps the number it was given
    } else if (in.status == "issued") {
      // Reached only by an issued document with neither a typed nor a stored number; a draft in
      // that state is saved with an empty one.
      doc_no = draw_doc_no(c, prefix);
    }
    std::string now = clock::now_local_stamp();
    json resident = rid ? json(*rid) : json(nullptr);
    if (id) {
      // created_by and created_at are left out on purpose of the update, so editing keeps the
      // original creator and time.
      c.exec(
          "UPDATE village_docs SET kind=%s, template_key=%s, title=%s, doc_no=%s, party_name=%s, id_card=%s, "
          "body_text=%s, fields_json=%s, status=%s, doc_date=%s, use_seal=%s, resident_id=%s, updated_at=%s WHERE id=%s",
          {in.kind, in.template_key, in.title, doc_no, in.party_name, in.id_card, in.body_text, fields_json, in.status,
           in.doc_date, in.use_seal ? 1 : 0, resident, now, *id});
      return *id;
    }
    // now is passed twice, so a new document starts with equal created_at and updated_at.
    return c
        .exec(
            "INSERT INTO village_docs (kind, template_key, title, doc_no, party_name, id_card, body_text, fields_json, "
            "status, doc_date, use_seal, resident_id, created_by, created_at, updated_at) "
            "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
            {in.kind, in.template_key, in.title, doc_no, in.party_name, in.id_card, in.body_text, fields_json,
             in.status, in.doc_date, in.use_seal ? 1 : 0, resident, user_id, now, now})
        .lastrowid;
  });
}

// A status or kind outside the known values does not filter at all. Each condition is added
// together with its argument, because the placeholders are filled by position. Without plain the
// ID-card numbers come back masked.
json list_documents(Connection& c, const ListFilter& f, bool with_resident_id, bool plain) {
  std::vector<std::string> where;
  db::Args args;
  if (f.status == "draft" || f.status == "issued") {
    where.push_back("status = %s");
    args.push_back(f.status);
  }
  if (f.kind == "cert" || f.kind == "draft") {
    where.push_back("kind = %s");
    args.push_back(f.kind);
  }
  std::string q = text::strip(f.q);
  if (!q.empty()) {
    std::string like = db::contains_pattern(q);
    // Masked requests find an ID-card number only by the whole number, so digits cannot be probed.
    std::string id_cond = plain ? db::contains_sql("id_card", q) : "id_card = %s";
    where.push_back("(" + db::contains_sql("title", q) + " OR " + db::contains_sql("party_name", q) + " OR " +
                    db::contains_sql("doc_no", q) + " OR " + id_cond + ")");
    // Four values for the four conditions above, in the same order; the last is a pattern for
    // plain requests and the upper-cased whole number otherwise.
    args.insert(args.end(), {like, like, like, plain ? json(like) : json(text::to_upper_ascii(q))});
  }
  // Cut off at the 300 most recently updated matches; id settles ties so the order stays stable.
  std::string sql =
      "SELECT id, kind, template_key, title, doc_no, party_name, id_card, status, doc_date, updated_at" +
      std::string(with_resident_id ? ", resident_id" : "") + " FROM village_docs" +
      (where.empty() ? "" : " WHERE " + text::join(where, " AND ")) + " ORDER BY updated_at DESC, id DESC LIMIT 300";
  json items = json::array();
  for (auto& r : c.query(sql, args)) {
    r["doc_date"] = date_text(r["doc_date"]);
    r["updated_at"] = stamp_text(r["updated_at"]);
    if (!plain) r["id_card"] = Services::mask_id_card(r["id_card"], false);
    items.push_back(std::move(r));
  }
  return items;
}

namespace {

// Returns null both when the resident is gone and when the query fails, so the document itself can
// still be shown. The left joins keep a resident who has no household, house or group.
json linked_resident(Connection& c, long long rid, bool plain) {
  try {
    auto row = c.one(
        "SELECT r.id, r.name, r.id_card, r.phone, r.gender, r.birth_date, r.relation, r.ethnicity, r.education, "
        "r.household_id, h.head_name, h.household_no, h.actual_address, hs.address AS house_address, "
        "g.name AS group_name FROM residents r LEFT JOIN households h ON h.id = r.household_id "
        "LEFT JOIN houses hs ON hs.id = h.house_id LEFT JOIN village_groups g ON g.id = h.group_id WHERE r.id = %s",
        {rid});
    if (!row) return nullptr;
    json r = *row;
    // Skipped for null because date_text would turn it into "".
    if (!r["birth_date"].is_null()) r["birth_date"] = date_text(r["birth_date"]);
    r["id_card"] = Services::mask_id_card(r["id_card"], plain);
    r["phone"] = Services::mask_phone(r["phone"], plain);
    return r;
  } catch (const db::Error&) {
    return nullptr;
  }
}

// The document's ID-card numbers masked: its column, the ID fields of its
// value map and their occurrences in the body text.
void mask_document(json& doc) {
  // The original numbers are collected before their fields are overwritten, since they are needed
  // afterwards to find them in the body text.
  std::vector<std::string> plain_numbers;
  auto note = [&](const json& v) {
    // Shorter values are still masked in their own field but not searched for in the body, where a
    // few characters could match unrelated text.
    if (v.is_string() && text::utf8_length(v.get<std::string>()) >= 8) plain_numbers.push_back(v.get<std::string>());
  };
  note(doc["id_card"]);
  doc["id_card"] = Services::mask_id_card(doc["id_card"], false);
  json& fields = doc["fields"];
  for (auto& [name, value] : fields.items()) {
    if (!names_id_card(name)) continue;
    note(value);
    value = Services::mask_id_card(value, false);
  }
  // This column holds the same values as the map, so it is rebuilt from the masked one; left alone
  // it would still show the full numbers.
  if (doc["fields_json"].is_string()) doc["fields_json"] = fields.empty() ? json(nullptr) : json(http::dump(fields));
  if (doc["body_text"].is_string()) {
    std::string body = doc["body_text"].get<std::string>();
    for (const auto& n : plain_numbers) body = text::replace_all(std::move(body), n, Services::mask_id_card(n, false));
    doc["body_text"] = body;
  }
}

}  // namespace

// Loads the row and adds what a display needs: the parsed fields, village name, seal, resident and
// style. Fails with 404 when the id is unknown.
json one_document(Connection& c, long long did, bool plain) {
  auto row = c.one("SELECT * FROM village_docs WHERE id=%s", {did});
  if (!row) fail(404, "文书不存在");
  json doc = *row;
  doc["doc_date"] = date_text(doc["doc_date"]);
  for (const char* k : {"created_at", "updated_at"})
    if (doc.contains(k)) doc[k] = stamp_text(doc[k]);
  json fields = json::object();
  if (doc["fields_json"].is_string() && !doc["fields_json"].get<std::string>().empty()) {
    // With exceptions switched off, broken JSON yields a discarded value that is not an object, so
    // fields stays empty and the request goes on.
    json parsed = json::parse(doc["fields_json"].get<std::string>(), nullptr, false);
    if (parsed.is_object()) fields = parsed;
  }
  doc["fields"] = fields;
  std::string village = text::strip(read_setting(c, "village_name", ""));
  doc["village_name"] = village.empty() ? "村（社区）" : village;
  // Only a stored 0 turns the seal off; a value that is not a number, such as NULL, counts as on.
  bool use_seal = !doc["use_seal"].is_number() || doc["use_seal"].get<double>() != 0;
  doc["use_seal"] = use_seal;
  json seal = use_seal ? seal_payload(c) : no_seal_payload();
  // A document that asks for a seal still gets the empty payload when the seal itself is not
  // enabled.
  doc["seal"] = seal["enabled"].get<bool>() ? seal : no_seal_payload();
  std::optional<long long> rid = doc.contains("resident_id") ? resident_link(doc["resident_id"]) : std::nullopt;
  doc["resident_id"] = rid ? json(*rid) : json(nullptr);
  doc["resident"] = rid ? linked_resident(c, *rid, plain) : json(nullptr);
  doc["style"] = read_style(c, db::text_of(doc, "template_key"));
  // Has to follow the assignment of fields, which mask_document reads and changes in place. The
  // resident needs no masking here, as linked_resident has done it.
  if (!plain) mask_document(doc);
  return doc;
}

// The title is read first because it is gone after the delete, and is returned to the caller. The
// row count is checked as well, so a document removed between the two statements also gives 404.
std::string delete_document(Connection& c, long long did) {
  auto row = c.one("SELECT title FROM village_docs WHERE id=%s", {did});
  if (!row || c.exec("DELETE FROM village_docs WHERE id=%s", {did}).rowcount <= 0) fail(404, "文书不存在");
  return db::text_of(*row, "title");
}

}  // namespace velso::api::docs
