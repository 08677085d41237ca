// Batch moves and batch deaths: at most 200 distinct residents, each one a
// step of its own that either succeeds whole or leaves nothing behind.
#include <exception>

#include "api/db/savepoint.hpp"
#include "api/modules/batches/batches.hpp"
#include "api/modules/history/life_steps.hpp"
#include "api/modules/onecards/onecards.hpp"
#include "api/registry/residents_common.hpp"
#include "api/schema/columns.hpp"
#include "util/text.hpp"

namespace velso::api::batches {

namespace {

namespace F = http::F;
using history::LifePerson;
using registry::as_id;

constexpr size_t kBatchCap = 200;
// History values of these routes are cut shorter than the writer's default.
const history::LifeRows kBatchRows{.relation_row = false, .household_id_row = false, .value_cut = 200};

http::Field resident_ids_field() {
  return F::list("resident_ids", http::Type::Int).required().not_null().min_items(1).normalize(http::distinct_items);
}

const http::Model kBatchMoveIn("BatchMoveIn", {
    resident_ids_field(),
    schema::field("residents", "household_id").blank_to_null(),
    schema::field("residents", "relation").dflt(""),
    schema::field("change_logs", "detail").dflt(""),
});

const http::Model kBatchDeceaseIn("BatchDeceaseIn", {
    resident_ids_field(),
    schema::field("residents", "death_date").required().not_null(),
    schema::field("residents", "death_cause").dflt(""),
    schema::field("residents", "death_remark").dflt(""),
    schema::field("change_logs", "detail").dflt(""),
});

std::vector<long long> capped_ids(const http::Fields& body) {
  const json& ids = body["resident_ids"];
  if (ids.size() > kBatchCap) fail(400, "单次最多 200 人");
  std::vector<long long> out;
  for (const auto& v : ids) out.push_back(v.get<long long>());
  return out;
}

// One operation-log row of a resident that went through.
struct Done {
  long long id;
  std::string action, detail;
};

class Batch {
 public:
  // Runs item(person) for each id in order as one savepoint step; item
  // returns the refusal text ("" when it went through). A missing resident
  // is refused with "不存在", a database failure with its text. What an item
  // records (done, warn_head) counts only once its step has gone through.
  // A busy database that took more than the item's own step with it (the
  // unit's transaction; on SQLite the write lock not had) fails the run, so
  // that the unit runs again, and the batch with it from the start.
  template <class Item>
  void run(Connection& conn, const std::vector<long long>& ids, Item&& item) {
    done_.clear();
    errors_ = json::array();
    warns_ = json::array();
    for (long long id : ids) {
      std::string refused;
      pending_done_.clear();
      pending_warns_ = json::array();
      try {
        db::savepoint_step(conn, [&] {
          auto p = history::read_life_person(conn, id);
          refused = p ? item(*p) : "不存在";
        });
      } catch (const db::Busy&) {
        if (conn.lost_transaction()) throw;
        refused = kBusyDetail;
      } catch (const std::exception& e) {
        refused = e.what();
      }
      if (!refused.empty()) {
        errors_.push_back({{"id", id}, {"error", refused}});
        continue;
      }
      done_.insert(done_.end(), pending_done_.begin(), pending_done_.end());
      for (auto& w : pending_warns_) warns_.push_back(std::move(w));
    }
  }
  void done(long long id, std::string action, std::string detail) {
    pending_done_.push_back({id, std::move(action), std::move(detail)});
  }
  void warn_head(const LifePerson& p) {
    pending_warns_.push_back({{"id", p.id}, {"name", p.name}, {"household_id", history::id_or_null(p.household_id)}});
  }
  // Called once the data connection is closed.
  void write_logs(const Services& s, long long user_id) const {
    for (const auto& d : done_) s.write_log(user_id, d.action, "resident", d.id, d.detail);
  }
  json reply() const {
    json ids = json::array();
    for (const auto& d : done_) ids.push_back(d.id);
    return {{"ok", true}, {"success", done_.size()}, {"failed", errors_.size()}, {"success_ids", std::move(ids)},
            {"errors", errors_}};
  }
  const json& warn_heads() const { return warns_; }

 private:
  std::vector<Done> done_, pending_done_;
  json errors_ = json::array();
  json warns_ = json::array(), pending_warns_ = json::array();
};

}  // namespace

void declare_batch_routes(http::App& app, Services& s) {
  declare(app, s, "POST", "/api/residents/batch-move", {.guard = Guard::write, .body = &kBatchMoveIn}, [](Ctx& c) {
    const auto& b = c.body;
    const std::vector<long long> ids = capped_ids(b);
    const long long target = as_id(b["household_id"]);  // 0: out of any household
    const std::string relation = text::strip(b.str("relation"));
    const std::string detail = history::move_detail(b.str("detail"), "批量", target);
    const std::string action = history::move_action(target);
    const long long uid = c.me().id;
    Batch batch;
    c.s.tx([&](Connection& conn) {
      if (target > 0 && !history::household_exists(conn, target)) fail(400, "目标户籍户不存在");
      batch.run(conn, ids, [&](const LifePerson& p) -> std::string {
        if (p.life_status == history::kDeceased) return "已故人员不可迁入迁出";
        history::move_person(conn, uid, p, target, relation, detail, kBatchRows);
        batch.done(p.id, action, detail);
        return "";
      });
      onecards::follow_residents(conn, ids);  // the cards of those that moved, at once
    });
    batch.write_logs(c.s, uid);
    return ok(batch.reply());
  });

  declare(app, s, "POST", "/api/residents/batch-decease", {.guard = Guard::write, .body = &kBatchDeceaseIn},
          [](Ctx& c) {
            const auto& b = c.body;
            const std::vector<long long> ids = capped_ids(b);
            const history::Death death{b.str("death_date"), text::strip(b.str("death_cause")),
                                       text::strip(b.str("death_remark"))};
            const long long uid = c.me().id;
            Batch batch;
            c.s.tx([&](Connection& conn) {
              batch.run(conn, ids, [&](const LifePerson& p) -> std::string {
                if (p.life_status == history::kDeceased) return "已登记去世";
                std::string detail = history::death_detail(b.str("detail"), "批量", death, p);
                history::register_death(conn, uid, p, death, detail, kBatchRows);
                batch.done(p.id, "decease", std::move(detail));
                if (text::strip(p.relation) == "户主") batch.warn_head(p);
                return "";
              });
            });
            batch.write_logs(c.s, uid);
            json reply = batch.reply();
            reply["warn_heads"] = batch.warn_heads();
            return ok(reply);
          });
}

void register_routes(http::App& app, Services& s) {
  declare_household_routes(app, s);
  declare_batch_routes(app, s);
}

}  // namespace velso::api::batches
