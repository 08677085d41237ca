// The family-link dialogs on the main page.
#include "client/links/links.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/links/link_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"

namespace velso::client::links {

namespace {

using forms::text_of;

// Runs three flows on a resident's family links: linking one relative by hand, writing suggested
// links in bulk, and removing one link. Both dialogs open with a loading line, read from the
// server on a worker and fill the same window when the reply arrives. Their state sits in a
// shared_ptr handed to keep_with for the window, while the callbacks hold it weakly and do nothing
// once it is gone. A successful change closes the dialog, if there is one, and opens the
// resident's card anew.
std::string family_path(long long rid) { return "/api/residents/" + std::to_string(rid) + "/family"; }
std::string links_path(long long rid) { return "/api/residents/" + std::to_string(rid) + "/family-links"; }

// Closes the card window when given and opens the resident's card anew.
void reopen_card(MainPage& m, long long rid, QPointer<QWidget> win) {
  // The QPointer turns null when the card is destroyed, so a card that went away during the write
  // is skipped and the new one opens all the same.
  if (win) win->close();
  m.open_resident_card(rid);
}

QLabel* line_label(QWidget* box, const QString& text, int size, const std::string& colour) {
  QLabel* l = wrap_label(text, box, _font(size), colour, 460);
  l->setContentsMargins(10, 8, 10, 0);
  forms::column(box)->addWidget(l);
  return l;
}

// A read failure shown in place of the loading line and in an error box.
void show_read_failure(MainPage& m, QDialog* win, QLabel* loading, const std::string& error) {
  QString text = q(Api::_zh_err(error));
  // The text stays in the dialog after the error box is dismissed, so the window still tells why
  // it has no form.
  if (loading) loading->setText(text);
  m.services().show_error(win, QStringLiteral("错误"), text);
}

// State of one manual dialog, shared by the read callback, the candidate box's handler and the
// save button. The widget pointers stay null until fill_manual builds the form, so a null who
// means there is nothing to save yet. Entry i of the who box stands for candidates[i], so the two
// must keep the same order and length.
struct ManualState {
  QPointer<QDialog> win;
  EntryStore entries;
  json candidates = json::array();
  std::vector<std::string> options;
  QComboBox* who = nullptr;
  QComboBox* relation = nullptr;
  QLabel* hint = nullptr;
};

// Rebuilds the choices from options each time, which drops a suggestion put in front for the
// candidate chosen before. The items go in before the text is set, because a box that is not
// editable can only select a text it already lists.
void set_relation(ManualState& st, const std::string& suggestion) {
  RelationBox b = relation_box(st.options, suggestion);
  st.relation->clear();
  st.relation->addItems(forms::qlist(b.choices));
  st.relation->setCurrentText(q(b.preset));
}

void fill_manual(ManualState& st, QLabel* loading, const json& family, QWidget* box) {
  st.options = relation_options(family);
  // When the reply has no candidates array, the empty array from the struct stays and the check
  // below shows the message instead of a form.
  if (family.is_object() && family.contains("candidates") && family["candidates"].is_array())
    st.candidates = family["candidates"];
  if (st.candidates.empty()) {
    loading->setText(QStringLiteral("本户暂无其他成员可关联。可先在户籍户中新增成员。"));
    loading->setFont(_font(13));
    loading->setStyleSheet(QStringLiteral("color: #8B3A3A; background: transparent;"));
    return;
  }
  loading->hide();
  QStringList labels;
  for (const auto& c : st.candidates) labels << q(candidate_label(c));
  // candidates has at least one entry here, so the index is valid. With suggestions "", "子" and
  // "女" it is 1, and the form opens on that person with 子 preset.
  const size_t first = preset_candidate(st.candidates);
  const std::string suggestion = suggestion_of(st.candidates[first]);

  forms::caption(box, QStringLiteral("选择关联人*"));
  st.who = forms::choice_box(box, labels, 440, false);
  st.who->setObjectName("candidate_box");
  // Set before the handler below is connected, so this choice does not fire it. The relation and
  // the hint for the first candidate are filled in directly instead.
  st.who->setCurrentIndex(static_cast<int>(first));
  forms::add_field_widget(box, st.who);

  forms::caption(box, QStringLiteral("对方相对本人的关系*"));
  st.relation = forms::choice_box(box, {}, 200);
  st.relation->setObjectName("relation_box");
  forms::add_field_widget(box, st.relation);
  set_relation(st, suggestion);
  st.hint = plain_label(q(relation_hint(suggestion, true)), box, _font(11), C.muted);
  st.hint->setObjectName("relation_hint");
  st.hint->setContentsMargins(10, 4, 10, 0);
  forms::column(box)->addWidget(st.hint);

  _entry(box, QStringLiteral("备注"), st.entries, QStringLiteral("remark"), 420);
  st.entries[QStringLiteral("remark")]->setObjectName("entry_remark");

  // The handler uses this plain pointer, so the state must live as long as the box can send
  // signals. That is why family_link_dialog hands the state to keep_with.
  ManualState* s = &st;
  // Connected last, because the handler uses the relation box and the hint without a null check.
  QObject::connect(st.who, qOverload<int>(&QComboBox::currentIndexChanged), st.who, [s](int i) {
    // Qt reports index -1 when a combo box has no current item, and -1 must not reach the array.
    if (i < 0 || static_cast<size_t>(i) >= s->candidates.size()) return;
    std::string g = suggestion_of(s->candidates[static_cast<size_t>(i)]);
    // A candidate without a suggestion leaves the relation box as it is; only the hint changes,
    // asking for a choice by hand.
    if (!g.empty()) set_relation(*s, g);
    s->hint->setText(q(relation_hint(g, false)));
  });
}

void save_manual(MainPage& m, ManualState& st, long long rid, QPointer<QWidget> card) {
  UiServices& ui = m.services();
  // who is null while the read still runs, after it failed, or when the household has no
  // candidates. All three end in the same message as a missing choice.
  int i = st.who ? st.who->currentIndex() : -1;
  if (i < 0 || static_cast<size_t>(i) >= st.candidates.size())
    return ui.show_error(st.win, QStringLiteral("失败"), QStringLiteral("请选择关联人"));
  // An id that is not a whole number is refused here, before any request is sent.
  auto related = forms::parse_whole(text_of(st.candidates[static_cast<size_t>(i)], "id"));
  if (!related) return ui.show_error(st.win, QStringLiteral("失败"), QStringLiteral("请选择关联人"));
  std::string relation = text::strip(st.relation->currentText().toStdString());
  std::string remark = text::strip(st.entries[QStringLiteral("remark")]->text().toStdString());
  try {
    // Posted directly rather than through a worker, so a failure is caught right here and the
    // dialog stays open with its fields kept for another try.
    m.http().post(links_path(rid), link_body(*related, relation, remark));
  } catch (const std::exception& e) {
    return ui.show_error(st.win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
  }
  // The dialog closes first, so the message is put over the main page and not over a closing
  // window.
  st.win->close();
  ui.show_info(&m, QStringLiteral("完成"), QStringLiteral("已关联（并自动写入对方反向关系）"));
  reopen_card(m, rid, card);
}

// One suggestion on screen. The id and the relation are kept from the reply, so a write never has
// to read them back from the label. The check box belongs to its row's frame, not to this struct.
struct SmartRow {
  long long related_id = 0;
  std::string relation;
  QCheckBox* box = nullptr;
};

// State of one smart dialog: fill_smart appends the rows, and the two write functions share busy.
// Either one raises it before its worker starts and the completion callback lowers it, so a second
// click on either button during a write does nothing.
struct SmartState {
  QPointer<QDialog> win;
  std::vector<SmartRow> rows;
  bool busy = false;
};

// What the write loop did: how many of the posted rows were written, and
// the failure that stopped it.
struct WriteResult {
  // The posts run in order and stop at the first failure, so this is also the index of the body
  // that failed. With three bodies and a failure on the second it is 1.
  size_t written = 0;
  std::string error;
};

// Posts the ticked rows one after another in a single worker job. If rows 0, 2 and 3 are ticked
// and the second post fails, row 0 is unticked and disabled, rows 2 and 3 stay ticked, and the
// next click posts just those two.
void write_ticked(MainPage& m, const std::shared_ptr<SmartState>& st, long long rid, QPointer<QWidget> card) {
  if (st->busy) return;
  std::vector<size_t> ticked;
  // A disabled box marks a row written by an earlier attempt, so it is left out even if it were
  // ticked.
  for (size_t i = 0; i < st->rows.size(); ++i)
    if (st->rows[i].box->isEnabled() && st->rows[i].box->isChecked()) ticked.push_back(i);
  if (ticked.empty()) return m.services().show_warning(st->win, QStringLiteral("提示"), QStringLiteral("请至少勾选一条"));
  // The bodies are built before the worker starts, so the job works on its own copies and touches
  // neither the widgets nor the rows.
  std::vector<json> bodies;
  for (size_t i : ticked) bodies.push_back(link_body(st->rows[i].related_id, st->rows[i].relation, kSmartRemark));
  st->busy = true;
  Api* api = &m.http();
  MainPage* mp = &m;
  std::weak_ptr<SmartState> weak = st;
  run_in_worker(
      st->win.data(),
      [api, rid, bodies] {
        WriteResult r;
        try {
          for (const auto& b : bodies) {
            api->post(links_path(rid), b);
            ++r.written;
          }
        } catch (const std::exception& e) {
          // The failure travels inside the result. Letting the exception leave the job would lose
          // the number of rows already written, which the callback needs to untick them.
          r.error = e.what();
        }
        return r;
      },
      [mp, weak, ticked, rid, card](Outcome<WriteResult> out) {
        auto s = weak.lock();
        if (!s) return;
        s->busy = false;
        // When the job itself failed there is no count, so no row is taken as written.
        WriteResult r = out.ok() ? *out.value : WriteResult{0, out.error};
        // Rows written stay written: untick them so a retry posts only the rest.
        for (size_t k = 0; k < r.written && k < ticked.size(); ++k) {
          QCheckBox* b = s->rows[ticked[k]].box;
          b->setChecked(false);
          b->setEnabled(false);
        }
        if (!r.error.empty())
          return mp->services().show_error(s->win, QStringLiteral("失败"), q(Api::_zh_err(r.error)));
        s->win->close();
        mp->services().show_info(mp, QStringLiteral("完成"), QStringLiteral("已写入 %1 条关联").arg(r.written));
        reopen_card(*mp, rid, card);
      });
}

// Has the server work out and write the links itself. No body is sent and the ticks on screen play
// no part, so unticked suggestions can be written too.
void write_all(MainPage& m, const std::shared_ptr<SmartState>& st, long long rid, QPointer<QWidget> card) {
  if (st->busy) return;
  st->busy = true;
  Api* api = &m.http();
  MainPage* mp = &m;
  std::weak_ptr<SmartState> weak = st;
  run_in_worker(
      st->win.data(), [api, rid] { return api->post(links_path(rid) + "/smart-suggest?apply=true"); },
      [mp, weak, rid, card](Outcome<json> out) {
        auto s = weak.lock();
        if (!s) return;
        s->busy = false;
        if (!out.ok()) return mp->services().show_error(s->win, QStringLiteral("失败"), q(Api::_zh_err(out.error)));
        // The number comes from the reply, since the client does not know how many links the
        // server wrote. A missing number shows as 0.
        std::string created = text_of(*out.value, "created");
        s->win->close();
        mp->services().show_info(mp, QStringLiteral("完成"),
                                 q("已写入" + (created.empty() ? std::string("0") : created) + "条关联"));
        reopen_card(*mp, rid, card);
      });
}

// Turns the loading line into a heading and adds the rows and the write buttons. Without
// suggestions it returns before any button is made, so neither write can be started from an empty
// dialog.
void fill_smart(MainPage& m, const std::shared_ptr<SmartState>& st, DialogShell sh, QLabel* loading, const json& reply,
                long long rid, QPointer<QWidget> card) {
  json items = reply.is_object() && reply.contains("suggestions") && reply["suggestions"].is_array()
                   ? reply["suggestions"]
                   : json::array();
  if (items.empty()) {
    loading->setText(QStringLiteral("暂无新的可推断关联。\n请确认本户成员已填写「与户主关系」（户主/配偶/子/女/父/母等）。"));
    loading->setFont(_font(13));
    loading->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(C.ink2)));
    return;
  }
  loading->setText(QStringLiteral("建议新增 %1 条（已有绑定不会改动）。请勾选后写入：").arg(items.size()));
  QWidget* inner = nullptr;
  QScrollArea* scroll = transparent_scroll(sh.box, &inner);
  scroll->setFixedHeight(320);
  forms::column(sh.box)->addWidget(scroll);
  auto* col = fresh_layout<QVBoxLayout>(inner);
  col->setContentsMargins(10, 6, 10, 6);
  col->setSpacing(6);
  for (const auto& s : items) {
    auto id = forms::parse_whole(text_of(s, "related_id"));
    // A link cannot be posted without a whole-number id, so such a suggestion gets neither a row
    // on screen nor an entry in rows.
    if (!id) continue;
    auto* f = new QFrame(inner);
    style_panel(f, C.stat, 8);
    auto* l = new QHBoxLayout(f);
    l->setContentsMargins(10, 6, 10, 6);
    auto* box = new QCheckBox(q(smart_row_text(s)), f);
    box->setFont(_font(12));
    // Ticked from the start, so the user takes out what is wrong rather than picking what is
    // right.
    box->setChecked(true);
    l->addWidget(box);
    col->addWidget(f);
    st->rows.push_back({*id, text_of(s, "relation"), box});
  }
  col->addStretch(1);

