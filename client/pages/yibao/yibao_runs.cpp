// The right half of the check page: the embedded query page, one query and
// its capture, the runs (automatic batch, household, not-found, single),
// and the detail window of one person's pages (see yibao_page.hpp).
#include <algorithm>

#include <QDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "api/yibao/page_specs.hpp"
#include "client/core/win7_mode.hpp"
#include "client/pages/yibao/api_store.hpp"
#include "client/pages/yibao/roster_model.hpp"
#include "client/pages/yibao/yibao_page.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "util/text.hpp"

namespace velso::client::yibao_check {

namespace {

constexpr const char* kBase = "医保核对";
constexpr const char* kNoQueryAddress =
    "未设置查询网址。\n请在本页「查询网址」栏填入湘医保查询页的网址（https:// 开头），回车保存后再点「打开医保网站」。";

void info(MainPage& m, const std::string& title, const std::string& text) { m.services().show_info(&m, q(title), q(text)); }
void error(MainPage& m, const std::string& title, const std::string& text) {
  m.services().show_error(&m, q(title), q(text));
}
bool ask(MainPage& m, const std::string& title, const std::string& text) {
  return m.services().ask_yes_no(&m, q(title), q(text));
}
// A question before results already collected are overwritten: "否" is the default.
bool ask_overwrite(MainPage& m, const std::string& title, const std::string& text) {
  return m.services().ask_no_default(&m, q(title), q(text));
}

// Null when the id is not in the roster. The pointer holds only until rows are added or cleared,
// so delayed steps carry an id or number instead.
RosterRow* roster_row(MainPage& m, const std::string& rid) { return m.state<YibaoState>()._yibao_rows.find(rid); }

// Treats a client that was not started and one whose window is gone alike. Ask again in each
// delayed step, because _yibao_ensure_webview may have replaced the client in between.
yibao::EmbedClient* live_client(MainPage& m) {
  auto& c = m.state<YibaoState>()._yibao_webview;
  return c && c->alive() ? c.get() : nullptr;
}

// Runs f on the UI thread after ms while the page lives.
void later(MainPage& m, int ms, std::function<void(MainPage&)> f) {
  // Passing the page as context object ties the call to its life: Qt discards the timer when the
  // page is destroyed, so mp cannot dangle.
  QTimer::singleShot(ms, &m, [mp = &m, f = std::move(f)] { f(*mp); });
}

// The handler given to the embedded client: messages may come on any thread
// and are handed to the UI thread while the page lives.
yibao::MessageHandler message_handler(MainPage& m) {
  auto& st = m.state<YibaoState>();
  // The token carries no data; only its lifetime counts. It is made once, so handlers given out
  // earlier stay valid along with new ones.
  if (!st.alive) st.alive = std::make_shared<char>(0);
  std::weak_ptr<char> alive = st.alive;
  MainPage* mp = &m;
  return [alive, mp](const json& message) {
    // The message is copied because the reference ends with the handler's call. The token is
    // tested inside the posted function, since the page may go away between posting and running.
    post_to_ui([alive, mp, message] {
      if (alive.lock()) _yibao_on_web_message(*mp, message);
    });
  };
}

// Stops the automatic batch by zeroing its count. Queues and modes keep their contents; the
// functions that start a run reset them.
void end_run_with(MainPage& m, const std::string& tail) {
  auto& st = m.state<YibaoState>();
  st._yibao_batch_remaining = 0;
  set_tail(m, tail, kBase);
}

std::string text_or(const json& v, const std::string& fallback) {
  std::string s = text::strip(text_of(v));
  return s.empty() ? fallback : s;
}

// A missing or non-numeric count reads as 0, so the closing line can be built from an incomplete
// answer.
long long count_of(const json& counts, const char* key) {
  if (!counts.is_object() || !counts.contains(key) || !counts[key].is_number()) return 0;
  return counts[key].get<long long>();
}

}  // namespace

// ---- the embedded window ---------------------------------------------------

bool _yibao_ensure_webview(MainPage& m, bool silent) {
  auto& st = m.state<YibaoState>();
  // A live client is reused and only shown and fitted again. An exception from that is ignored,
  // because the window itself still exists.
  if (st._yibao_webview) {
    if (st._yibao_webview->alive()) {
      try {
        st._yibao_webview->set_visible(true);
        st._yibao_webview->sync_bounds();
      } catch (const std::exception&) {
      }
      return true;
    }
    // Dropping the dead client lets the code below start a new one, so opening the site again is
    // enough after the window was closed.
    st._yibao_webview.reset();
  }
  if (st._yibao_embed_disabled) {
    if (!silent)
      m.services().show_warning(&m, QStringLiteral("内嵌已停用"),
                                QStringLiteral("本机上次内嵌打开异常，已临时停用。\n查询页将改用默认浏览器打开。"));
    return false;
  }
  if (!st._yibao_web_host) return false;
  std::unique_ptr<yibao::EmbedClient> client;
  try {
    client = embed_factory()();
    // An empty result is turned into an exception so that both ways of having no client share one
    // message.
    if (!client) throw std::runtime_error("医保核验组件未安装");
  } catch (const std::exception& e) {
    if (!silent) error(m, "内嵌不可用", std::string(e.what()) + "\n\n查询页将改用默认浏览器打开。");
    return false;
  }
  st._yibao_web_hint->setText(QStringLiteral("正在启动医保内嵌窗口…"));
  try {
    QWidget* top = m.window();
    // winId makes Qt create the native window if there is none yet, so the client gets a real
    // handle as owner.
    void* owner = top ? reinterpret_cast<void*>(top->winId()) : nullptr;
    client->start(st._yibao_web_host, owner, [](std::function<void()> f) { post_to_ui(std::move(f)); });
    client->set_web_message_handler(message_handler(m));
  } catch (const std::exception& e) {
    st._yibao_web_hint->setText(QStringLiteral("湘医保将显示在此处"));
    if (!silent)
      error(m, "内嵌失败", "无法启动内嵌医保窗口：" + std::string(e.what()) +
                               "\n\n查询页将改用默认浏览器打开；可稍后再点「打开医保网站」重试内嵌。");
    return false;
  }
  // The client is stored only after start and the handler have succeeded. If either throws, the
  // local pointer destroys it and a later attempt begins afresh.
  st._yibao_webview = std::move(client);
  st._yibao_web_hint->setText(QStringLiteral("医保窗口已附着在右侧（独立进程）\n可在窗口内登录并查询"));
  return true;
}

void _yibao_prepare_webview(MainPage& m) { _yibao_ensure_webview(m, true); }

// Only acts on an existing client: without page state or client it returns at once and does not
// start one.
void _yibao_set_embed_visible(MainPage& m, bool visible) {
  auto* st = m.find_state<YibaoState>();
  if (!st || !st->_yibao_webview) return;
  try {
    st->_yibao_webview->set_visible(visible);
    if (visible) st->_yibao_webview->sync_bounds();
  } catch (const std::exception&) {
  }
}

// True means that a load is scheduled, not that the site has opened. A load that fails later shows
// its own message, and no browser is opened then.
bool _yibao_load_in_webview(MainPage& m, const std::string& url) {
  if (text::strip(url).empty() || !_yibao_ensure_webview(m)) return false;
  later(m, timings().load_after_ensure_ms, [url](MainPage& p) {
    // Looked up again because the client may have gone during the delay; in that case the load is
    // dropped silently.
    yibao::EmbedClient* c = live_client(p);
    if (!c) return;
    try {
      c->load_url(url);
    } catch (const std::exception& e) {
      error(p, "内嵌打开失败", std::string(e.what()) + "\n请再点「打开医保网站」重试。");
      return;
    }
    // The load has been requested by now, so a failure in these follow-up steps is not reported as
    // a failed opening.
    try {
      c->set_web_message_handler(message_handler(p));
      c->enable_auto_capture(true);
      c->set_visible(true);
      c->sync_bounds();
    } catch (const std::exception&) {
    }
  });
  return true;
}

bool _open_browser_url(MainPage& m, const std::string& url) {
  const std::string u = text::strip(url);
  if (u.empty()) {
    info(m, "提示", kNoQueryAddress);
    return false;
  }
  // Only a web address is handed on, and never to a command interpreter.
  if (!yibao::is_web_address(u)) {
    info(m, "提示", "查询网址须为 http:// 或 https:// 网址");
    return false;
  }
  return open_or_warn(m.services(), &m, q(u));
}

bool _yibao_open_url(MainPage& m, bool prefer_embed) {
  const std::string url = text::strip(_yibao_query_url(m));
  if (url.empty()) {
    info(m, "提示", kNoQueryAddress);
    return false;
  }
  // The browser is the second choice, used when the embedded window cannot be had. It sends no
  // captures back, so a query that follows finds no live client and asks the user to open the
  // site.
  if (prefer_embed && _yibao_load_in_webview(m, url)) return true;
  return _open_browser_url(m, url);
}

// Every way of failing has said why by the time this answers false.
void _yibao_open_site_only(MainPage& m) {
  _yibao_sync_prefs(m);
  _yibao_open_url(m, true);
}

void _yibao_open_external(MainPage& m) { _open_browser_url(m, _yibao_query_url(m)); }

// ---- one query -------------------------------------------------------------

bool _yibao_copy_text(MainPage& m, const std::string& text) {
  try {
    m.services().set_clipboard_text(q(text));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Entry point for one person's query, shared by the runs and the single query. Only a person with
// a number becomes the current one, which _yibao_target_rid later falls back on when nothing is
// selected.
void _yibao_start_query_capture(MainPage& m, const std::string& rid, bool reopen) {
  auto& st = m.state<YibaoState>();
  RosterRow* row = roster_row(m, rid);
  const std::string number = row ? text::strip(row->id_card) : "";
  if (number.empty()) return info(m, "提示", "无身份证号");
  st._yibao_current_rid = rid;
  // With a live client and no wish to reopen, the page already loaded is used as it is and the
  // query starts at once.
  if (reopen || !live_client(m)) {
    if (!_yibao_open_url(m, true)) {
      // The number goes to the clipboard so that the user can still query by hand; the result of
      // the copy is not checked.
      _yibao_copy_text(m, number);
      info(m, "提示", "内嵌未就绪，已复制身份证：" + row->name + " " + number +
                          "\n请先点「打开医保网站」登录后，再点「开始自动查询」。");
      return;
    }
    // By default this wait of 1800 ms outlasts the 600 ms before the address is loaded, so the
    // load comes first. The number is captured by value because the row pointer may be stale by
    // then.
    later(m, timings().query_after_open_ms, [number](MainPage& p) { _yibao_do_query_capture(p, number); });
    return;
  }
  _yibao_do_query_capture(m, number);
}

// Returns without a result: the capture arrives later as a message to _yibao_on_web_message, which
// passes it to _yibao_save_bundle.
void _yibao_do_query_capture(MainPage& m, const std::string& id_card) {
  yibao::EmbedClient* c = live_client(m);
  if (!c) return info(m, "提示", "请先点「打开医保网站」并完成登录");
  try {
    c->set_web_message_handler(message_handler(m));
    c->enable_auto_capture(true);
    c->query_and_capture(id_card);
    // Set after the query call, so a query that throws leaves the status line as it was.
    _yibao_set_auto_status(m, "waiting", json::object());
  } catch (const std::exception& e) {
    error(m, "查询失败", e.what());
  }
}

// Dispatches on the message type and ignores unknown ones. The try spans the whole body, so a
// malformed message, or an exception from the saving below it, does not reach the event loop.
void _yibao_on_web_message(MainPage& m, const json& message) {
  try {
    if (!message.is_object()) return;
    const std::string type = text_of(message.value("type", json("")));
    if (type == "yibao_auto_status") {
      _yibao_set_auto_status(m, text_of(message.value("phase", json(""))), message);
    } else if (type == "yibao_capture_bundle") {
      // Pages of another type are replaced by an empty object, so the saving step receives an
      // object in either case.
      json pages = message.contains("pages") && message["pages"].is_object() ? message["pages"] : json::object();
      _yibao_save_bundle(m, pages, text::strip(text_of(message.value("id_card", json("")))));
    } else if (type == "yibao_query_failed") {
      end_run_with(m, "查询失败：" + text_or(message.value("message", json("")), "未能读取查询页") + "（已停止）");
    } else if (type == "yibao_page_error") {
      // The host shows the reason in its pane; the status line keeps it too.
      const std::string why = text_or(message.value("message", json("")), "医保网站打开失败");
      auto& st = m.state<YibaoState>();
      // This error can also come while no run is going, so the 已停止 ending is added only when
      // people are left. Household and retry runs hold the remaining count at 0 and show up
      // through their queues.
      if (st._yibao_batch_remaining > 0 || !st._yibao_hh_queue.empty() || !st._yibao_retry_queue.empty())
        end_run_with(m, why + "（已停止）");
      else
        set_tail(m, why);
    } else if (type == "yibao_capture_too_large") {
      end_run_with(m, "收录数据过大（上限 2 MB），未保存（已停止）");
    } else if (type == "yibao_host_exited") {
      auto& st = m.state<YibaoState>();
      if (st._yibao_web_hint) st._yibao_web_hint->setText(QStringLiteral("湘医保将显示在此处\n医保窗口已关闭，可再点「打开医保网站」"));
      if (st._yibao_batch_remaining > 0 || !st._yibao_hh_queue.empty() || !st._yibao_retry_queue.empty())
        end_run_with(m, "医保窗口已关闭（已停止）");
    }
  } catch (const std::exception&) {
  }
}

// The selection wins over the person queried last. That person counts only while still in the
// roster, since the id may outlast a reload.
std::optional<std::string> _yibao_target_rid(MainPage& m) {
  auto& st = m.state<YibaoState>();
  auto sel = _yibao_selected_ids(m);
  if (!sel.empty()) return sel.front();
  if (!st._yibao_current_rid.empty() && st._yibao_rows.contains(st._yibao_current_rid)) return st._yibao_current_rid;
  return std::nullopt;
}

// The name is that of the target row; the runs select a person before querying, which brings the
// two together. A missing or non-integer tabs value becomes 0 and leaves the page count out.
void _yibao_set_auto_status(MainPage& m, const std::string& phase, const json& message) {
  auto& st = m.state<YibaoState>();
  std::string name;
  if (auto rid = _yibao_target_rid(m))
    if (const RosterRow* r = roster_row(m, *rid)) name = r->name;
  long long tabs = message.is_object() && message.contains("tabs") && message["tabs"].is_number_integer()
                       ? message["tabs"].get<long long>()
                       : 0;
  set_tail(m, progress_tail(phase, name, tabs, st._yibao_batch_remaining));
}

// The roster row a capture belongs to: the one of the number read from the
// query form (the current one first among rows of one number), else the target.
static std::optional<std::string> capture_owner(MainPage& m, const std::string& id_card) {
  auto& st = m.state<YibaoState>();
  // The target is used only when no number came along. A number that matches no row gives nullopt
  // instead, so the capture is not filed under whoever happens to be selected.
  if (id_card.empty()) return _yibao_target_rid(m);
  if (const RosterRow* cur = st._yibao_rows.find(st._yibao_current_rid); cur && text::strip(cur->id_card) == id_card)
    return cur->id;
  for (const auto& r : st._yibao_rows.rows())
    if (text::strip(r.id_card) == id_card) return r.id;
  return std::nullopt;
}

// Saves one capture, refreshes its row and decides who comes next. A run is therefore a chain and
// not a loop: each save arms a timer, the timer starts a query, and its capture leads back here. A
// return before the scheduling part ends the chain.
void _yibao_save_bundle(MainPage& m, const json& pages, const std::string& id_card) {
  auto& st = m.state<YibaoState>();
  // The destructor does the counting, so st.saves rises on each way out, early returns and failed
  // saves included. It tells that a call has finished, not that something was stored.
  struct Count {
    int& n;
    ~Count() { ++n; }
  } counted{st.saves};
  const std::optional<std::string> rid = capture_owner(m, id_card);
  if (!rid || !roster_row(m, *rid)) {
    if (!id_card.empty()) return info(m, "提示", "收录结果的身份证号不在名单中，未保存");
    return info(m, "提示", "请先选中左侧人员，或点「开始自动查询」");
  }
  RosterRow& row = *roster_row(m, *rid);
  const std::string number = text::strip(row.id_card);
  if (number.empty()) return info(m, "提示", "当前人无身份证号");

  auto store = page_store(m);
  json saved;
  try {
    saved = store->save_capture_bundle(json(row.id), row.name, number, row.group_name, row.phone, pages);
  } catch (const std::exception& e) {
    error(m, "收录失败", Api::_zh_err(e.what()));
    // No next person is scheduled after a failed save. The row is still 待查, so the search for
    // pending people would pick the same person again.
    st._yibao_batch_remaining = 0;
    return;
  }
  const std::string saved_status = text::strip(field(saved, "status"));
  const json saved_id = saved.is_object() ? saved.value("person_id", json(nullptr)) : json(nullptr);
  try {
    const json* stored = nullptr;
    // found must outlive stored, which points into it. The number is compared again because the
    // search may return other persons too.
    const json found = store->find_persons(number);
    for (const auto& p : found)
      if (text::strip(field(p, "id_card")) == number) {
        stored = &p;
        break;
      }
    if (stored) {
      take_stored(row, *stored, store->page_preview(*stored, 80));
      // The id returned by the save only fills a gap; the id of the stored record comes first.
      if (!row.db_person_id && saved_id.is_number_integer()) row.db_person_id = saved_id.get<long long>();
    } else if (saved_id.is_number_integer()) {
      row.db_person_id = saved_id.get<long long>();
    }
    row.status = !saved_status.empty() ? saved_status : stored ? text_or((*stored)["status"], "已收录") : "已收录";
  } catch (const std::exception&) {
    // The capture is already saved here, so failing to read it back costs only the refreshed
    // results. The row still gets a status and the run goes on.
    row.status = saved_status.empty() ? "已收录" : saved_status;
    if (saved_id.is_number_integer()) row.db_person_id = saved_id.get<long long>();
  }
  // Copied so that the lines below do not depend on the reference into the roster while the table
  // is refilled and the selection moves.
  const std::string name = row.name, status = row.status, this_rid = row.id;

  // Taken before the tails below replace the line, because run_ending needs to know whether the
  // old one mentioned 覆盖.
  const std::string previous_line = status_text(m);
  _yibao_fill_tree(m);
  select_row(m, this_rid);

  // In a batch of 5, the second save gives 2 done and 3 remaining, shown as 本批 2/5. In queue runs
  // the remaining count is already 0, and the queue length tells what is left.
  ++st._yibao_batch_done;
  if (st._yibao_batch_remaining > 0) --st._yibao_batch_remaining;

  const std::string batch = st._yibao_batch_total > 0 ? " · 本批 " + std::to_string(st._yibao_batch_done) + "/" +
                                                            std::to_string(st._yibao_batch_total)
                                                      : "";
  const std::string word = status == "查无" ? "查无" : "已收录";
  const json counts = saved.is_object() ? saved.value("counts", json::object()) : json::object();
  const std::string c1 = std::to_string(count_of(counts, "insure")), c2 = std::to_string(count_of(counts, "resident_fee")),
                    c3 = std::to_string(count_of(counts, "national_insure"));
  const int next_ms = timings().next_person_ms;
  // One continuation is chosen: retry queue, household queue, then pending people. A stop request
  // blocks all three, so the person just saved gets the closing line. The functions called by the
  // timers test the stop flag again, so a stop during the pause also holds.
  if (!st._yibao_retry_queue.empty() && !st._yibao_batch_stop) {
    set_tail(m, word + "「" + name + "」" + batch + "，未查到剩余 " + std::to_string(st._yibao_retry_queue.size()) + " 人…");
    return later(m, next_ms, [](MainPage& p) { _yibao_open_next_retry_queue(p); });
  }
  if (!st._yibao_hh_queue.empty() && !st._yibao_batch_stop) {
    set_tail(m, "已覆盖「" + name + "」" + batch + "，本户剩余 " + std::to_string(st._yibao_hh_queue.size()) + " 人…");
    return later(m, next_ms, [](MainPage& p) { _yibao_open_next_hh_queue(p); });
  }
  if (st._yibao_batch_remaining > 0 && !st._yibao_batch_stop) {
    set_tail(m, word + "「" + name + "」参保" + c1 + "·缴费" + c2 + "·全国" + c3 + batch + "，继续下一位…");
    return later(m, next_ms, [](MainPage& p) { _yibao_open_next_pending_silent(p); });
  }
  st._yibao_batch_remaining = 0;
  RunEnd e;
  e.stopped = st._yibao_batch_stop;
  // A single query runs with a total of 0. Its done count of 1 then passes the all_done test,
  // which is why has_total is handed over separately.
  e.has_total = st._yibao_batch_total > 0;
  e.all_done = st._yibao_batch_done >= st._yibao_batch_total;
  e.queues_empty = st._yibao_hh_queue.empty() && st._yibao_retry_queue.empty();
  e.overwrite_mentioned = previous_line.find("覆盖") != std::string::npos;
  e.household_mode = st._yibao_hh_mode;
  e.retry_mode = st._yibao_retry_mode;
  e.retry_queue_empty = st._yibao_retry_queue.empty();
  const std::string ending = run_ending(e);
  // The modes are cleared only after run_ending has read them, and only with empty queues; cleared
  // earlier, the line would lose its household or retry ending.
  if (e.retry_mode && e.retry_queue_empty) st._yibao_retry_mode = false;
  if (e.queues_empty) st._yibao_hh_mode = false;
  set_tail(m, word + "「" + name + "」参保" + c1 + "行·缴费" + c2 + "行·全国" + c3 + "行" + ending + batch);
}

// ---- runs ------------------------------------------------------------------

void _yibao_start_auto_batch(MainPage& m) {
  auto& st = m.state<YibaoState>();
  if (st._yibao_rows.empty()) return info(m, "提示", "请先「加载名单」");
  _yibao_sync_prefs(m);
  const int n = _yibao_batch_size(m);
  // Asked before the state is reset, so answering no leaves a run in progress untouched.
  if (n > 10 &&
      !ask(m, "确认", "本批将自动查询 " + std::to_string(n) + " 人。\n\n一次查询过多容易触发风控导致账号被封，建议每批不超过 10 人。\n是否仍要继续？"))
    return;
  // The queues of other runs must be emptied here: _yibao_save_bundle looks at them first and
  // would carry on with leftover people instead of this batch.
  st._yibao_batch_stop = false;
  st._yibao_retry_queue.clear();
  st._yibao_retry_mode = false;
  st._yibao_hh_queue.clear();
  st._yibao_hh_mode = false;
  st._yibao_batch_total = n;
  st._yibao_batch_done = 0;
  // n is an upper limit. With 3 pending people and n = 5, the fourth search finds nobody, the
  // remaining 2 are dropped and the line reports 3 done.
  st._yibao_batch_remaining = n;
  set_tail(m, "开始自动查询，本批最多 " + std::to_string(n) + " 人", kBase);
  _yibao_open_next_pending_silent(m, true);
}

// Searches from the top each time and keeps no position. The run moves on because a saved row
// normally has a status other than 待查.
void _yibao_open_next_pending_silent(MainPage& m, bool from_start) {
  auto& st = m.state<YibaoState>();
  if (st._yibao_batch_stop) {
    st._yibao_batch_remaining = 0;
    return;
  }
  if (st._yibao_batch_remaining <= 0) return;
  const RosterRow* next = nullptr;
  for (const auto& r : st._yibao_rows.rows())
    if (r.value("status") == "待查") {
      next = &r;
      break;
    }
  if (!next) {
    st._yibao_batch_remaining = 0;
    // Right after the user's click an empty roster search gets a dialog; in the middle of a run it
    // only changes the status line.
    if (from_start) return info(m, "完成", "没有「待查」记录了");
    return set_tail(m, "待查已空，本批实际完成 " + std::to_string(st._yibao_batch_done) + " 人");
  }
  // Copied while next still points at the row, before selecting and querying run other code.
  const std::string rid = next->id;
  select_row(m, rid);
  _yibao_start_query_capture(m, rid, false);
}

// Does not interrupt the query under way: its capture is still saved, and the stop flag then
// prevents the next person. The household queue is emptied by _yibao_open_next_hh_queue if that is
// waiting, or by the next start.
void _yibao_stop_auto_batch(MainPage& m) {
  auto& st = m.state<YibaoState>();
  st._yibao_batch_stop = true;
  st._yibao_batch_remaining = 0;
  st._yibao_retry_queue.clear();
  // Must be cleared with the queue: run_ending reads retry mode with an empty queue as a finished
  // retry, which would hide the stopped ending.
  st._yibao_retry_mode = false;
  set_tail(m, "已请求停止（当前人收完后不再下一位）");
}

void _yibao_query_household_overwrite(MainPage& m) {
  auto& st = m.state<YibaoState>();
  _yibao_sync_prefs(m);
  const auto sel = _yibao_selected_ids(m);
  if (sel.empty()) return info(m, "提示", "请先选中本户任一人，将从本户第一人起整户查询并覆盖");
  const RosterRow* first = roster_row(m, sel.front());
  const std::string hid = first ? text::strip(first->household_id) : "";
  // A household id of "0" counts as no household, like a blank one.
  if (hid.empty() || hid == "0") return info(m, "提示", "选中人员没有关联户籍户，无法整户查询");
  // Copied now because first points into the roster, and the put below may reallocate the rows.
  const std::string group = first->group_name;

  std::vector<Member> members;
  try {
    json d = m.http().get("/api/households/" + hid + "/dossier", {{"online", "true"}, {"lite", "true"}});
    if (d.is_object() && d.contains("members") && d["members"].is_array())
      for (const auto& r : d["members"])
        members.push_back({field(r, "id"), field(r, "name"), field(r, "id_card"), field(r, "phone"), field(r, "relation"),
                           field(r, "sort_order")});
  } catch (const std::exception&) {
    // Members read before the failure are thrown away, so the fallback to the loaded items starts
    // from an empty list and does not mix two sources.
    members.clear();
  }
  if (members.empty())
    for (const auto& it : st._yibao_items)
      if (text::strip(field(it, "household_id")) == hid)
        members.push_back({field(it, "id"), field(it, "name"), field(it, "id_card"), field(it, "phone"),
                           field(it, "relation"), field(it, "sort_order")});
  // The id is the key in both the roster and the queue, so a member without one could not be
  // queried.
  std::erase_if(members, [](const Member& mb) { return text::strip(mb.id).empty(); });
  members = order_members(std::move(members));
  if (members.empty()) return info(m, "提示", "未找到本户成员");
  bool added = false;
  for (const auto& mb : members) {
    // A present row keeps its results until its own capture arrives. Missing members get a pending
    // row, because the query step takes the number from the roster. These rows stay even if the
    // question below is answered with no.
    if (st._yibao_rows.contains(mb.id)) continue;
    RosterRow r;
    r.id = mb.id;
    r.household_id = hid;
    r.name = mb.name;
    r.id_card = mb.id_card;
    r.phone = mb.phone;
    r.group_name = group;
    r.status = "待查";
    r.note = "本户重查";
    st._yibao_rows.put(std::move(r));
    added = true;
  }
  if (added) _yibao_fill_tree(m);
  const std::string n = std::to_string(members.size());
  if (!ask_overwrite(m, "确认覆盖", "将从「" + members.front().name + "」起，对本户共 " + n + " 人重新查询医保并覆盖已有收录：\n\n" +
                              member_names(members) + "\n\n是否继续？"))
    return;
  st._yibao_batch_stop = false;
  st._yibao_hh_mode = true;
  st._yibao_hh_queue.clear();
  for (const auto& mb : members) st._yibao_hh_queue.push_back(mb.id);
  st._yibao_retry_mode = false;
  st._yibao_retry_queue.clear();
  st._yibao_batch_total = int(members.size());
  st._yibao_batch_done = 0;
  // Stays 0 so that the queue alone drives the run. A positive count would make _yibao_save_bundle
  // go on to pending people outside the household once the queue is empty.
  st._yibao_batch_remaining = 0;
  if (st.yibao_summary) st.yibao_summary->setText(q("本户覆盖查询 0/" + n + "（从头）"));
  _yibao_open_next_hh_queue(m);
}

namespace {

// Takes the next person of a queue: selected and shown when on the table, and queried.
void take_next(MainPage& m, std::deque<std::string>& queue) {
  // The queue must not be empty. The id is copied before pop_front destroys it, and popping before
  // the query makes the queue length the number of people still to come, as the status lines show
  // it.
  const std::string rid = queue.front();
  queue.pop_front();
  select_row(m, rid);
  _yibao_start_query_capture(m, rid, false);
}

}  // namespace

void _yibao_open_next_hh_queue(MainPage& m) {
  auto& st = m.state<YibaoState>();
  if (st._yibao_batch_stop) {
    st._yibao_hh_queue.clear();
    return;
  }
  // Not the usual end of the run: _yibao_save_bundle schedules this step only while people are
  // queued and writes the last line itself. It is reached when the queue was emptied during the
  // pause.
  if (st._yibao_hh_queue.empty()) {
    if (st.yibao_summary)
      st.yibao_summary->setText(q("本户覆盖查询完成 " + std::to_string(st._yibao_batch_done) + "/" +
                                  std::to_string(st._yibao_batch_total)));
    return;
  }
  take_next(m, st._yibao_hh_queue);
}

void _yibao_retry_not_found(MainPage& m) {
  auto& st = m.state<YibaoState>();
  if (st._yibao_rows.empty()) return info(m, "提示", "请先「加载名单」");
  std::vector<std::string> pool;
  for (const auto& r : st._yibao_rows.rows())
    if (needs_retry(r)) pool.push_back(r.id);
  if (pool.empty()) return info(m, "提示", "没有未查到的人（待查 / 查无 / 已收录但无内容）");
  _yibao_sync_prefs(m);
  const int n = _yibao_batch_size(m);
  const std::string ns = std::to_string(n), ms = std::to_string(pool.size());
  const std::string question =
      n > 10 ? "本批将重查未查到的人员，最多 " + ns + " 人（共有 " + ms + " 人待重查）。\n\n一次查询过多容易触发风控，建议每批不超过 10 人。\n是否仍要继续？"
             : "将重查未查到的人员，本批最多 " + ns + " 人（共 " + ms + " 人）。\n已有正常医保数据的人不会再查。是否继续？";
  if (!ask(m, "确认", question)) return;
  // Takes the first n in roster order: with 40 people and n = 10, ten are queued and the line
  // shows 0/10 with 40 in the pool. The min keeps the end iterator inside the pool when it is
  // smaller than n.
  st._yibao_retry_queue.assign(pool.begin(), pool.begin() + std::min<size_t>(pool.size(), size_t(n)));
  st._yibao_batch_stop = false;
  st._yibao_hh_mode = false;
  st._yibao_hh_queue.clear();
  st._yibao_retry_mode = true;
  st._yibao_batch_total = int(st._yibao_retry_queue.size());
  st._yibao_batch_done = 0;
  // Kept at 0 as in the household run, so the chain ends with the queue and does not run on into
  // the pending search.
  st._yibao_batch_remaining = 0;
  set_tail(m, "重查未查到 0/" + std::to_string(st._yibao_retry_queue.size()) + "（池中共 " + ms + " 人）", kBase);
  _yibao_open_next_retry_queue(m);
}

void _yibao_open_next_retry_queue(MainPage& m) {
  auto& st = m.state<YibaoState>();
  if (st._yibao_batch_stop) {
    st._yibao_retry_queue.clear();
    st._yibao_retry_mode = false;
    return;
  }
  if (st._yibao_retry_queue.empty()) {
    st._yibao_retry_mode = false;
    if (st.yibao_summary)
      st.yibao_summary->setText(q("重查未查到完成 " + std::to_string(st._yibao_batch_done) + "/" +
                                  std::to_string(st._yibao_batch_total)));
    return;
  }
  take_next(m, st._yibao_retry_queue);
}

namespace {

// Used before a single query. With no queue and nothing remaining, its save has nobody to continue
// with, and the total of 0 leaves the batch count out of the line. An earlier stop request is
// lifted as well.
void clear_runs(YibaoState& st) {
  st._yibao_hh_queue.clear();
  st._yibao_retry_queue.clear();
  st._yibao_hh_mode = st._yibao_retry_mode = false;
  st._yibao_batch_total = st._yibao_batch_done = st._yibao_batch_remaining = 0;
  st._yibao_batch_stop = false;
}

}  // namespace

void _yibao_requery_selected(MainPage& m) {
  auto& st = m.state<YibaoState>();
  _yibao_sync_prefs(m);
  const auto sel = _yibao_selected_ids(m);
  if (sel.empty()) return info(m, "提示", "请先在左侧名单中点选要重查的那一个人");
  if (sel.size() > 1) return info(m, "提示", "一次只能重查一个人，请只选中一行");
  const RosterRow* r = roster_row(m, sel.front());
  if (!r) return;
  const std::string name = text::strip(r->name).empty() ? "此人" : r->name;
  if (text::strip(r->id_card).empty()) return info(m, "提示", "「" + name + "」没有身份证号，无法查询");
  if (!ask_overwrite(m, "重查此人", "将对「" + name + "」重新查询医保，并覆盖原结果。\n当前状态：" + r->value("status") +
                              "\n\n有资料也会再查一遍。是否继续？"))
    return;
  // Comes after the question, so answering no keeps a run in progress. Answering yes gives that
  // run up in favour of this one person.
  clear_runs(st);
  const std::string rid = r->id;
  select_row(m, rid);
  set_tail(m, "正在重查「" + name + "」…", kBase);
  _yibao_start_query_capture(m, rid, false);
}

// Asks nothing before querying, unlike _yibao_requery_selected, and accepts several selected rows
// by taking the first, or the current person when none is selected.
void _yibao_trigger_full_auto(MainPage& m) {
  auto rid = _yibao_target_rid(m);
  if (!rid) return info(m, "提示", "请先选中左侧人员，或点「开始自动查询」");
  clear_runs(m.state<YibaoState>());
  _yibao_start_query_capture(m, *rid, false);
}

void _yibao_copy_id_card(MainPage& m) {
  const auto sel = _yibao_selected_ids(m);
  if (sel.empty()) return info(m, "提示", "请先选中一行");
  const RosterRow* r = roster_row(m, sel.front());
  std::string text = r ? text::strip(r->id_card) : "";
  // The name stands in for a missing number, so the closing message shows the text that was
  // copied.
  if (text.empty() && r) text = text::strip(r->name);
  if (text.empty()) return info(m, "提示", "无身份证/姓名可复制");
  if (!_yibao_copy_text(m, text)) return error(m, "失败", "无法写入剪贴板");
  info(m, "已复制", text);
}

// ---- the detail window -----------------------------------------------------

void _yibao_view_detail(MainPage& m) {
  auto rid = _yibao_target_rid(m);
  const RosterRow* r = rid ? roster_row(m, *rid) : nullptr;
  if (!r) return info(m, "提示", "请先选中一行");
  // The stored id goes along because a masked number alone cannot identify one person.
  _yibao_show_detail_by_id_card(m, r->id_card, r->name, r->db_person_id);
}

namespace {

// The stored detail of a person whose number the user sees masked: by the
// stored id when known, else the stored person of that masked number and name.
json masked_detail(yibao::Store& store, const std::string& id_card, const std::string& name,
                   std::optional<long long> person_id) {
  // Two people may share a masked number, so without an id the name has to match as well, and the
  // first match is taken. Null means that nothing was found, which the caller reports as not yet
  // collected.
  if (person_id) return store.get_person(*person_id);
  for (const auto& p : store.find_persons(name))
    if (field(p, "id_card") == id_card && field(p, "name") == name && p.contains("id") && p["id"].is_number_integer())
      return store.get_person(p["id"].get<long long>());
  return nullptr;
}

}  // namespace

void _yibao_show_detail_by_id_card(MainPage& m, const std::string& id_card, const std::string& name,
                                   std::optional<long long> person_id) {
  if (!yibao_enabled()) return info(m, "提示", "Win7 版不含湘医保核对");
  const std::string number = text::strip(id_card);
  if (number.empty()) return info(m, "提示", "无身份证号，无法查看医保结果");
  auto store = page_store(m);
  try {
    // A failure here is not shown; the read below reports its own errors.
    store->ensure_schema();
  } catch (const std::exception&) {
  }
  json detail;
  try {
    detail = is_masked(number) ? masked_detail(*store, number, name, person_id) : store->get_person_by_id_card(number);
  } catch (const std::exception& e) {
    return error(m, "错误", Api::_zh_err(e.what()));
  }
  const json person = detail.is_object() ? detail.value("person", json(nullptr)) : json(nullptr);
  if (!person.is_object())
    return info(m, "医保结果", (text::strip(name).empty() ? std::string("此人") : name) +
                                  " 尚未收录医保查询结果。\n请到「湘医保核对」加载名单后查询收录。");

  auto& st = m.state<YibaoState>();
  // Closing the earlier window keeps one detail window at a time; WA_DeleteOnClose then lets Qt
  // delete it.
  if (st.detail) st.detail->close();
  const std::string shown_name = !text::strip(name).empty() ? name : field(person, "name");
  auto* win = new QDialog(m.window());
  st.detail = win;
  win->setAttribute(Qt::WA_DeleteOnClose);
  win->setModal(true);
  win->setObjectName("yibao_detail");
  win->setWindowTitle(q("医保收录明细 · " + shown_name + " " + number));
  const QScreen* screen = m.screen() ? m.screen() : QGuiApplication::primaryScreen();
  // Without a screen the width is 0, which detail_width counts as 1400. On a 1024 wide screen it
  // returns 984, and the max below raises that to the 1100 minimum.
  const int sw = screen ? screen->availableGeometry().width() : 0;
  win->setMinimumSize(1100, 520);
  win->resize(std::max(1100, detail_width(sw)), 680);

  // The layout, labels and tabs have the window as parent, so Qt frees them with it and nothing is
  // deleted by hand here.
  auto* col = new QVBoxLayout(win);
  col->setContentsMargins(14, 12, 14, 12);
  col->setSpacing(8);
  const std::string gap = "\u3000";
  const std::string head = text_or(person["name"], name) + gap + text_or(person["id_card"], number) + gap +
                           text_of(person.value("group_name", json(""))) + gap + "状态：" +
                           text_of(person.value("status", json(""))) + gap + "收录：" +
                           text_of(person.value("captured_at", json("")));
  QLabel* head_label = plain_label(q(head), win, _font(13, Weight::bold), C.ink);
  head_label->setObjectName("yibao_detail_head");
  head_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  col->addWidget(head_label);

  auto* tabs = new QTabWidget(win);
  tabs->setObjectName("yibao_detail_tabs");
  const json pages = detail.value("pages", json::object());
  bool any_rows = false;
  // Each page spec gets a tab, in the given order, even when nothing is stored for it. A missing
  // page or one that is not an array becomes an empty table.
  for (const auto& page : store->page_specs()) {
    const json rows = pages.is_object() && pages.contains(page.key) && pages[page.key].is_array() ? pages[page.key]
                                                                                                 : json::array();
    any_rows = any_rows || !rows.empty();
    auto* table = new QTableWidget(int(rows.size()), int(page.columns.size()), tabs);
    table->setObjectName(q("yibao_detail_" + page.key));
    QStringList heads;
    for (const auto& c : page.columns) heads << q(c);
    table->setHorizontalHeaderLabels(heads);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->horizontalHeader()->setMinimumSectionSize(90);
    // The last column takes up the space left over, so the width set for it below gives way when
    // the table is wider than its columns.
    table->horizontalHeader()->setStretchLastSection(true);
    for (int c = 0; c < int(page.columns.size()); ++c)
      table->setColumnWidth(c, detail_column_width(page.columns[size_t(c)]));
    // The column captions double as the JSON keys of the rows, so renaming a caption without the
    // stored key leaves its column blank. setItem hands each item over to the table.
    for (int r = 0; r < int(rows.size()); ++r)
      for (int c = 0; c < int(page.columns.size()); ++c)
        table->setItem(r, c, new QTableWidgetItem(q(field(rows[size_t(r)], page.columns[size_t(c)].c_str()))));
    tabs->addTab(table, q(page.label));
  }
  col->addWidget(tabs, 1);
  // Shown only when the pages are all empty; a single row on one of them is enough to leave it
  // out.
  if (!any_rows) {
    QLabel* note = plain_label(QStringLiteral("已收录此人，但三页均无「正常参保」行（可能全部为暂停）。"), win, _font(12), "#B45309");
    note->setObjectName("yibao_detail_note");
    col->addWidget(note);
  }
  // show returns at once although the window is modal, so the window must live on the heap and
  // outlast this function.
  win->show();
}

// ---- installation ------------------------------------------------------------

void install_yibao_check(MainPageOps& ops) {
  install_api_store();
  ops.yibao_set_embed_visible.replace([](MainPage& m, bool visible) { _yibao_set_embed_visible(m, visible); });
  // This hook carries no stored id, so a masked number is resolved through the search by name.
  ops.yibao_show_detail_by_id_card.replace(
      [](MainPage& m, const std::string& id_card, const std::string& name) { _yibao_show_detail_by_id_card(m, id_card, name); });
  PageSpec entry{[](MainPage& m, QWidget* page) { _build_yibao_check_tab(m, page); },
                 [](MainPage& m) {
                   _yibao_init_expect_place(m);
                   load_yibao_check(m);
                 },
                 {}};
  // The application's own ops go through register_page. Another ops object gets the entry in its
  // own page map, which leaves the registered pages alone.
  if (&ops == &MainPage::ops())
    MainPage::register_page("yibao_check", std::move(entry));
  else
    ops.pages["yibao_check"] = std::move(entry);
}

}  // namespace velso::client::yibao_check
