// A stand-in for the service's person query page, served on a free loopback
// port: a form (ID-card entry, query button) whose press asks the server
// for the person's three result tables and fills them in; the third table
// is split into a header table and a body table. It records the numbers
// queried, what the page's own scripts could see of the bridge, each
// document whose script has run, and where the pointer came, the entry's
// focus and its typed texts.
// Used by the host tests and the host benchmark.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "platform/netif.hpp"

namespace velso::testing {

struct QueryPerson {
  const char* name;
  const char* relation;
  const char* id_card;
};

// Three persons: one with every page (a suspended and a normal enrolment),
// one the service does not know, one with an enrolment only.
inline const std::vector<QueryPerson>& query_page_people() {
  static const std::vector<QueryPerson> people = {{"王大", "户主", "430102195001011234"},
                                                  {"李二", "妻", "430102198507153326"},
                                                  {"王三", "子", "430102201003040011"}};
  return people;
}

// The result tables of a number, as the service would answer them.
inline nlohmann::ordered_json query_page_answer(const std::string& id_card) {
  using J = nlohmann::ordered_json;
  const auto& p = query_page_people();
  J none = {{"insure", J::array()}, {"resident_fee", J::array()}, {"national_insure", J::array()}};
  if (id_card == p[1].id_card) return none;
  J a = none;
  a["insure"].push_back({"城乡居民基本医疗保险", "普通居民", "正常参保", "长沙市", "2015-01-01", "", "D001", "某某村委会"});
  if (id_card == p[0].id_card) {
    a["insure"].insert(a["insure"].begin(), J{"城乡居民基本医疗保险", "普通居民", "暂停参保", "株洲市", "2010-01-01",
                                               "2014-12-31", "D000", "旧单位"});
    a["resident_fee"] = {{"430100", "430102", "430102001", "普通居民", "", "已缴费", "2025年1月-2025年12月", "", "", "380",
                          "640", "0", "2024-10-01"},
                         {"430100", "430102", "430102001", "普通居民", "", "已缴费", "2026", "", "", "400", "670", "0",
                          "2025-10-01"}};
    a["national_insure"] = {{"D001", "某某村委会", "职工基本医疗保险", "长沙市", "201501", "2015-01-01", "", "普通居民",
                             "正常参保"}};
  }
  return a;
}

inline const char* query_page_html() {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>人员综合信息查询</title>
<style>table{border-collapse:collapse;margin:4px 0}td,th{border:1px solid #999;padding:2px 6px;font-size:12px}</style>
</head><body>
<div class="el-form-item"><label class="el-form-item__label">证件号码</label>
<input id="q" type="text" placeholder="请输入"></div>
<button type="button" class="el-button" id="go"><span>查 询</span></button>
<button type="button" class="el-button"><span>重 置</span></button>
<h4>人员参保信息</h4><table id="t1"><thead><tr></tr></thead><tbody></tbody></table>
<h4>居民缴费信息</h4><table id="t2"><thead><tr></tr></thead><tbody></tbody></table>
<h4>全国参保信息</h4>
<div class="el-table"><div class="el-table__header-wrapper"><table id="h3"><thead><tr></tr></thead></table></div>
<div class="el-table__body-wrapper"><table id="t3"><tbody></tbody></table></div></div>
<script>
var CAPS = {
  t1: ['险种名称', '人员类型', '人员 参保状态', '参保地', '参保开始时间', '暂停参保时间', '参保单位编号', '参保单位'],
  t2: ['医保区划', '乡镇医保区划', '基层医保区划', '人员类别', '特殊身份', '缴费状态', '费款所属期',
       '对应费款所属期起始', '对应费款所属期结束', '个人实缴金额', '财政补助金额', '其他金额', '缴费时间'],
  h3: ['单位编号', '单位名称', '险种类型', '统筹区', '首次参保年月', '本次参保日期', '暂停参保日期', '人员类型', '参保状态']
};
Object.keys(CAPS).forEach(function (id) {
  var tr = document.querySelector('#' + id + ' thead tr');
  CAPS[id].forEach(function (c) { var th = document.createElement('th'); th.textContent = c; tr.appendChild(th); });
});
function fill(id, width, rows) {
  var tb = document.getElementById(id).tBodies[0];
  tb.innerHTML = '';
  if (!rows.length) { tb.innerHTML = '<tr class="el-table__empty-block"><td colspan="' + width + '">暂无数据</td></tr>'; return; }
  rows.forEach(function (r) {
    var tr = document.createElement('tr');
    r.forEach(function (v) { var td = document.createElement('td'); td.innerHTML = '<div class="cell">' + v + '</div>'; tr.appendChild(td); });
    tb.appendChild(tr);
  });
}
// What the clerk's hands did, for the tests that click and type into the page.
var entry = document.getElementById('q');
['q', 'go'].forEach(function (id) {
  document.getElementById(id).addEventListener('mouseover', function () { fetch('/over?id=' + id); });
});
entry.addEventListener('focus', function () { fetch('/focus'); });
entry.addEventListener('input', function () { fetch('/typed?v=' + encodeURIComponent(entry.value)); });
var probed = false;
document.getElementById('go').addEventListener('click', function () {
  var seen = 'qt=' + typeof window.qt + ';capture=' + typeof window.__velsoYibao;
  var id = document.getElementById('q').value.trim();
  fetch('/q?id=' + encodeURIComponent(id)).then(function (r) { return r.json(); }).then(function (d) {
    fill('t1', 8, d.insure); fill('t2', 13, d.resident_fee); fill('t3', 9, d.national_insure);
    // After the answer, so that the capture never takes the probe's reply for it.
    if (!probed) {
      probed = true;
      fetch('/probe?v=' + encodeURIComponent(seen));
    }
  });
});
fetch('/ready');
</script></body></html>)HTML";
}

class QueryPageServer {
 public:
  ~QueryPageServer() { stop(); }
  bool start() {
    port_ = platform::free_loopback_port();
    srv_.Get("/hsa-gw/", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(query_page_html(), "text/html; charset=utf-8");
    });
    srv_.Get("/q", [this](const httplib::Request& q, httplib::Response& r) {
      const std::string id = q.get_param_value("id");
      {
        std::lock_guard lk(mu_);
        queried_.push_back(id);
      }
      r.set_content(query_page_answer(id).dump(), "application/json");
    });
    srv_.Get("/ready", [this](const httplib::Request&, httplib::Response& r) {
      ++ready_;
      r.set_content("{}", "application/json");
    });
    srv_.Get("/over", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu_);
      ++over_[q.get_param_value("id")];
      r.set_content("{}", "application/json");
    });
    srv_.Get("/focus", [this](const httplib::Request&, httplib::Response& r) {
      ++focused_;
      r.set_content("{}", "application/json");
    });
    srv_.Get("/typed", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu_);
      typed_.push_back(q.get_param_value("v"));
      r.set_content("{}", "application/json");
    });
    srv_.Get("/probe", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lk(mu_);
      probe_ = q.get_param_value("v");
      r.set_content("{}", "application/json");
    });
    srv_.set_tcp_nodelay(true);
    if (!srv_.bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    return true;
  }
  void stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string query_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/hsa-gw/#/corp/query/synthesize/personSynthesizeInfo";
  }
  std::vector<std::string> queried() {
    std::lock_guard lk(mu_);
    return queried_;
  }
  // Documents of the page whose script has run.
  int ready() const { return ready_.load(); }
  // Times the pointer came over the element of that id ("q" the entry, "go" the button).
  int pointer_over(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = over_.find(id);
    return it == over_.end() ? 0 : it->second;
  }
  // Times the ID-card entry took the focus.
  int focused() const { return focused_.load(); }
  // Whether the entry held this text after a keystroke (the page's reports
  // may come in any order).
  bool was_typed(const std::string& text) {
    std::lock_guard lk(mu_);
    return std::find(typed_.begin(), typed_.end(), text) != typed_.end();
  }
  std::string probe() {
    std::lock_guard lk(mu_);
    return probe_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> queried_, typed_;
  std::map<std::string, int> over_;
  std::string probe_;
  std::atomic<int> ready_{0}, focused_{0};
};

// The browser's environment for the host this process starts: without the
// sandbox only when running as root (Chromium refuses it then), and the
// sanitizer's options the browser needs.
inline void prepare_browser_env() {
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "new_delete_type_mismatch=0").c_str(), 1);
}

}  // namespace velso::testing