  // The buttons go into the footer when the card has one, else into the card itself. Either way
  // they lie outside the scroll area and stay in view with a long list.
  QWidget* host = sh.card->_footer ? sh.card->_footer : static_cast<QWidget*>(sh.card);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(18, 14, 18, 14);
  QPushButton* ticked = forms::tone_button(QStringLiteral("写入勾选"), host, Tone::accent, 36);
  QPushButton* all = forms::tone_button(QStringLiteral("全部写入"), host, Tone::soft, 36);
  row->addWidget(ticked);
  row->addWidget(all);
  row->addStretch(1);
  forms::column(host)->addLayout(row);
  MainPage* mp = &m;
  // The buttons belong to the window whose state this is, so they hold it weakly and do not keep
  // it alive themselves.
  std::weak_ptr<SmartState> weak = st;
  QObject::connect(ticked, &QPushButton::clicked, ticked, [mp, weak, rid, card] {
    if (auto s = weak.lock()) write_ticked(*mp, s, rid, card);
  });
  QObject::connect(all, &QPushButton::clicked, all, [mp, weak, rid, card] {
    if (auto s = weak.lock()) write_all(*mp, s, rid, card);
  });
}

}  // namespace

// Opens the dialog at once and fills it when the candidates arrive. Until keep_with takes st, the
// local shared_ptr is its sole owner; without that call the state would die on return, and both
// the read callback and the save button would find nothing. refresh_win may be null, in which case
// no card is closed before the new one opens.
void family_link_dialog(MainPage& m, long long rid, QWidget* refresh_win) {
  auto st = std::make_shared<ManualState>();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("手动关联家人"), QStringLiteral("520x460"));
  st->win = sh.window;
  QLabel* loading = line_label(sh.box, QStringLiteral("加载候选人…"), 12, C.muted);
  loading->setObjectName("loading_line");
  QPointer<QWidget> card(refresh_win);
  MainPage* mp = &m;
  std::weak_ptr<ManualState> weak = st;
  // The label is guarded apart from the state, because the callback writes to it and the state
  // could still be alive when the label is not.
  QPointer<QLabel> lp(loading);
  QWidget* box = sh.box;
  Api* api = &m.http();
  run_in_worker(
      sh.window, [api, rid] { return api->get(family_path(rid), {{"online", "true"}}); },
      [mp, weak, lp, box](Outcome<json> out) {
        auto s = weak.lock();
        if (!s || !lp) return;
        if (!out.ok()) return show_read_failure(*mp, s->win, lp, out.error);
        fill_manual(*s, lp, *out.value, box);
      });
  // The button is there before the read ends. An early click reaches save_manual with no candidate
  // box and gets the message asking for a relative.
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存关联"), [mp, weak, rid, card] {
    if (auto s = weak.lock()) save_manual(*mp, *s, rid, card);
  });
  save->setObjectName("save_btn");
  forms::keep_with(sh.window, st);
}

