// The three captured result pages of the medical-insurance check, known at
// compile time: key, label, row table, status caption and the captions in
// order with the width of their MySQL columns. Shared by the server's store
// and the client's component.
#pragma once
#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace velso::yibao {

struct Caption {
  std::string_view name;
  int width;  // VARCHAR width on MySQL; values are cut to it on both databases
};

struct PageDef {
  std::string_view key;
  std::string_view label;
  std::string_view table;
  std::string_view mysql_index;     // index on person_id
  std::string_view status_caption;  // "" when the page has none
  std::span<const Caption> captions;
};

namespace page_captions {
inline constexpr Caption insure[] = {{"险种名称", 128},   {"人员类型", 64},       {"人员参保状态", 64},
                                     {"参保地", 128},     {"参保开始时间", 64},   {"暂停参保时间", 64},
                                     {"参保单位编号", 64}, {"参保单位", 255}};
inline constexpr Caption resident_fee[] = {{"医保区划", 128},          {"乡镇医保区划", 128},
                                           {"基层医保区划", 128},      {"人员类别", 64},
                                           {"特殊身份", 64},           {"缴费状态", 64},
                                           {"费款所属期", 64},         {"对应费款所属期起始", 64},
                                           {"对应费款所属期结束", 64}, {"个人实缴金额", 64},
                                           {"财政补助金额", 64},       {"其他金额", 64},
                                           {"缴费时间", 64}};
inline constexpr Caption national_insure[] = {{"单位编号", 64},     {"单位名称", 255},     {"险种类型", 128},
                                              {"统筹区", 128},      {"首次参保年月", 64},  {"本次参保日期", 64},
                                              {"暂停参保日期", 64}, {"人员类型", 64},      {"参保状态", 64}};
}  // namespace page_captions

// PAGE_SPECS, in order.
inline constexpr std::array<PageDef, 3> PAGE_SPECS = {{
    {"insure", "人员参保信息", "yibao_insure_row", "idx_yibao_insure_pid", "人员参保状态", page_captions::insure},
    {"resident_fee", "居民缴费信息", "yibao_resident_fee_row", "idx_yibao_fee_pid", "", page_captions::resident_fee},
    {"national_insure", "全国参保信息", "yibao_national_insure_row", "idx_yibao_nat_pid", "参保状态",
     page_captions::national_insure},
}};

inline const PageDef* find_page(std::string_view key) {
  for (const auto& p : PAGE_SPECS)
    if (p.key == key) return &p;
  return nullptr;
}

// The fixed path and fragment of the service's person query page.
inline constexpr std::string_view kQueryPagePath = "/hsa-gw/#/corp/query/synthesize/personSynthesizeInfo";
// The installation setting naming the service's host.
inline constexpr const char* kQueryHostSetting = "VELSO_YIBAO_HOST";

// The default query page: https, the host of the setting and the fixed
// path; "" while the setting is blank.
inline std::string default_query_url() {
  const char* set = std::getenv(kQueryHostSetting);
  std::string_view h = set ? set : "";
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  if (h.empty()) return "";
  return "https://" + std::string(h) + std::string(kQueryPagePath);
}

// True for an http:// or https:// address with a host and no blank or
// control character: the only addresses stored as the query page or opened.
inline bool is_web_address(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  auto starts_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  size_t skip = starts_nocase("https://") ? 8 : starts_nocase("http://") ? 7 : 0;
  if (!skip) return false;
  std::string_view rest = url.substr(skip);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#\\"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close != std::string_view::npos && close > 1;
  }
  return !host.substr(0, host.find(':')).empty();
}

// Check statuses.
inline constexpr std::string_view kPending = "待查";
inline constexpr std::string_view kCaptured = "已收录";
inline constexpr std::string_view kNotFound = "查无";

// Caps of one capture: the body and the rows of one page.
inline constexpr size_t kMaxCaptureBytes = 2u << 20;
inline constexpr size_t kMaxPageRows = 500;

}  // namespace velso::yibao
