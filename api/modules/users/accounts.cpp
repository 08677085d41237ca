// The account routes: list, create and update, with the clerk flag, the
// second password and the binding to a roster member. Passwords and second
// passwords are stored as typed (never trimmed) and never served.
#include <cmath>
#include <limits>
#include <optional>

#include "api/core/hooks.hpp"
#include "api/core/token_generations.hpp"
#include "api/core/user_columns.hpp"
#include "api/modules/portal/portal.hpp"
#include "api/modules/users/users.hpp"
#include "api/registry/keys.hpp"
#include "api/schema/columns.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velso::api::users {

namespace {

namespace F = http::F;

// Both limits are shared by the create and the update form, so a password accepted by one is not
// too long for the other.
constexpr size_t kPasswordMax = 256;
constexpr size_t kPinMax = 128;

// The closed set of roles; the comparison is exact, so "Admin" is refused.
bool is_role(const std::string& r) { return r == "admin" || r == "staff" || r == "viewer"; }

// The normaliser lets null through and leaves its handling to the field options. On create null is
// refused and a missing role becomes "staff"; on update null is accepted and there is no default,
// so a request that says nothing about the role does not reset it.
http::Field role_field(bool nullable) {
  http::Field f = F::str("role").max_length(16).normalize([](const json& v) -> json {
    if (v.is_null() || (v.is_string() && is_role(v.get<std::string>()))) return v;
    throw http::ValueError("role must be one of admin, staff, viewer");
  });
  return nullable ? f : f.not_null().dflt("staff");
}

// committee_member_id is read by resolve_cadre, which answers its own 400s.
http::Field cadre_field() { return F::any("committee_member_id").blank_to_null().max_length(32); }

// A missing display name becomes empty here, and the create handler then fills it from the member
// or the user name.
const http::Model kUserIn("UserIn", {schema::field("users", "username").required().not_null(),
                                     F::str("password").required().not_null().min_length(6).max_length(kPasswordMax),
                                     schema::field("users", "display_name").dflt(""), role_field(false),
                                     schema::field("users", "is_reimburse_clerk").dflt(false),
                                     F::str("portal_pin").blank_to_null().max_length(kPinMax), cadre_field()});

// Has no username, so a user name cannot be changed through the update route. The fields carry no
// defaults either: a default would overwrite a stored value that the request did not mention. A
// blank password or PIN turns into null and so counts as no change.
const http::Model kUserUpdateIn("UserUpdateIn",
                                {schema::field("users", "display_name"), role_field(true),
                                 schema::field("users", "status"),
                                 F::str("password").blank_to_null().min_length(6).max_length(kPasswordMax),
                                 schema::field("users", "is_reimburse_clerk"),
                                 F::str("portal_pin").blank_to_null().max_length(kPinMax), cadre_field()});

// A member of the team rosters.
struct Cadre {
  // The id as resolve_cadre read it from the request, after the row was found.
  long long id = 0;
  std::string name, role_title, team_type;
};

// Reads an id sent as a number or as text and gives nothing for other values, so the caller can
// answer with its own message.
std::optional<long long> whole_number(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Accepts 7.0 as 7 and refuses 7.5. Below 1e15 a double holds whole numbers exactly, so the
    // cast loses nothing; NaN fails the first test and infinity the second.
    if (std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    // Text such as " 42 " gives 42, while "4.0" is refused for its point. Eighteen digits stay
    // below 10^18, which fits a long long, so std::stoll cannot overflow.
    if (text::is_ascii_digits(s) && s.size() <= 18) return std::stoll(s);
  }
  return std::nullopt;
}

// The roster member an account is bound to; none for null.
std::optional<Cadre> resolve_cadre(Connection& conn, const json& id_value) {
  // Null means no binding, which is different from an id that cannot be read or found: those two
  // end in a 400.
  if (id_value.is_null()) return std::nullopt;
  auto id = whole_number(id_value);
  // The code below dereferences the id, so it relies on fail leaving the function by an exception.
  if (!id) fail(400, "村干部无效");
  std::optional<db::Row> row;
  // Handlers are tried in the order they stand, so the one for a busy database must come before
  // the general one. Otherwise a passing lock would be reported as a roster that is not set up.
  try {
    row = conn.one("SELECT id, name, role_title, team_type FROM committee_members WHERE id=%s", {*id});
  } catch (const db::Busy&) {
    throw;  // 503, not a missing table
  } catch (const db::Error&) {
    fail(400, "村干部档案表未就绪，请先维护村委成员");
  }
  if (!row) fail(400, "所选村干部不存在");
  Cadre m{*id, db::text_of(*row, "name"), db::text_of(*row, "role_title"), db::text_of(*row, "team_type")};
  // An empty team counts as committee, the same value as the column default; account_item applies
  // the same rule to the listing.
  if (m.team_type.empty()) m.team_type = "committee";
  return m;
}

// A member is bound to one account at most.
void refuse_bound_elsewhere(Connection& conn, long long member_id, long long account_id) {
  // The account itself is left out of the search, so saving an account again with its present
  // member passes. Create has no id yet and passes 0. Both callers run this after keys::claim in
  // the same transaction, so the answer still holds when the binding is written.
  auto other = conn.one("SELECT username FROM users WHERE committee_member_id=%s AND id<>%s LIMIT 1",
                        {member_id, account_id});
  if (other) fail(400, "该村干部已绑定账号「" + db::text_of(*other, "username") + "」");
}

// An unknown team gives an empty text, not an error, and cadre_label then leaves out the prefix. A
// new key in team_types needs a line here to get its prefix.
const char* team_label(const std::string& type) {
  if (type == "committee") return "村委";
  if (type == "stationed") return "驻村";
  if (type == "finance") return "理财";
  if (type == "grid") return "网格员";
  return "";
}

// Builds "team·role name": for type "stationed" and role "驻村队长" it gives "驻村·驻村队长 " and then the
// name. Without a known team the prefix and the dot go, without a role only the name is left, and
// without a name the label is empty.
std::string cadre_label(const std::string& name, const std::string& role, const std::string& type) {
  if (name.empty()) return "";
  if (role.empty()) return name;
  std::string label = team_label(type);
  return (label.empty() ? "" : label + "·") + role + " " + name;
}

// Listing statements, each for an older table than the one before.
const char* const kListSql[] = {
    "SELECT u.id, u.username, u.display_name, u.role, u.status, u.created_at,"
    " CASE WHEN u.is_reimburse_clerk=1 THEN 1 ELSE 0 END AS is_reimburse_clerk,"
    " CASE WHEN TRIM(COALESCE(u.portal_pin_hash, ''))<>'' THEN 1 ELSE 0 END AS has_portal_pin,"
    " u.committee_member_id, m.id AS cadre_id, m.name AS cadre_name, m.role_title AS cadre_role,"
    " m.team_type AS cadre_team_type"
    " FROM users u LEFT JOIN committee_members m ON m.id=u.committee_member_id ORDER BY u.id",
    "SELECT u.id, u.username, u.display_name, u.role, u.status, u.created_at,"
    " CASE WHEN u.is_reimburse_clerk=1 THEN 1 ELSE 0 END AS is_reimburse_clerk,"
    " CASE WHEN TRIM(COALESCE(u.portal_pin_hash, ''))<>'' THEN 1 ELSE 0 END AS has_portal_pin,"
    " u.committee_member_id FROM users u ORDER BY u.id",
    "SELECT id, username, display_name, role, status, created_at FROM users ORDER BY id",
};

// Tries the listing statements from the richest to the plainest and returns the first that runs.
// If the roster table is missing, for example, the first one fails and the second still gives the
// clerk flag and the bound id. The error of the last statement goes to the caller, so the loop
// needs no end condition.
std::vector<db::Row> read_accounts(Connection& conn) {
  const size_t last = std::size(kListSql) - 1;
  for (size_t i = 0;; ++i) {
    try {
      return conn.query(kListSql[i]);
    } catch (const db::Error&) {
      if (i == last) throw;
    }
  }
}

// The rows may come from any of the three listing statements, so fields outside the common six are
// tested before use. The answer has the same keys whichever statement succeeded.
json account_item(const db::Row& r) {
  // A missing, null or non-numeric field counts as 0.
  auto int_of = [&](const char* k) { return r.contains(k) && r[k].is_number() ? r[k].get<long long>() : 0LL; };
  // Rests on the id from the joined roster row, not on committee_member_id. When the member has
  // been deleted, the account still shows the stored id, but the cadre texts stay empty and no
  // team is assumed.
  const bool bound = r.contains("cadre_id") && !r["cadre_id"].is_null();
  std::string name = db::text_of(r, "cadre_name"), role = db::text_of(r, "cadre_role"),
              type = db::text_of(r, "cadre_team_type");
  if (bound && type.empty()) type = "committee";
  json created = r.contains("created_at") ? stamp_text(r["created_at"]) : json(nullptr);
  return {{"id", r["id"]},
          {"username", db::text_of(r, "username")},
          {"display_name", db::text_of(r, "display_name")},
          {"role", db::text_of(r, "role")},
          {"status", int_of("status")},
          {"created_at", created.is_null() ? json("") : created},
          {"is_reimburse_clerk", int_of("is_reimburse_clerk") == 1 ? 1 : 0},
          {"has_portal_pin", int_of("has_portal_pin") == 1 ? 1 : 0},
          {"committee_member_id", r.contains("committee_member_id") ? r["committee_member_id"] : json(nullptr)},
          {"cadre_name", name},
          {"cadre_role", role},
          {"cadre_team_type", type},
          {"cadre_label", cadre_label(name, role, type)}};
}

// What insert_account needs, complete before it is called: the passwords are already hashed,
// pin_hash is empty when no PIN was given, and display_name has its fallback applied.
struct NewAccount {
  std::string username, password_hash, display_name, role, pin_hash;
  bool clerk = false;
  std::optional<Cadre> cadre;
};

// Inserts the account; older tables get it without the clerk and PIN
// columns, then without the member, which a separate update then sets.
long long insert_account(Connection& conn, const NewAccount& a) {
  // An absent member is bound as SQL NULL, so one statement serves both cases.
  const json member = a.cadre ? json(a.cadre->id) : json(nullptr);
  std::string first_failure;
  try {
    return conn
        .exec("INSERT INTO users (username, password_hash, display_name, role, is_reimburse_clerk, portal_pin_hash,"
              " committee_member_id) VALUES (%s,%s,%s,%s,%s,%s,%s)",
              {a.username, a.password_hash, a.display_name, a.role, a.clerk ? 1 : 0, a.pin_hash, member})
        .lastrowid;
  } catch (const db::err::IntegrityError&) {
    // A constraint failure is answered at once, because a plainer statement with the same user
    // name would only fail again.
    fail(400, "用户名已存在");
  } catch (const db::Error& e) {
    // The first message is kept for the final answer, since it comes from the statement with the
    // full set of columns and tells best what the table lacks.
    first_failure = e.what();
  }
  // Returns the new id, or nothing when the next, plainer statement should be tried. A taken user
  // name and a value the column refuses end the request here, as fewer columns would not cure
  // them.
  auto retry = [&](const std::string& sql, const db::Args& args) -> std::optional<long long> {
    try {
      return conn.exec(sql, args).lastrowid;
    } catch (const db::err::IntegrityError&) {
      fail(400, "用户名已存在");
    } catch (const db::err::DataError&) {
      fail(400, "角色无效，请先执行数据库升级");
    } catch (const db::Error&) {
      return std::nullopt;
    }
  };
  if (auto id = retry("INSERT INTO users (username, password_hash, display_name, role, committee_member_id)"
                      " VALUES (%s,%s,%s,%s,%s)",
                      {a.username, a.password_hash, a.display_name, a.role, member}))
    return *id;
  // Names only the four base columns; when this fails too there is no plainer form left, and the
  // request is refused with the first failure.
  auto id = retry("INSERT INTO users (username, password_hash, display_name, role) VALUES (%s,%s,%s,%s)",
                  {a.username, a.password_hash, a.display_name, a.role});
  if (!id) fail(400, "创建失败：" + first_failure);
  // Reached only after both statements that name committee_member_id have failed.
  if (a.cadre) conn.try_exec("UPDATE users SET committee_member_id=%s WHERE id=%s", {member, *id});
  return *id;
}

// Gives nothing when the account does not exist. If the first statement fails, the row comes
// without portal_pin_hash, so that column is not certain to be in the result. An error of the
// second statement goes to the caller.
std::optional<db::Row> read_account(Connection& conn, long long uid) {
  try {
    return conn.one("SELECT id, display_name, portal_pin_hash FROM users WHERE id=%s", {uid});
  } catch (const db::Error&) {
    return conn.one("SELECT id, display_name FROM users WHERE id=%s", {uid});
  }
}

// The list must not be empty, or the statement would have nothing after SET; the caller returns
// before that. Column names go into the SQL as they are, so they have to be literals from the code
// and must not come from a request; values are bound.
void update_account(Connection& conn, long long uid, const std::vector<std::pair<const char*, json>>& changes) {
  std::string sets;
  db::Args args;
  for (const auto& [column, value] : changes) {
    // Changes of display_name and role give "display_name=%s, role=%s", with the values in the
    // same order.
    sets += std::string(sets.empty() ? "" : ", ") + column + "=%s";
    args.push_back(value);
  }
  // The id goes last because its placeholder stands in the WHERE clause, behind those of the SET
  // list.
  args.push_back(uid);
  try {
    conn.exec("UPDATE users SET " + sets + " WHERE id=%s", args);
  } catch (const db::err::DataError&) {
    fail(400, "角色无效，请先执行数据库升级");
  } catch (const db::Error& e) {
    const std::string m = e.what();
    // A column the table lacks is recognised by its name in the error text, so renaming a column
    // means changing these searches. Other errors are rethrown unchanged.
    if (m.find("is_reimburse_clerk") != std::string::npos || m.find("portal_pin_hash") != std::string::npos)
      fail(400, "请先执行数据库升级（报账员字段）");
    if (m.find("committee_member_id") != std::string::npos) fail(400, "请先执行数据库升级（村干部绑定字段）");
    throw;
  }
}

}  // namespace

