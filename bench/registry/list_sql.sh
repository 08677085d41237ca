#!/usr/bin/env bash
# Times, in the sqlite3 shell, the statements GET /api/residents runs for a
# 200-row page (count, group ranks, page ids, page rows, tags, member
# counts), so that the route's overhead over the database shows.
#   bench/registry/list_sql.sh FILE [TODAY]     (TODAY: YYYY-MM-DD, default today)
set -euo pipefail
db=${1:?database file}
today=${2:-$(date +%F)}
y=${today:0:4}; md=${today:5:5}
lo60_80="$((y - 81))-${md:0:2}-$(printf %02d $((10#${md:3:2} + 1)))"; hi60_80="$((y - 60))-$md"

live="r.deleted_at IS NULL AND (r.life_status IS NULL OR r.life_status = '在世')"
scan_live="+r.deleted_at IS NULL AND (r.life_status IS NULL OR r.life_status = '在世')"
head="CASE WHEN r.relation = '户主' THEN 0 ELSE 1 END"
first_group=$(sqlite3 "$db" "SELECT id FROM (SELECT id, DENSE_RANK() OVER (ORDER BY COALESCE(sort_order, 999999), CAST(name AS INTEGER), COALESCE(name, '')) AS rk FROM village_groups) WHERE rk = 1")
first_group="($(echo $first_group | tr ' ' ','))"
page="SELECT r.id FROM households h CROSS JOIN residents r ON r.household_id = h.id WHERE h.group_id IN $first_group AND $live ORDER BY h.household_no, h.id, $head, r.id LIMIT 200"
page_ids=$(sqlite3 "$db" "SELECT group_concat(id) FROM ($page)")
page_hids=$(sqlite3 "$db" "SELECT group_concat(DISTINCT household_id) FROM residents WHERE id IN ($page_ids)")
items="SELECT r.*, h.household_no, h.head_name, h.group_id, COALESCE(h.is_vacant, 0), COALESCE(h.is_separated, 0), ho.address, ho.room_no, ho.building, COALESCE(g.name, ''), COALESCE(g.code, ''), lh.household_no, lh.head_name FROM residents r LEFT JOIN households h ON h.id = r.household_id LEFT JOIN houses ho ON ho.id = h.house_id LEFT JOIN village_groups g ON g.id = h.group_id LEFT JOIN households lh ON lh.id = r.last_household_id WHERE r.id IN ($page_ids)"
q="'%王%'"
qcond="(r.name LIKE $q ESCAPE '!' OR r.id_card LIKE $q ESCAPE '!' OR r.phone LIKE $q ESCAPE '!' OR r.household_id IN (SELECT h.id FROM households h LEFT JOIN houses ho ON ho.id = h.house_id LEFT JOIN village_groups g ON g.id = h.group_id WHERE h.head_name LIKE $q ESCAPE '!' OR ho.address LIKE $q ESCAPE '!' OR ho.room_no LIKE $q ESCAPE '!' OR g.name LIKE $q ESCAPE '!'))"
birth="(CASE WHEN TRIM(COALESCE(r.birth_date, '')) <> '' THEN SUBSTR(r.birth_date, 1, 10) WHEN LENGTH(r.id_card) = 18 THEN SUBSTR(r.id_card, 7, 4) || '-' || SUBSTR(r.id_card, 11, 2) || '-' || SUBSTR(r.id_card, 13, 2) WHEN LENGTH(r.id_card) = 15 THEN '19' || SUBSTR(r.id_card, 7, 2) || '-' || SUBSTR(r.id_card, 9, 2) || '-' || SUBSTR(r.id_card, 11, 2) END)"
age="($birth BETWEEN '$lo60_80' AND '$hi60_80' AND date($birth, '+0 days') = $birth)"
q_ids=$(sqlite3 "$db" "SELECT group_concat(id) FROM (SELECT r.id FROM residents r WHERE $scan_live AND $qcond ORDER BY r.id LIMIT 5001)")

sqlite3 "$db" <<SQL
.output /dev/null
SELECT COUNT(*) FROM residents;
.output stdout
.print -- page 1, no filter: count, group ranks, page ids, page rows, member counts
.timer on
SELECT COUNT(*) FROM residents r WHERE $live;
SELECT COUNT(*) FROM (SELECT id, DENSE_RANK() OVER (ORDER BY COALESCE(sort_order, 999999), CAST(name AS INTEGER), COALESCE(name, '')) AS rk FROM village_groups);
SELECT COUNT(*) FROM ($page);
SELECT COUNT(*) FROM ($items);
SELECT COUNT(*) FROM (SELECT r.household_id, COUNT(*) FROM residents r WHERE r.household_id IN ($page_hids) AND $live GROUP BY r.household_id);
.timer off
.print -- q=王: the id-order scan collecting the matches, then their order
.timer on
SELECT COUNT(*) FROM (SELECT r.id FROM residents r WHERE $scan_live AND $qcond ORDER BY r.id LIMIT 5001);
SELECT COUNT(*) FROM (SELECT r.id FROM residents r LEFT JOIN households h ON h.id = r.household_id LEFT JOIN village_groups g ON g.id = h.group_id WHERE r.id IN ($q_ids) ORDER BY CASE WHEN g.id IS NULL THEN 1 ELSE 0 END, COALESCE(g.sort_order, 999999), CASE WHEN g.id IS NULL THEN 0 ELSE CAST(g.name AS INTEGER) END, COALESCE(g.name, ''), COALESCE(h.household_no, ''), COALESCE(h.id, 0), $head, r.id LIMIT 200);
.timer off
.print -- age 60 to 80 (whole years): the scan and count, then the first page of the first group
.timer on
SELECT COUNT(*) FROM residents r WHERE $scan_live AND $age;
SELECT COUNT(*) FROM (SELECT r.id FROM households h CROSS JOIN residents r ON r.household_id = h.id WHERE h.group_id IN $first_group AND $live AND $age ORDER BY h.household_no, h.id, $head, r.id LIMIT 200);
SQL
