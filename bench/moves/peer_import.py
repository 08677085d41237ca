# The peer of the resident import: a workbook read with openpyxl and its
# rows inserted one by one with the sqlite3 module, each group and household
# number looked up once, each ID-card number checked against the living
# residents, all in one transaction.
#   python3 peer_import.py DATABASE WORKBOOK   prints "created skipped"
import sqlite3
import sys

import openpyxl


def main():
    database, workbook = sys.argv[1:3]
    rows = openpyxl.load_workbook(workbook, read_only=True).worksheets[0].iter_rows(values_only=True)
    col = {str(h).strip(): i for i, h in enumerate(next(rows)) if h is not None}
    con = sqlite3.connect(database)
    cur = con.cursor()
    groups, households = {}, {}
    created = skipped = 0
    for row in rows:
        def cell(header):
            i = col.get(header)
            return '' if i is None or i >= len(row) or row[i] is None else str(row[i]).strip()

        name = cell('姓名')
        if not name:
            continue
        card = cell('身份证号').upper()
        if card and cur.execute('SELECT 1 FROM residents WHERE id_card=? AND deleted_at IS NULL', (card,)).fetchone():
            skipped += 1
            continue
        group = cell('村民小组')
        gid = groups.get(group)
        if group and gid is None:
            found = cur.execute('SELECT id FROM village_groups WHERE name=?', (group,)).fetchone()
            gid = found[0] if found else cur.execute(
                "INSERT INTO village_groups (name, code, sort_order) VALUES (?,?,0)", (group, group)).lastrowid
            groups[group] = gid
        number = cell('户号')
        hid = households.get(number)
        if number and hid is None:
            found = cur.execute('SELECT id FROM households WHERE household_no=? AND deleted_at IS NULL',
                                (number,)).fetchone()
            hid = found[0] if found else cur.execute(
                "INSERT INTO households (household_no, head_name, group_id, remark) VALUES (?,?,?,'')",
                (number, name, gid)).lastrowid
            households[number] = hid
        cur.execute('INSERT INTO residents (household_id, name, relation, id_card, gender, birth_date, phone) '
                    'VALUES (?,?,?,?,?,?,?)',
                    (hid, name, cell('与户主关系'), card, cell('性别'), cell('出生日期') or None, cell('手机号')))
        created += 1
    con.commit()
    print(created, skipped)


main()