// Follows the manual dialog's scheme, but its first request is a post without apply=true, the
// parameter that write_all adds to the same route to have the links written. The write buttons
// come later, from fill_smart.
void family_smart_link_dialog(MainPage& m, long long rid, QWidget* refresh_win) {
  auto st = std::make_shared<SmartState>();
  DialogShell sh = _dialog_shell(&m, QStringLiteral("智能关联"), QStringLiteral("560x520"));
  st->win = sh.window;
  QLabel* loading = line_label(sh.box, QStringLiteral("正在根据「与户主关系」生成建议…"), 12, C.muted);
  loading->setObjectName("loading_line");
  QPointer<QWidget> card(refresh_win);
  QPointer<QLabel> lp(loading);
  MainPage* mp = &m;
  std::weak_ptr<SmartState> weak = st;
  Api* api = &m.http();
  run_in_worker(
      sh.window, [api, rid] { return api->post(links_path(rid) + "/smart-suggest"); },
      [mp, weak, lp, sh, rid, card](Outcome<json> out) {
        auto s = weak.lock();
        if (!s || !lp) return;
        if (!out.ok()) return show_read_failure(*mp, s->win, lp, out.error);
        fill_smart(*mp, s, sh, lp, *out.value, rid, card);
      });
  forms::keep_with(sh.window, st);
}

