// The clerk's words for the codes the server stores in its operation log,
// its change history and its check-up: actions, the kinds of record they
// concern, field names and the backup details. Screens show these words;
// stored values and the values a filter sends stay codes. A code without a
// word is shown as stored.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velso::client {

// "create" → "新增", "move_in" → "迁入", "portal_unlock" → "二次密码解锁" …
std::string action_word(std::string_view action);
// A record kind, table or list kind: "household" → "户籍户",
// "resident_benefits" → "待遇履历", "veterans" → "军人" …
std::string entity_word(std::string_view entity);
// A field by its label: the served one when it differs from the name, else
// the column's heading, else the word of a few history fields, else as stored.
std::string field_word(std::string_view name, std::string_view served_label = {});
// An operation-log row's detail: a backup's "name;links=N;conn=X" as
// "备份文件 name；附件链路 N；连接设置 X" (a restore's safety backup likewise);
// any other detail as stored.
std::string op_detail_word(std::string_view target_type, std::string_view detail);
// A record a check-up item points at: "户籍户 #607".
std::string record_ref_word(std::string_view type, std::string_view id);

// The choices of the operation-log and change-history filters: the word
// shown and the code sent, after the "all" choice.
std::vector<std::pair<std::string, std::string>> op_log_action_choices();
std::vector<std::pair<std::string, std::string>> change_action_choices();

}  // namespace velso::client
