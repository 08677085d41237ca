// The relation vocabulary shared by server and client: link relation words,
// the canonical relation-to-head words with their alias table and character
// rules, the gender words, the inference of what one member of a household
// is to another from their relations to the head, the inverse of a link
// relation and the family-view group of a link relation. Pure functions.
//
// A family link (resident, related, relation) says that the related person
// is relation of the resident.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velso::relations {

// Link relation words offered to the client, in this order.
extern const std::vector<std::string> DIRECT_RELATIONS;
// Canonical relation-to-head words ("" means the relation cannot be placed).
extern const std::vector<std::string> HEAD_RELATIONS;
// (word, canonical word), 57 entries; matched exactly after trimming.
extern const std::vector<std::pair<std::string, std::string>> HEAD_REL_ALIAS;
// The family-view groups, in the order the view serves them.
extern const std::vector<std::string> FAMILY_GROUPS;
// Order of stored links in the family view.
extern const std::vector<std::string> LINK_ORDER;

// The relation given to a former head or a member whose relation cannot be worked out.
inline constexpr const char* FALLBACK_RELATION = "家属";

bool is_spouse_word(std::string_view r);  // 配偶, 夫, 妻
bool is_child_word(std::string_view r);   // 子, 女
bool is_parent_word(std::string_view r);  // 父, 母

// Canonical word of a relation-to-head: the alias table, else the character rules; "" when it cannot be placed.
std::string _norm_head_rel(std::string_view relation);

// Gender words: a gender of "女" gives the female word, anything else the male one.
std::string child_word(std::string_view gender);    // 女 / 子
std::string parent_word(std::string_view gender);   // 母 / 父
std::string sibling_word(std::string_view gender);  // 姐妹 / 兄弟

// What the other member is to me, from both relations to the head and the
// other's gender; none when either relation cannot be placed or the pair
// has no rule. The caller leaves out the pair of a resident with itself.
std::optional<std::string> infer_relation_by_head(std::string_view my_relation, std::string_view other_relation,
                                                  std::string_view other_gender);

// When the related person is relation of self, what self is to the related
// person, worded by self's gender (an empty gender reads "未知").
std::string _inverse_relation(std::string_view relation, std::string_view self_gender,
                              std::string_view related_gender);

// Family-view group of a link relation: 配偶, 子女, 父母, 兄弟姐妹, 孙子女 or 其他.
std::string _group_key(std::string_view relation);

// 1-based position of a link relation in LINK_ORDER; 0 for a relation outside it.
int link_order_position(std::string_view relation);

}  // namespace velso::relations