// Deletes one link after a confirmation. A refusal or a failed request leaves the card open as it
// was; only success closes it and opens it anew. Boxes appear over the card when one is given,
// else over the main page.
void family_unlink(MainPage& m, long long link_id, long long rid, QWidget* refresh_win) {
  QPointer<QWidget> card(refresh_win);
  QWidget* parent = refresh_win ? refresh_win : static_cast<QWidget*>(&m);
  if (!m.services().ask_no_default(parent, QStringLiteral("确认"), QStringLiteral("取消该亲属关联？（对方反向关联一并取消）")))
    return;
  try {
    m.http().delete_("/api/family-links/" + std::to_string(link_id));
  } catch (const std::exception& e) {
    m.services().show_error(parent, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return;
  }
  reopen_card(m, rid, card);
}

// The unnamed optional argument of the two dialog hooks is dropped, since the dialogs need just
// the resident and the card window.
void install_links(MainPageOps& ops) {
  ops.family_link_dialog.replace(
      [](MainPage& m, long long rid, std::optional<long long>, QWidget* win) { family_link_dialog(m, rid, win); });
  ops.family_smart_link_dialog.replace(
      [](MainPage& m, long long rid, std::optional<long long>, QWidget* win) { family_smart_link_dialog(m, rid, win); });
  ops.family_unlink.replace(
      [](MainPage& m, long long link_id, long long rid, QWidget* win) { family_unlink(m, link_id, rid, win); });
}

}  // namespace velso::client::links
