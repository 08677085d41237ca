// The medical-insurance store of a benchmark: persons of 15 captured rows
// each (5 per page), written directly in the columns the capture writes, so
// that a benchmark's start stays short.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/db/db.hpp"

namespace velso::bench {

// The product i * 7 is reduced modulo 39999999 before 60000000 is added, so the middle part stays
// between 60000000 and 99999998 and has eight digits for every positive i. Person 1 gives
// "43010219" + "60000007" + "1". As 7 shares no factor with 39999999, numbers repeat only after
// 39999999 persons.
inline std::string card(long long i) { return "43010219" + std::to_string(60000000 + i * 7 % 39999999) + std::to_string(i % 10); }

// Only the last of the five rows, k == 4, is in force; national_row has it the other way round,
// with k == 0 in force.
inline json insure_row(long long i, int k) {
  return {{"险种名称", "城乡居民基本医疗保险"}, {"人员类型", "普通居民"},   {"人员参保状态", k == 4 ? "正常参保" : "暂停参保"},
          {"参保地", "长沙市望城区"},             {"参保开始时间", "2015-01-01"}, {"参保单位编号", "D" + std::to_string(i)},
          {"参保单位", "某某村村民委员会"}};
}
inline json fee_row(int k) {
  return {{"医保区划", "长沙市"},   {"缴费状态", "已缴费"}, {"费款所属期", std::to_string(2021 + k) + "年1月-" +
                                                                           std::to_string(2021 + k) + "年12月"},
          {"个人实缴金额", "380"}, {"财政补助金额", "640"}, {"缴费时间", "2024-10-01"}};
}
inline json national_row(int k) {
  return {{"单位编号", "D1"}, {"单位名称", "某某村村民委员会"}, {"险种类型", "居民医保"}, {"统筹区", "长沙市"},
          {"参保状态", k == 0 ? "正常参保" : "暂停参保"}};
}

// The store of n persons, committed.
inline void fill_store(db::Connection& c, long long n) {
  std::vector<db::Args> persons, insure, fee, national;
  // Two statuses are mixed: multiples of 3 become 查无 and the rest 已收录. Person 3, for example, is
  // 查无 in group 4组.
  for (long long i = 1; i <= n; ++i)
    persons.push_back({std::to_string(i), "居民" + std::to_string(i), card(i), std::to_string(i % 12 + 1) + "组", "13800000000",
                       i % 3 ? "已收录" : "查无", "2026-06-15 10:00:00", "2026-06-15 10:00:00", ""});
  c.run_many("INSERT INTO yibao_person (resident_id, name, id_card, group_name, phone, status, captured_at, updated_at, note) "
             "VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s)",
             persons);
  // The rows name their person by i, though the insert above sets no id. This holds only if
  // yibao_person was empty and its ids count up from 1 in insert order. Persons marked 查无 get
  // their 15 rows too.
  for (long long i = 1; i <= n; ++i)
    for (int k = 0; k < 5; ++k) {
      // This n is the national row and hides the parameter n inside the loop body; the outer
      // loop's bound still reads the number of persons.
      json a = insure_row(i, k), f = fee_row(k), n = national_row(k);
      // Chosen fields go into columns of their own, and the dump keeps the whole row, including
      // fields without a column here, such as 参保开始时间.
      insure.push_back({i, k, a["险种名称"], a["人员类型"], a["人员参保状态"], a["参保地"], a["参保单位"], a.dump()});
      fee.push_back({i, k, f["缴费状态"], f["费款所属期"], f["个人实缴金额"], f["财政补助金额"], f.dump()});
      national.push_back({i, k, n["单位名称"], n["参保状态"], n.dump()});
    }
  c.run_many("INSERT INTO yibao_insure_row (person_id, row_no, `险种名称`, `人员类型`, `人员参保状态`, `参保地`, `参保单位`, "
             "row_json) VALUES (%s,%s,%s,%s,%s,%s,%s,%s)",
             insure);
  c.run_many("INSERT INTO yibao_resident_fee_row (person_id, row_no, `缴费状态`, `费款所属期`, `个人实缴金额`, `财政补助金额`, "
             "row_json) VALUES (%s,%s,%s,%s,%s,%s,%s)",
             fee);
  c.run_many("INSERT INTO yibao_national_insure_row (person_id, row_no, `单位名称`, `参保状态`, row_json) "
             "VALUES (%s,%s,%s,%s,%s)",
             national);
  c.commit();
}

}  // namespace velso::bench
