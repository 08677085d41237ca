// Houses: list, map points, create, update, location, delete and the
// doorplate rewrite.
#include <charconv>
#include <cmath>
#include <optional>

#include "api/registry/doorplate.hpp"
#include "api/routes/routes.hpp"
#include "api/schema/columns.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velso::api::routes {

namespace {

namespace F = http::F;

// A coordinate: a number, or a text that reads as one; anything else is
// null. Kept to 7 decimals, as the DECIMAL(10,7) columns keep it.
json read_coordinate(const json& v) {
  // nlohmann's is_number is false for booleans, so without this line true and false would fall
  // through to null.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return num::round_decimal(v.get<double>(), num::kCoordinatePlaces);
  if (!v.is_string()) return nullptr;
  std::string s = text::strip(v.get<std::string>());
  // strtod also reads hexadecimal such as "0x1F", so a text with an x in it is refused before
  // parsing.
  if (s.empty() || s.find_first_of("xX") != std::string::npos) return nullptr;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text has to be consumed: "31.2" ends at its last character, while "31.2N" stops at
  // the N and gives null.
  if (end != s.c_str() + s.size()) return nullptr;
  return num::round_decimal(d, num::kCoordinatePlaces);
}

// Used by both create and update. An omitted text field becomes empty, and update writes all seven
// columns, so a client has to send the full house to keep its texts.
const http::Model kHouseIn("HouseIn", {
    schema::field("houses", "building").dflt(""),
    schema::field("houses", "unit").dflt(""),
    schema::field("houses", "room_no").dflt(""),
    schema::field("houses", "address").dflt(""),
    schema::field("houses", "remark").dflt(""),
    F::any("lat").normalize(read_coordinate),
    F::any("lng").normalize(read_coordinate),
});

// Holds the position alone, so the location route can move a house without touching its texts.
const http::Model kHouseLocationIn("HouseLocationIn", {
    F::any("lat").normalize(read_coordinate),
    F::any("lng").normalize(read_coordinate),
});

// The bounds are applied here, so the list handler works with a page of at least 1 and a size from
// 1 to 500.
const http::Model kHouseListQuery("HouseListQuery", {
    F::str("q").dflt(""),
    F::str("building").dflt(""),
    F::integer("page").dflt(1).ge(1),
    F::integer("page_size").dflt(20).ge(1).le(500),
});

const http::Model kHouseMapQuery("HouseMapQuery", {F::boolean("marked_only").dflt(false)});

// An absent value is kept apart from zero: 0 is a valid coordinate, so callers test has_value
// rather than the number.
std::optional<double> coord(const http::Fields& f, const char* k) {
  const json& v = f[k];
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Range checks shared by the location route and the house body.
void check_ranges(const std::optional<double>& lat, const std::optional<double>& lng) {
  // The test is written as "not inside" because NaN fails both comparisons and is refused too.
  // Both limits are allowed: 90 passes, 90.5 does not. A missing value skips the check.
  if (lat && !(*lat >= -90 && *lat <= 90)) fail(400, "纬度无效");
  if (lng && !(*lng >= -180 && *lng <= 180)) fail(400, "经度无效");
}

// As Python writes a float: shortest round trip, ".0" on whole numbers.
std::string float_text(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Python switches to exponent form below 1e-4 and from 1e16 up, so 0.00005 becomes "5e-05". Zero
  // is excluded by hand, since it is below 1e-4 but has to read "0.0".
  auto fmt = (a != 0 && (a < 1e-4 || a >= 1e16)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, res.ptr);
  // Fixed form writes 120.0 as "120", and the suffix makes it "120.0". A value such as 31.5
  // already has its point and stays as it is.
  if (fmt == std::chars_format::fixed && s.find('.') == std::string::npos) s += ".0";
  return s;
}

json coord_json(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// The order has to match the column lists in the INSERT and UPDATE below, since the placeholders
// are filled by position. A missing coordinate is passed as null.
db::Args house_values(const http::Fields& b) {
  return {b.str("building"), b.str("unit"), b.str("room_no"), b.str("address"), b.str("remark"),
          coord_json(coord(b, "lat")), coord_json(coord(b, "lng"))};
}

long long count_of(const json& v) { return v.is_number() ? v.get<long long>() : 0; }

}  // namespace

// The write routes share one shape: refuse bad input, run the SQL inside c.s.tx, and write the log
// after the transaction returns. A refusal raised by fail therefore leaves no log entry.
void declare_houses(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/houses", {.guard = Guard::user, .query = &kHouseListQuery}, [](Ctx& c) {
    long long page = c.query.int_or("page", 1), size = c.query.int_or("page_size", 20);
    long long offset = db::page_window(page, size).offset;
    auto result = c.s.tx([&](Connection& conn) {
      // Called first in the routes here that read or write lat and lng. The delete route works by
      // id alone and goes without it.
      registry::ensure_house_coordinates(conn);
      return registry::list_houses(conn, c.query.str("q"), c.query.str("building"), offset, size);
    });
    return ok({{"total", result.total}, {"items", std::move(result.items)}});
  });

