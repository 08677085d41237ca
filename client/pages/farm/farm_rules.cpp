// Widget-free rules of the farm-subsidy page (see farm_rules.hpp).
#include "client/pages/farm/farm_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/forms/form_rules.hpp"
#include "util/text.hpp"

namespace velso::client::farm {

namespace {

// Numbers pass through and text goes through forms::parse_number. Null, booleans, arrays, objects
// and unparsable text count as 0, so one bad value doesn't stop a sum or a table row.
double number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return forms::parse_number(v.get<std::string>()).value_or(0);
  return 0;
}

// The contains test has to come first: operator[] on a const json must not be given an absent key.
// A missing key thus reads as 0.
double field(const json& item, const char* key) {
  return item.is_object() && item.contains(key) ? number_of(item[key]) : 0;
}

std::string text(const json& item, const char* key) { return forms::text_of(item, key); }

}  // namespace

std::string _farm_fmt(const json& v) {
  const double d = number_of(v);
  // NaN and infinities also print as "0", so they never reach a cell as text.
  if (!std::isfinite(d) || std::fabs(d) < 1e-12) return "0";
  // The largest double has 309 digits before the point; with sign, point and six decimals that
  // still fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", d);
  std::string s = buf;
  // The point stops the zero stripping, so "12.500000" becomes "12.5" and "100.000000" becomes
  // "100." and then "100", keeping its own zeros.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A value such as -0.0000001 passes the 1e-12 test but prints as "-0.000000", which trims to
  // "-0".
  return s == "-0" ? "0" : s;
}

std::string param_value(const Params& p, const std::string& key) {
  // With duplicate keys the first one wins.
  for (const auto& [k, v] : p)
    if (k == key) return v;
  return "";
}

std::string reply_msg(const json& reply, const std::string& fallback) {
  // A msg that is not text is treated like a missing one.
  const std::string msg = reply.is_object() && reply.contains("msg") && reply["msg"].is_string() ? reply["msg"].get<std::string>() : "";
  return msg.empty() ? fallback : msg;
}

std::string chosen_group(const std::string& group_choice) {
  const std::string g = text::strip(group_choice);
  return g == kPickGroup || g == kAllGroups ? std::string() : g;
}

Params farm_filter_params(const std::string& q, const std::string& village, const std::string& group) {
  // q is sent even when empty, while village and group_name are left out when they don't narrow
  // the list.
  Params p{{"q", text::strip(q)}};
  if (const std::string v = text::strip(village); !v.empty() && v != kAllVillages) p.push_back({"village", v});
  if (const std::string g = chosen_group(group); !g.empty()) p.push_back({"group_name", g});
  return p;
}

std::vector<FarmRow> farm_rows(const json& items, const json& plantings) {
  std::vector<FarmRow> rows;
  if (!items.is_array()) return rows;
  for (const auto& plot : items) {
    const std::string id = text(plot, "id");
    const double land = field(plot, "land_area"), split = field(plot, "split_area");
    // A left_area in the reply wins, even when it is 0. Otherwise the rest is computed and held at
    // 0: land 3 with split 3.5 gives "0", not "-0.5".
    const std::string left = _farm_fmt(plot.contains("left_area") && !plot["left_area"].is_null()
                                           ? json(field(plot, "left_area"))
                                           : json(std::max(0.0, land - split)));
    RowMeta meta{forms::parse_whole(id).value_or(0), std::nullopt, text(plot, "household"), false, land};
    // plantings is an object keyed by the plot id as text. A plot whose entry is absent or not an
    // array is handled like one with an empty list.
    const json* own = plantings.is_object() && plantings.contains(id) && plantings[id].is_array() ? &plantings[id]
                                                                                                 : nullptr;
    if (!own || own->empty()) {
      rows.push_back({"p" + id,
                      {id, text(plot, "group_name"), meta.household, text(plot, "id_card"), _farm_fmt(land),
                       _farm_fmt(split), left, "", "", "0", "0", "0", "0"},
                      meta});
      continue;
    }
    // Must be set before the loop, because each row starts from a copy of meta.
    meta.several = own->size() > 1;
    bool first = true;
    for (const auto& p : *own) {
      RowMeta row_meta = meta;
      row_meta.planting_id = forms::parse_whole(text(p, "id"));
      const std::string area = _farm_fmt(field(p, "area"));
      std::vector<std::string> cells;
      // Both row shapes yield 13 cells, seven here and six below. Plot 7 with plantings 21 and 22
      // gives keys "p7_21" and "p7_22"; the second row has an empty id cell and "〃" for the group.
      if (first)
        cells = {id, text(plot, "group_name"), meta.household, text(plot, "id_card"), _farm_fmt(land), area, left};
      else
        cells = {"", "〃", meta.household + (meta.several ? " 拆" : ""), "〃", "〃", area, "—"};
      for (const std::string& c : {text(p, "planter_name"), area, _farm_fmt(field(p, "early_rice")),
                                   _farm_fmt(field(p, "middle_rice")), _farm_fmt(field(p, "late_rice")),
                                   _farm_fmt(field(p, "ratoon_rice"))})
        cells.push_back(c);
      rows.push_back({"p" + id + "_" + text(p, "id"), std::move(cells), std::move(row_meta)});
      first = false;
    }
  }
  return rows;
}

std::string farm_summary(const std::string& group, const json& items) {
  double land = 0;
  size_t n = 0;
  if (items.is_array())
    for (const auto& it : items) {
      // Each item counts as one 户, even when its area is missing and adds 0.
      land += field(it, "land_area");
      ++n;
    }
  return (group.empty() ? std::string("当前") : group) + " · " + std::to_string(n) + " 户 · 耕地 " + _farm_fmt(land) +
         " 亩\u3000｜\u3000双击编辑；+拆分耕地；表头全种按组一键填稻作";
}

std::string crop_label(const std::string& crop) {
  if (crop == "early_rice") return "早稻";
  if (crop == "middle_rice") return "中稻";
  if (crop == "late_rice") return "晚稻";
  if (crop == "ratoon_rice") return "再生稻";
  return crop;
}

}  // namespace velso::client::farm
