/*
 * Carries a request from its declared route to its handler and gives both the shared services.
 * declare wraps each handler so that the guard runs first, then query and body validation, then
 * the handler with a filled Ctx. The guards decode the bearer token, read the account row and
 * compare the generations in the token with those in the database, so a changed generation ends
 * tokens already issued. Signing and checking both take the key through get_secret, which may be
 * replaced while requests run.
 */
#include "api/core/services.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "api/core/auth.hpp"
#include "api/core/initial_password.hpp"
#include "api/db/kept.hpp"
#include "api/db/savepoint.hpp"
#include "api/registry/special.hpp"
#include "api/schema/schema.hpp"
#include "util/clock.hpp"
#include "util/mask.hpp"
#include "util/text.hpp"

namespace velso::api {

namespace {

// An unset variable and an empty one both give "", so callers cannot tell them apart.
std::string env_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

json CurrentUser::to_json() const {
  return {{"id", id},
          {"username", username},
          {"display_name", display_name},
          {"role", role},
          {"status", status},
          {"is_reimburse_clerk", is_reimburse_clerk},
          {"portal_pin_hash", portal_pin_hash},
          {"has_portal_pin", has_portal_pin}};
}

json CurrentUser::user_info() const {
  return {{"id", id},
          {"username", username},
          {"display_name", display_name},
          {"role", role},
          {"is_reimburse_clerk", is_reimburse_clerk == 1},
          {"has_portal_pin", has_portal_pin}};
}

Config Config::from_env() {
  Config c;
  c.db_mode = text::to_lower_ascii(text::strip(env_str("VELSO_DB_MODE")));
  if (c.db_mode.empty()) c.db_mode = "mysql";
  c.standalone = c.db_mode == "sqlite" || c.db_mode == "standalone" || c.db_mode == "local";
  c.sqlite_path = text::strip(env_str("VELSO_SQLITE_PATH"));
  // Fewer than 9 digits always fit a long, so stol cannot overflow; a longer or non-numeric value
  // leaves the default wait in place.
  if (std::string busy = text::strip(env_str("VELSO_SQLITE_BUSY_MS")); text::is_ascii_digits(busy) && busy.size() < 9)
    c.sqlite_busy_timeout = std::chrono::milliseconds(std::stol(busy));
  if (c.standalone && c.sqlite_path.empty()) c.sqlite_path = schema::default_db_path();
  c.mysql.host = env_str("VELSO_DB_HOST");
  std::string port = text::strip(env_str("VELSO_DB_PORT"));
  c.mysql.port = text::is_ascii_digits(port) ? static_cast<unsigned>(std::stoul(port)) : 3306;
  // A blank user or database name keeps the default of the settings struct, while host and
  // password are assigned even when empty.
  std::string user = env_str("VELSO_DB_USER");
  if (!user.empty()) c.mysql.user = user;
  c.mysql.password = env_str("VELSO_DB_PASSWORD");
  std::string name = env_str("VELSO_DB_NAME");
  if (!name.empty()) c.mysql.database = name;
  c.jwt_secret = text::strip(env_str("VELSO_JWT_SECRET"));
  return c;
}

// The throttles and device tokens get callbacks that open connections through pool_, which is only
// filled in the body below, so none of them may call back while being constructed. pool_ is
// declared before them and is therefore destroyed after them.
Services::Services(Config cfg)
    : cfg_(std::move(cfg)),
      special_(std::make_unique<SpecialRegistry>()),
      attempts_([this] { return db(); }),
      account_attempts_([this] { return db(); }),
      devices_([this] { return db(); }),
      heavy_builds_(cfg_.heavy_builds ? cfg_.heavy_builds : default_heavy_builds(),
                    cfg_.heavy_builds ? cfg_.heavy_builds : default_heavy_builds()) {
  // A random key lasts only as long as this object unless set_secret replaces it; tokens signed
  // with it fail once the key differs.
  secret_ = cfg_.jwt_secret.empty() ? random_hex(32) : cfg_.jwt_secret;
  if (cfg_.standalone) {
    std::string path = cfg_.sqlite_path;
    const auto busy = cfg_.sqlite_busy_timeout;
    pool_ = std::make_unique<db::Pool>([path, busy] { return db::connect_sqlite(path, busy); });
  } else {
    db::MysqlSettings ms = cfg_.mysql;
    pool_ = std::make_unique<db::Pool>([ms] { return db::connect_mysql(ms); });
  }
}

// Defined here because the header only forward-declares SpecialRegistry, and the unique_ptr needs
// the complete type to delete it.
Services::~Services() = default;

db::ConnPtr Services::db() const { return pool_->get(); }

std::string Services::get_secret() const {
  // The copy is made under the lock, so a caller keeps one consistent key even if set_secret runs
  // meanwhile.
  std::lock_guard lk(key_mu_);
  return secret_;
}

void Services::set_secret(const std::string& key) {
  std::lock_guard lk(key_mu_);
  secret_ = key;
}

std::string Services::hash_password(const std::string& plain) const { return bcrypt_hash(plain); }

bool Services::verify_password(const std::string& plain, const std::string& hash) const {
  // A hash that bcrypt_verify throws on counts as a wrong password rather than failing the
  // request.
  try {
    return bcrypt_verify(plain, hash);
  } catch (...) {
    return false;
  }
}

const std::string& Services::no_account_hash() const {
  // Computed on first use and by one thread only; if hashing throws, call_once lets the next
  // caller try again. The string is not rewritten afterwards, so the returned reference stays
  // valid for the life of the services.
  std::call_once(no_account_once_, [this] { no_account_hash_ = bcrypt_hash(random_hex(16)); });
  return no_account_hash_;
}

namespace {

// Writes the two claims that generations_hold reads back; the names must stay the same in both.
void put_generations(TokenClaims& c, const TokenGenerations& g) {
  c.ints["gen"] = g.database;
  c.ints["ugen"] = g.user;
}

// True when the token was issued under the database's and the account's current generations.
bool generations_hold(const TokenClaims& c, const TokenGenerations& g) {
  // A token that lacks either claim is refused, just like one with an outdated number.
  auto db_gen = c.ints.find("gen");
  auto user_gen = c.ints.find("ugen");
  return db_gen != c.ints.end() && user_gen != c.ints.end() && db_gen->second == g.database &&
         user_gen->second == g.user;
}

// Takes the subject as text or as an integer claim. The limit of 18 digits keeps stoll within long
// long, whose largest value has 19; "+7" and "-7" are accepted, "7a" gives nullopt.
std::optional<long long> parse_sub(const TokenClaims& c) {
  auto it = c.text.find("sub");
  if (it == c.text.end()) {
    auto ii = c.ints.find("sub");
    if (ii == c.ints.end()) return std::nullopt;
    return ii->second;
  }
  std::string s = text::strip(it->second);
  std::string digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (!text::is_ascii_digits(digits) || digits.size() > 18) return std::nullopt;
  return std::stoll(s);
}

}  // namespace

// The token holds for 72 * 3600 = 259200 seconds, three days. Role and username are only carried
// along: current_user reads both afresh from the database, so a role change works at once on
// tokens already issued.
std::string Services::create_token(const CurrentUser& u) const {
  TokenClaims c;
  c.text["sub"] = std::to_string(u.id);
  c.text["username"] = u.username;
  c.text["role"] = u.role;
  put_generations(c, u.generations);
  const long long now = clock::now_unix();
  c.ints["iat"] = now;
  c.ints["exp"] = now + 72 * 3600;
  return jwt_encode_hs256(get_secret(), c);
}

// The "typ" claim keeps this token from passing as a login, because current_user refuses any token
// that has one. "pgen" ties it to the current PIN generation, and it expires after 4 * 3600 =
// 14400 seconds.
std::string Services::create_portal_unlock_token(const CurrentUser& u) const {
  TokenClaims c;
  c.text["sub"] = std::to_string(u.id);
  c.text["typ"] = "portal_unlock";
  put_generations(c, u.generations);
  c.ints["pgen"] = u.generations.pin;
  c.ints["exp"] = clock::now_unix() + 4 * 3600;
  return jwt_encode_hs256(get_secret(), c);
}

bool Services::verify_portal_unlock_token(const std::string& token, const CurrentUser& u) const {
  // Any failure while decoding or comparing ends in false, so the caller has a single refusal to
  // handle.
  try {
    auto c = jwt_decode_hs256(get_secret(), token, clock::now_unix());
    if (!c) return false;
    auto typ = c->text.find("typ");
    if (typ == c->text.end() || typ->second != "portal_unlock") return false;
    auto sub = parse_sub(*c);
    auto pin_gen = c->ints.find("pgen");
    return sub && *sub == u.id && generations_hold(*c, u.generations) && pin_gen != c->ints.end() &&
           pin_gen->second == u.generations.pin;
  } catch (...) {
    return false;
  }
}

// Works from the cheapest check to the dearest: header form, then token and its expiry, then the
// account row. Every refusal is a 401, while a busy database goes on as db::Busy and becomes a 503
// in declare. The returned user carries the generations just read, which the token makers later
// copy into new tokens.
CurrentUser Services::current_user(const Request& r) const {
  auto auth = r.header("authorization");
  std::string token;
  if (auth) {
    std::string a = text::strip(*auth);
    auto sp = a.find(' ');
    // The scheme is compared without regard to case and the rest is stripped, so "bearer   abc"
    // yields "abc"; another scheme leaves the token empty and gives 401.
    if (sp != std::string::npos && text::iequals(a.substr(0, sp), "bearer")) token = text::strip(a.substr(sp + 1));
  }
  if (token.empty()) throw HttpError(401, "未登录");
  auto claims = tokens_.decode(get_secret(), token, clock::now_unix());
  // Only login tokens are accepted; a second-password unlock token carries "typ".
  if (!claims || claims->text.count("typ")) throw HttpError(401, "登录已失效");
  auto sub = parse_sub(*claims);
  if (!sub) throw HttpError(401, "登录已失效");
  std::optional<db::Row> row;
  {
    auto c = db();
    const std::string sql = "SELECT u.id, u.username, u.display_name, u.role, u.status, u.is_reimburse_clerk, "
                            "u.portal_pin_hash, " + generation_columns() + " FROM users u WHERE u.id=%s";
    // MySQL: the account is read under the unit's change marks, kept while
    // neither users nor app_settings changed (on any server), and the
    // connection goes on to the route's first unit with its mark and
    // snapshot, so that the request costs one transaction.
    const bool hand_on = !c->is_sqlite();
    try {
      if (hand_on) {
        c->unchanged_mark();
        std::vector<db::Row> rows = db::kept_query(*c, sql, {*sub});
        if (!rows.empty()) row = std::move(rows.front());
      } else {
        row = c->one(sql, {*sub});
      }
    } catch (const db::Busy&) {
      throw;  // answered 503: the token is not judged on a failed read
    } catch (const db::Error&) {
      // A database not yet widened by the user-column step holds no token's generations.
      throw HttpError(401, "登录已失效");
    }
    // Done only after the read has succeeded; when the query throws, the connection is not passed
    // to the route.
    if (hand_on) {
      c->reads_handed_on();
      pool_->hand_on(c);
    }
  }  // read only: a connection handed back ends its transaction
  // Only status 1 may go on; a deleted account, a null status and any other number are refused
  // alike.
  if (!row || (*row)["status"].is_null() || (*row)["status"].get<long long>() != 1) throw HttpError(401, "账号不可用");
  CurrentUser u;
  u.generations = generations_of(*row);
  // Has to wait for the row, since the current generations are selected together with the account.
  if (!generations_hold(*claims, u.generations)) throw HttpError(401, "登录已失效");
  const db::Row& x = *row;
  u.id = x["id"].get<long long>();
  u.username = x["username"].is_string() ? x["username"].get<std::string>() : "";
  u.display_name = x["display_name"].is_string() ? x["display_name"].get<std::string>() : "";
  u.role = x["role"].is_string() ? x["role"].get<std::string>() : "";
  u.status = 1;
  auto clerk = x.find("is_reimburse_clerk");
  // Anything but a numeric 1, null included, means the user is no clerk.
  u.is_reimburse_clerk = clerk != x.end() && clerk->is_number() && clerk->get<long long>() == 1 ? 1 : 0;
  auto pin = x.find("portal_pin_hash");
  u.portal_pin_hash = pin != x.end() && pin->is_string() ? pin->get<std::string>() : "";
  // A hash of blanks only counts as no PIN set.
  u.has_portal_pin = !text::strip(u.portal_pin_hash).empty();
  return u;
}

// Excludes one role instead of listing the permitted ones, so a newly introduced role can write
// unless it is refused here too.
CurrentUser Services::require_write(const Request& r) const {
  CurrentUser u = current_user(r);
  if (u.role == "viewer") throw HttpError(403, "只读账号无写权限");
  return u;
}

CurrentUser Services::require_admin(const Request& r) const {
  CurrentUser u = current_user(r);
  if (u.role != "admin") throw HttpError(403, "需要管理员权限");
  return u;
}

std::string Services::mask_id_card(const std::string& v, bool plain) { return plain ? v : mask::id_card(v); }

std::string Services::mask_phone(const std::string& v, bool plain) { return plain ? v : mask::phone(v); }

json Services::mask_id_card(const json& v, bool plain) {
  // Null and other non-string values pass through unchanged, so an empty column stays null in the
  // reply.
  if (!v.is_string()) return v;
  return mask_id_card(v.get<std::string>(), plain);
}

json Services::mask_phone(const json& v, bool plain) {
  if (!v.is_string()) return v;
  return mask_phone(v.get<std::string>(), plain);
}

namespace {

// Shared by both write_log forms, which differ in whose transaction holds the row. Absent ids are
// stored as NULL, and the detail is cut with a limit of 500.
void insert_log(Connection& c, std::optional<long long> user_id, const std::string& action,
                const std::string& target_type, std::optional<long long> target_id, const std::string& detail) {
  c.exec("INSERT INTO op_logs (user_id, action, target_type, target_id, detail) VALUES (%s,%s,%s,%s,%s)",
         {user_id ? json(*user_id) : json(nullptr), action, target_type, target_id ? json(*target_id) : json(nullptr),
          text::utf8_prefix(detail, 500)});
}

}  // namespace

void Services::write_log(std::optional<long long> user_id, const std::string& action, const std::string& target_type,
                         std::optional<long long> target_id, const std::string& detail) const {
  try {
    tx([&](Connection& c) { insert_log(c, user_id, action, target_type, target_id, detail); });
  } catch (...) {
  }
}

void Services::write_log(Connection& c, std::optional<long long> user_id, const std::string& action,
                         const std::string& target_type, std::optional<long long> target_id,
                         const std::string& detail) const {
  db::quiet_step(c, [&] { insert_log(c, user_id, action, target_type, target_id, detail); });
}

// Keywords that do not look like numbers cost nothing. The others are brought to one spelling
// first, so "1234 567x" is counted as "1234567X" and typing it again with other spacing or case is
// still a free repeat.
void Services::limit_number_search(const CurrentUser& u, std::string_view keyword) const {
  std::string kw = text::strip(keyword);
  if (!is_number_probe(kw)) return;
  std::string number = text::to_upper_ascii(text::replace_all(text::replace_all(kw, " ", ""), "\xE3\x80\x80", ""));
  if (!number_searches_.allow(u.id, number)) fail(429, "号码查询过于频繁，请稍后再试");
}

std::string Services::initial_admin_password() const { return read_initial_admin_password(); }

long long Ctx::path_int(const std::string& name) const {
  const std::string& v = path(name);
  // One leading minus is allowed but no plus, and at most 18 digits, so stoll below cannot
  // overflow.
  std::string digits = !v.empty() && v[0] == '-' ? v.substr(1) : v;
  if (!text::is_ascii_digits(digits) || digits.size() > 18) {
    json errors = json::array();
    http::add_error(errors, "int_parsing", json::array({"path", name}),
                    "Input should be a valid integer, unable to parse string as an integer", v);
    throw HttpError(422, errors);
  }
  return std::stoll(v);
}

const std::string& Ctx::path(const std::string& name) const {
  // Static, so that the reference returned for an unknown name outlives the call.
  static const std::string empty;
  auto it = req.path_params.find(name);
  return it == req.path_params.end() ? empty : it->second;
}

const Request::Part& Ctx::required_file() const {
  const Request::Part* file = req.part("file");
  if (!file) {
    json errors = json::array();
    http::add_error(errors, "missing", json::array({"body", "file"}), "Field required", nullptr);
    throw HttpError(422, errors);
  }
  return *file;
}

// Without a user the answer is masked. The validated query field is used when present, else the
// raw query value: "online=No" turns plain output off, while an unrecognised word such as "maybe"
// leaves it on. The role has the last say, as a viewer never sees plain values.
bool Ctx::plain() const {
  if (!user) return false;
  bool online = true;
  if (query.present("online")) {
    online = query.flag("online", true);
  } else if (auto raw = req.query_value("online")) {
    std::string s = text::to_lower_ascii(text::strip(*raw));
    online = !(s == "false" || s == "0" || s == "no" || s == "off" || s == "n" || s == "f");
  }
  return Services::can_see_plain(*user, online);
}

namespace {
using DeclaredBodies = std::map<std::string, http::Model>;
// The state entry is stored without its type, so every reader must cast it back to DeclaredBodies.
constexpr const char* kDeclaredBodies = "declared_bodies";

// The route's guard, validation and handler.
Response guarded(const Services& s, const RouteSpec& route, const std::function<Response(Ctx&)>& handler, Request& req) {
  const db::HandOnScope request;  // the login check's connection serves the route's first unit
  Ctx c{req, s, std::nullopt, {}, {}, nullptr};
  // A route's own check replaces the guard entirely; the guard field is then not consulted.
  if (route.check) {
    c.user = route.check(s, req);
  } else {
    switch (route.guard) {
      case Guard::none: break;
      case Guard::user: c.user = s.current_user(req); break;
      case Guard::write: c.user = s.require_write(req); break;
      case Guard::admin: c.user = s.require_admin(req); break;
    }
  }
  // Validation starts only after the guard has passed, so a caller without a login gets 401 and
  // learns nothing about the expected fields.
  json errors = json::array();
  if (route.query) c.query = route.query->validate_query(req.query, errors);
  if (route.body) c.body = http::read_json_body(req.body, *route.body, c.raw_body, errors);
  if (!errors.empty()) throw HttpError(422, errors);
  return handler(c);
}

}  // namespace

// The pointer leads into the map kept in the application's state, so it is good only while that
// state lives.
const http::Model* declared_body(const http::App& app, const std::string& method, const std::string& path) {
  auto it = app.state.find(kDeclaredBodies);
  if (it == app.state.end()) return nullptr;
  const auto& bodies = *std::static_pointer_cast<const DeclaredBodies>(it->second);
  auto found = bodies.find(method + " " + path);
  return found == bodies.end() ? nullptr : &found->second;
}

// The stored route keeps s by reference and copies RouteSpec with its bare model pointers, so the
// services and the query and body models must outlive the application's routes.
void declare(http::App& app, const Services& s, const std::string& method, const std::string& path, RouteSpec route,
             std::function<Response(Ctx&)> handler) {
  if (route.body) {
    auto& slot = app.state[kDeclaredBodies];
    if (!slot) slot = std::make_shared<DeclaredBodies>();
    // Keeps a copy of the model; declaring the same method and path again replaces it.
    std::static_pointer_cast<DeclaredBodies>(slot)->insert_or_assign(method + " " + path, *route.body);
  }
  app.route(method, path, [&s, route, handler = std::move(handler)](Request& req) {
    try {
      return guarded(s, route, handler, req);
    } catch (const db::Busy& e) {
      // The cause goes to the error stream only, and the client sees the fixed busy text. Other
      // exceptions leave the wrapper unchanged.
      std::fprintf(stderr, "[velso] %s %s: database busy: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      throw HttpError(503, kBusyDetail);
    }
  });
  // route was copied into the lambda, not moved, so its body pointer can still be read here.
  if (route.body) app.limit_json(method, path, route.body->bounds());
}


}  // namespace velso::api
