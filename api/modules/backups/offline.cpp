// GET /api/sync/offline: a read-only snapshot of the registry for field
// devices, capped per part and masked for those who may not see numbers.
#include "api/core/org.hpp"
#include "api/modules/backups/internal.hpp"
#include "util/clock.hpp"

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

void mask_numbers(std::vector<db::Row>& rows, bool plain) {
  if (plain) return;
  for (auto& r : rows) {
    if (r.contains("id_card")) r["id_card"] = Services::mask_id_card(r["id_card"], false);
    if (r.contains("phone")) r["phone"] = Services::mask_phone(r["phone"], false);
  }
}

json rows_json(std::vector<db::Row>&& rows) {
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

// A part that is empty when its table cannot be read (an older database).
std::vector<db::Row> rows_or_empty(Connection& c, const std::string& sql) {
  try {
    return c.query(sql);
  } catch (const db::Error&) {
    return {};
  }
}

}  // namespace

void declare_offline_snapshot(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/sync/offline", {.guard = Guard::user}, [](Ctx& c) {
    const bool plain = Services::can_see_plain(c.me(), true);
    return ok(c.s.tx([&](Connection& conn) {
      // "+" keeps SQLite off the deleted_at indexes: the newest rows come
      // from the primary key backwards instead of a sort of every row.
      auto residents = conn.query(
          "SELECT r.id, r.name, r.id_card, r.phone, r.gender, r.relation, r.household_id, h.household_no, h.head_name, "
          "ho.building, ho.unit, ho.room_no, ho.address AS house_address "
          "FROM residents r LEFT JOIN households h ON h.id = r.household_id LEFT JOIN houses ho ON ho.id = h.house_id "
          "WHERE +r.deleted_at IS NULL AND (r.life_status IS NULL OR r.life_status = '在世') "
          "ORDER BY r.id DESC LIMIT 3000");
      mask_numbers(residents, plain);
      auto households = conn.query(
          "SELECT h.id, h.household_no, h.head_name, h.house_id, ho.building, ho.unit, ho.room_no, "
          "ho.address AS house_address FROM households h LEFT JOIN houses ho ON ho.id = h.house_id "
          "WHERE +h.deleted_at IS NULL ORDER BY h.id DESC LIMIT 2000");
      auto houses = rows_or_empty(conn,
                                  "SELECT id, building, unit, room_no, address, remark, lat, lng FROM houses "
                                  "ORDER BY building, unit, room_no, id LIMIT 5000");
      json specials = json::object();
      for (const auto& part : kSpecials) {
        auto rows = rows_or_empty(conn, std::string("SELECT ") + part.columns + " FROM " + part.table +
                                            " ORDER BY id DESC LIMIT 800");
        mask_numbers(rows, plain);
        specials[part.table] = rows_json(std::move(rows));
      }
      return json{{"residents", rows_json(std::move(residents))},
                  {"households", rows_json(std::move(households))},
                  {"houses", rows_json(std::move(houses))},
                  {"specials", specials},
                  {"synced_at", clock::now_local_stamp()},
                  {"org", read_org_profile(conn)},
                  {"policy",
                   {{"sensitive", "single_query_only"},
                    {"export", false},
                    {"browse_all", false},
                    {"special_lists", true},
                    {"house_map", true}}}};
    }));
  });
}

}  // namespace velso::api::backups