  declare(app, s, "GET", "/api/houses/map", {.guard = Guard::user, .query = &kHouseMapQuery}, [](Ctx& c) {
    bool marked_only = c.query.flag("marked_only", false);
    return c.s.tx([&](Connection& conn) {
      registry::ensure_house_coordinates(conn);
      // Runs before the SELECT in the same transaction, and its map is needed again by
      // serve_houses once the rows are loaded.
      auto map = registry::refresh_doorplates(conn);
      const std::string cols = "SELECT id, building, unit, room_no, address, remark, lat, lng FROM houses";
      // The id comes last as a tie-breaker, so houses with the same building, unit and room keep a
      // fixed order and the LIMIT cuts at a predictable place.
      const std::string order = " ORDER BY building, unit, room_no, id LIMIT %s";
      json reply;
      std::vector<db::Row> items;
      if (marked_only) {
        // Only located houses are fetched here, so the total needs its own COUNT over the table,
        // while marked is simply the number of rows fetched.
        items = conn.query(cols + " WHERE lat IS NOT NULL AND lng IS NOT NULL" + order, {3000});
        reply["total"] = count_of(conn.scalar("SELECT COUNT(*) FROM houses"));
        reply["marked"] = items.size();
      } else {
        items = conn.query(cols + order, {5000});
        // A house counts as marked only when both coordinates are set. Both figures come from the
        // rows already fetched, with no second query.
        long long marked = 0;
        for (const auto& r : items)
          if (!r["lat"].is_null() && !r["lng"].is_null()) ++marked;
        reply["total"] = items.size();
        reply["marked"] = marked;
      }
      // Comes after the counting and before the move: the rows are completed with the doorplate
      // map, then handed to the reply, after which items must not be read.
      registry::serve_houses(items, map);
      reply["items"] = std::move(items);
      return ok(reply);
    });
  });

  declare(app, s, "POST", "/api/houses/apply-doorplates", {.guard = Guard::write}, [](Ctx& c) {
    int updated = c.s.tx([](Connection& conn) { return registry::rewrite_doorplates(conn); });
    // The entry uses house id 0 because the change is not tied to one house. With 12 rows updated
    // the detail reads "apply-doorplates:12".
    c.s.write_log(c.me().id, "update", "house", 0, "apply-doorplates:" + std::to_string(updated));
    return ok({{"ok", true}, {"updated", updated}});
  });

  declare(app, s, "POST", "/api/houses", {.guard = Guard::write, .body = &kHouseIn}, [](Ctx& c) {
    // Checked before the transaction starts, so a coordinate out of range never reaches the
    // database.
    check_ranges(coord(c.body, "lat"), coord(c.body, "lng"));
    long long id = c.s.tx([&](Connection& conn) {
      registry::ensure_house_coordinates(conn);
      return conn
          .exec("INSERT INTO houses (building, unit, room_no, address, remark, lat, lng) VALUES (%s,%s,%s,%s,%s,%s,%s)",
                house_values(c.body))
          .lastrowid;
    });
    std::string address = c.body.str("address");
    // The log names the house by its address, or by its room number when the address is empty.
    c.s.write_log(c.me().id, "create", "house", id, address.empty() ? c.body.str("room_no") : address);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/houses/{hid}", {.guard = Guard::write, .body = &kHouseIn}, [](Ctx& c) {
    long long hid = c.path_int("hid");
    check_ranges(coord(c.body, "lat"), coord(c.body, "lng"));
    c.s.tx([&](Connection& conn) {
      registry::ensure_house_coordinates(conn);
      // Existence is tested with a SELECT because MySQL may report no affected rows when a save
      // changes nothing, which would make an existing house look missing.
      if (!conn.one("SELECT id FROM houses WHERE id = %s", {hid})) fail(404, "房屋不存在");
      db::Args args = house_values(c.body);
      // The id goes last because the WHERE placeholder follows the seven column placeholders.
      args.push_back(hid);
      conn.exec("UPDATE houses SET building=%s, unit=%s, room_no=%s, address=%s, remark=%s, lat=%s, lng=%s WHERE id=%s",
                args);
    });
    c.s.write_log(c.me().id, "update", "house", hid);
    return ok({{"ok", true}});
  });

  declare(app, s, "PUT", "/api/houses/{hid}/location", {.guard = Guard::write, .body = &kHouseLocationIn}, [](Ctx& c) {
    long long hid = c.path_int("hid");
    auto lat = coord(c.body, "lat"), lng = coord(c.body, "lng");
    check_ranges(lat, lng);
    // Both set stores a position and both missing clears it; one without the other is refused.
    // Zero counts as set.
    if (lat.has_value() != lng.has_value()) fail(400, "经纬度需同时填写或同时清空");
    c.s.tx([&](Connection& conn) {
      registry::ensure_house_coordinates(conn);
      if (!conn.one("SELECT id FROM houses WHERE id = %s", {hid})) fail(404, "房屋不存在");
      conn.exec("UPDATE houses SET lat=%s, lng=%s WHERE id=%s", {coord_json(lat), coord_json(lng), hid});
    });
    // The pair check above means lat alone can decide, and lng may be dereferenced with it. The
    // detail reads like "31.5,120.0", or "clear" when the position was removed.
    c.s.write_log(c.me().id, "locate", "house", hid, lat ? float_text(*lat) + "," + float_text(*lng) : "clear");
    return ok({{"ok", true}, {"lat", coord_json(lat)}, {"lng", coord_json(lng)}});
  });

  declare(app, s, "DELETE", "/api/houses/{hid}", {.guard = Guard::write}, [](Ctx& c) {
    long long hid = c.path_int("hid");
    c.s.tx([&](Connection& conn) {
      // Looked up first so that an unknown id answers 404 instead of reporting a delete that
      // removed nothing.
      if (!conn.one("SELECT id FROM houses WHERE id = %s", {hid})) fail(404, "房屋不存在");
      conn.exec("DELETE FROM houses WHERE id = %s", {hid});
    });
    c.s.write_log(c.me().id, "delete", "house", hid);
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::routes