// The two writing handlers do their database work in one transaction and write the log after it
// has returned. A refusal thrown inside therefore leaves no log entry.
void declare_account_routes(http::App& app, Services& s) {
  declare(app, s, "GET", "/api/users", {.guard = Guard::admin}, [](Ctx& c) {
    auto rows = c.s.tx([](Connection& conn) {
      ensure_user_columns(conn);
      return read_accounts(conn);
    });
    json items = json::array();
    for (const auto& r : rows) items.push_back(account_item(r));
    return ok({{"items", items}});
  });

  declare(app, s, "POST", "/api/users", {.guard = Guard::admin, .body = &kUserIn}, [](Ctx& c) {
    const http::Fields& b = c.body;
    const std::optional<std::string> pin = b.opt_str("portal_pin");
    // Checked before the hashing, so a PIN that is refused costs no hash.
    if (pin) portal::check_portal_pin(*pin);
    NewAccount a;
    a.clerk = b.flag("is_reimburse_clerk");
    if (a.clerk && !pin) fail(400, "报账员必须设置二次密码（至少4位）");
    // Only the user name is trimmed; the password goes to the hash exactly as typed, so a space at
    // its end counts.
    a.username = text::strip(b.str("username"));
    if (a.username.empty()) fail(400, "请填写用户名");
    a.role = b.str("role");
    // Hashed before the write lock is taken.
    a.password_hash = c.s.hash_password(b.str("password"));
    if (pin) a.pin_hash = c.s.hash_password(*pin);
    long long id = c.s.tx([&](Connection& conn) {
      ensure_user_columns(conn);
      // Must come before the member is resolved and tested: otherwise two requests could both find
      // the same member free and both bind it.
      keys::claim(conn, {"users"});  // user names and bound cadres
      a.cadre = resolve_cadre(conn, b["committee_member_id"]);
      a.display_name = text::strip(b.str("display_name"));
      // The display name falls back in steps: the text sent, then the member's name, then the user
      // name. The member must be resolved first, which is why this is done inside the transaction.
      if (a.display_name.empty() && a.cadre) a.display_name = a.cadre->name;
      if (a.display_name.empty()) a.display_name = a.username;
      if (a.cadre) refuse_bound_elsewhere(conn, a.cadre->id, 0);
      return insert_account(conn, a);
    });
    c.s.write_log(c.me().id, "create", "user", id, a.username);
    return ok({{"id", id}});
  });

  declare(app, s, "PUT", "/api/users/{uid}", {.guard = Guard::admin, .body = &kUserUpdateIn}, [](Ctx& c) {
    const long long uid = c.path_int("uid");
    const http::Fields& b = c.body;
    // These optionals keep "not sent" apart from a value; an empty one leaves its column alone.
    const auto display_name = b.opt_str("display_name");
    const auto role = b.opt_str("role");
    const auto status = b.opt_int("status");
    const auto password = b.opt_str("password");
    const auto pin = b.opt_str("portal_pin");
    // Hashed before the write lock is taken.
    const std::string password_hash = password ? c.s.hash_password(*password) : "";
    const std::string pin_hash = pin ? c.s.hash_password(*pin) : "";
    std::optional<TokenGenerations> own;  // the caller's, after a change of her own password
    bool changed = c.s.tx([&](Connection& conn) {
      ensure_user_columns(conn);
      keys::claim(conn, {"users"});  // bound cadres
      auto account = read_account(conn, uid);
      if (!account) fail(404, "用户不存在");
      // Administrators cannot stop or demote their own account, so these requests cannot lock the
      // caller out. Sending the role "admin" or leaving it out passes.
      if (uid == c.me().id) {
        if (status && *status == 0) fail(400, "不能停用当前登录账号");
        if (role && *role != "admin") fail(400, "不能取消自己的管理员角色");
      }
      std::vector<std::pair<const char*, json>> changes;
      if (display_name) changes.emplace_back("display_name", *display_name);
      if (role) changes.emplace_back("role", *role);
      // Stored as 0 or 1, whatever other number was sent.
      if (status) changes.emplace_back("status", *status != 0 ? 1 : 0);
      if (password) {
        changes.emplace_back("password_hash", password_hash);
        changes.emplace_back("password_changed_ms", clock::now_unix_ms());  // ends the account's older tokens
      }
      // A null flag leaves the column as it is.
      if (!b.is_null("is_reimburse_clerk")) {
        const bool on = b.flag("is_reimburse_clerk");
        // Switching the clerk on needs a second password from one of two places: this request or
        // the stored account. Switching it off leaves the stored one in place.
        if (on && !pin && portal::is_blank_pin(db::text_of(*account, "portal_pin_hash")))
          fail(400, "设为报账员时请填写二次密码（至少4位）");
        changes.emplace_back("is_reimburse_clerk", on ? 1 : 0);
      }
      if (pin) {
        portal::check_portal_pin(*pin);
        changes.emplace_back("portal_pin_hash", pin_hash);
      }
      // Here absent and null differ: without the field the binding stays, null removes it, and an
      // id sets it. That is why this asks for presence and not for a value.
      if (b.present("committee_member_id")) {
        auto cadre = resolve_cadre(conn, b["committee_member_id"]);
        if (cadre) refuse_bound_elsewhere(conn, cadre->id, uid);
        changes.emplace_back("committee_member_id", cadre ? json(cadre->id) : json(nullptr));
        // The member's name fills the display name only if the request sent none and the stored
        // one is blank. The first condition also keeps display_name from appearing twice in the
        // SET list.
        if (cadre && !display_name && text::strip(db::text_of(*account, "display_name")).empty() && !cadre->name.empty())
          changes.emplace_back("display_name", cadre->name);
      }
      // A request without changes still gets its ok, but no statement is run and no log entry
      // written.
      if (changes.empty()) return false;
      update_account(conn, uid, changes);
      // A new password or a stop ends the account's tokens, a new second password its unlock tokens.
      if (password || (status && *status == 0))
        conn.exec("UPDATE users SET token_generation=token_generation+1 WHERE id=%s", {uid});
      if (pin) conn.exec("UPDATE users SET pin_generation=pin_generation+1 WHERE id=%s", {uid});
      // Read after the increment above, in the same transaction; numbers read earlier would give
      // the caller a token that is already out of date.
      if (password && uid == c.me().id) own = read_generations(conn, uid);
      return true;
    });
    if (changed) c.s.write_log(c.me().id, "update", "user", uid);
    // A new password ends the caller's own token too: a fresh one keeps the session.
    if (changed && own) {
      // Works on a copy of the caller with the new generations. The role is the one just saved, if
      // one was sent, so the token agrees with the stored account.
      CurrentUser me = c.me();
      me.role = role.value_or(me.role);
      me.generations = *own;
      return ok({{"ok", true}, {"token", c.s.create_token(me)}});
    }
    return ok({{"ok", true}});
  });
}

}  // namespace velso::api::users
