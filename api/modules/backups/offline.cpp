// GET /api/sync/offline: a read-only snapshot of the registry for field
// devices, capped per part and masked for those who may not see numbers,
// written as JSON text while the rows are read.
#include <charconv>

#include "api/core/org.hpp"
#include "api/modules/backups/internal.hpp"
#include "util/clock.hpp"
#include "util/json_write.hpp"

namespace velso::api::backups {

namespace {

struct SpecialPart {
  const char* table;
  const char* columns;
};

const SpecialPart kSpecials[] = {
    {"veterans", "id, resident_id, name, id_card, phone, gender, military_type, rank_title, address"},
    {"party_members", "id, resident_id, name, id_card, phone, gender, party_branch, party_status, duty, address"},
    {"dibao_households", "id, household_id, head_name, id_card, phone, member_count, category, monthly_amount, address"},
    {"tekun_households", "id, household_id, head_name, id_card, phone, support_type, monthly_amount, address"},
    {"disabled_persons", "id, resident_id, name, id_card, phone, gender, disability_type, disability_level, address"},
};

// A column's value in the compact form of every JSON reply.
void append_compact(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::string: jsonwrite::append_string(out, v.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<long long>());
      out.append(buf, res.ptr);
      return;
    }
    default: out += http::dump(v);
  }
}

enum class Part { required, or_empty };  // or_empty: "[]" when the table cannot be read (an older database)

// The query's rows as a JSON array of objects keyed by column name, the
// numbers of id_card and phone masked unless plain.
void append_rows(std::string& out, Connection& c, const std::string& sql, bool mask, Part part) {
  const size_t start = out.size();
  std::vector<std::string> keys;  // each column's "name": text
  std::vector<char> masked;       // 1 id_card, 2 phone
  out += '[';
  bool first = true;
  try {
    c.for_each(sql, {}, [&](const db::RowView& r) {
      if (keys.empty()) {
        for (size_t i = 0; i < r.size(); ++i) {
          std::string k;
          jsonwrite::append_string(k, r.name(i));
          keys.push_back(k + ":");
          masked.push_back(!mask ? 0 : r.name(i) == "id_card" ? 1 : r.name(i) == "phone" ? 2 : 0);
        }
      }
      out += first ? "{" : ",{";
      first = false;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        out += keys[i];
        json v = r.value(i);
        if (masked[i] == 1) v = Services::mask_id_card(v, false);
        else if (masked[i] == 2) v = Services::mask_phone(v, false);
        append_compact(out, v);
      }
      out += '}';
    });
  } catch (const db::Error&) {
    if (part == Part::required) throw;
    out.resize(start);
    out += '[';
  }
  out += ']';
}

std::string snapshot_reply(Connection& conn, bool plain) {
  std::string out;
  out.reserve(8u << 20);  // pages are only touched as the text reaches them
  // "+" keeps SQLite off the deleted_at indexes: the newest rows come
  // from the primary key backwards instead of a sort of every row.
  out += "{\"residents\":";
  append_rows(out, conn,
              "SELECT r.id, r.name, r.id_card, r.phone, r.gender, r.relation, r.household_id, h.household_no, "
              "h.head_name, ho.building, ho.unit, ho.room_no, ho.address AS house_address "
              "FROM residents r LEFT JOIN households h ON h.id = r.household_id LEFT JOIN houses ho ON ho.id = "
              "h.house_id WHERE +r.deleted_at IS NULL AND (r.life_status IS NULL OR r.life_status = '在世') "
              "ORDER BY r.id DESC LIMIT 3000",
              !plain, Part::required);
  out += ",\"households\":";
  append_rows(out, conn,
              "SELECT h.id, h.household_no, h.head_name, h.house_id, ho.building, ho.unit, ho.room_no, "
              "ho.address AS house_address FROM households h LEFT JOIN houses ho ON ho.id = h.house_id "
              "WHERE +h.deleted_at IS NULL ORDER BY h.id DESC LIMIT 2000",
              false, Part::required);
  out += ",\"houses\":";
  append_rows(out, conn,
              "SELECT id, building, unit, room_no, address, remark, lat, lng FROM houses "
              "ORDER BY building, unit, room_no, id LIMIT 5000",
              false, Part::or_empty);
  out += ",\"specials\":{";
  bool first = true;
  for (const auto& part : kSpecials) {
    out += first ? "\"" : ",\"";
    first = false;
    out += part.table;
    out += "\":";
    append_rows(out, conn, std::string("SELECT ") + part.columns + " FROM " + part.table + " ORDER BY id DESC LIMIT 800",
                !plain, Part::or_empty);
  }
  out += "},\"synced_at\":";
  jsonwrite::append_string(out, clock::now_local_stamp());
  out += ",\"org\":";
  out += http::dump(read_org_profile(conn));
  out += ",\"policy\":";
  out += http::dump(json{{"sensitive", "single_query_only"},
                         {"export", false},
                         {"browse_all", false},
                         {"special_lists", true},
                         {"house_map", true}});
  out += '}';
  return out;
}

}  // namespace

void declare_offline_snapshot(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/sync/offline", {.guard = Guard::user}, [](Ctx& c) {
    const bool plain = Services::can_see_plain(c.me(), true);
    return Response::bytes(c.s.tx([&](Connection& conn) { return snapshot_reply(conn, plain); }), "application/json");
  });
}

}  // namespace velso::api::backups
