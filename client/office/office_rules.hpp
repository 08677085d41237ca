// The office pages' rules without widgets: the nodes of the building tree,
// the rows of the visit, change-history and recycle tables, the recycle
// selection by type, the population report's request and how an attachment
// is previewed.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "client/core/api.hpp"
#include "client/core/json.hpp"

namespace velso::client::office {

// One node of the building tree: its two cells, the household it opens
// (none: it opens nothing), whether it starts expanded, its children.
struct TreeNode {
  std::string text, info;
  std::optional<long long> household;
  bool expanded = false;
  std::vector<TreeNode> children;
};
// Buildings, their units, rooms and households from the reply's items.
std::vector<TreeNode> building_nodes(const json& buildings);

// date, type, head name, resident name, reason, result, staff name, next follow-up.
std::vector<std::string> visit_row_cells(const json& visit);
// time, entity type, entity id, action, field (label, else name), old and
// new value, detail, operator (display name, else user name).
std::vector<std::string> change_row_cells(const json& change);

// The recycle bin's type choice as the route's entity_type.
std::string recycle_entity_type(const std::string& choice);
// A row's key "{entity_type}-{id}-{position}" and its cells: type word,
// id, title (name and ID-card number, or household number and head name),
// deleted_at.
std::string recycle_key(const json& item, size_t position);
std::vector<std::string> recycle_row_cells(const json& item);
// The ids of the selected keys by type; duplicates kept once.
struct RecycleGroups {
  std::vector<long long> residents, households;
  bool empty() const { return residents.empty() && households.empty(); }
};
RecycleGroups recycle_groups(const std::vector<std::string>& keys);
// One line for each record a restore left in the bin because a record out
// of it holds its number: "{type word} #{id} 未恢复（{detail}）".
std::vector<std::string> restore_refusal_lines(const json& reply);

// The query of the population report, nothing when the year is not a
// whole number. An empty year is this year, an empty quarter 1.
struct PopulationRequest {
  Params params;
  int year = 0;
};
std::optional<PopulationRequest> population_request(const std::string& period, const std::string& year,
                                                    const std::string& quarter, const std::string& group, int this_year);

// How "预览" treats an attachment: images through the preview route (the
// download route after it, unless the name has no suffix), documents
// through the download route, anything else only saved. suffix is the
// temporary file's (ASCII letters and digits, at most 8; ".jpg" for a name
// without one).
enum class PreviewWay { image, document, save };
struct PreviewPlan {
  PreviewWay way = PreviewWay::save;
  std::string suffix;
  bool download_fallback = false;
};
PreviewPlan preview_plan(const std::string& file_name);

}  // namespace velso::client::office
