// The merge wizard: search of the household to merge in, the server's
// preview with the head and relation choosers, and the merge itself.
#include <map>
#include <memory>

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
#include "client/ui/dialog_kit.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/ui/worker.hpp"
#include "client/wizards/wizard_rules.hpp"
#include "extensions/merge_wizard/merge_rules.hpp"
#include "extensions/merge_wizard/merge_wizard.hpp"

namespace velso::ext {

namespace {

using client::MainPage;
using client::q;
namespace forms = client::forms;

constexpr const char* kDarkRed = "#8B3A3A";
constexpr const char* kPickFirst = "先搜索再选择并入户";

// The state that one dialog's handlers share. A search fills labels, a pick sets chosen, the reply
// to that pick sets preview and the widgets under it, and confirm_merge reads them all. The raw
// widget pointers are only as good as the layout last drawn, so clear_preview resets them
// together.
struct MergeState {
  QPointer<MainPage> m;
  long long keep = 0;
  bool refresh = false;
  QPointer<QDialog> win;
  QLineEdit* search = nullptr;
  QComboBox* pick = nullptr;
  QWidget* area = nullptr;
  // The whole label text is the key, because on_pick has only the chooser's current text to go by.
  std::map<std::string, long long> labels;  // search label → household id
  std::optional<long long> chosen;          // the household whose preview is asked
  json preview;                             // the preview drawn, null before one
  std::vector<merge::HeadChoice> heads;
  QComboBox* head_box = nullptr;
  QWidget* rows = nullptr;                    // the binding rows, drawn again for each head
  // Points at choosers inside rows, so it is emptied whenever rows is laid out again.
  std::map<long long, QComboBox*> relations;  // member id → chooser
  // Passed along with searches only; previews are matched to the current choice through chosen
  // instead.
  client::LoadGate searches;
};

QLabel* line(QVBoxLayout* col, QWidget* parent, const QString& text, int size, const std::string& colour,
             bool bold = false) {
  QLabel* l = client::wrap_label(text, parent, client::_font(size, bold ? client::Weight::bold : client::Weight::normal),
                                 colour, 560);
  col->addWidget(l);
  return l;
}

// The first value starts selected, so callers put the default or proposed one at the front.
QComboBox* chooser(QWidget* parent, const std::vector<std::string>& values, int width, const char* name) {
  QComboBox* box = forms::choice_box(parent, forms::qlist(values), width, true);
  box->setObjectName(QString::fromLatin1(name));
  box->setCurrentIndex(0);
  return box;
}

// Forgets the preview together with the pointers into its layout. After this chosen_head finds no
// chooser and draw_relations returns at once, until draw_preview fills the area again.
void clear_preview(MergeState& st) {
  st.preview = nullptr;
  st.heads.clear();
  st.head_box = nullptr;
  st.rows = nullptr;
  st.relations.clear();
  client::fresh_layout<QVBoxLayout>(st.area);
}

// Without a chooser the text is empty, which head_of counts as keep.
merge::HeadChoice chosen_head(const MergeState& st) {
  return merge::head_of(st.heads, st.head_box ? st.head_box->currentText().toStdString() : std::string());
}

// The binding rows for the head now chosen: members whose recorded relation
// was toward another head start at "家属".
void draw_relations(MergeState& st) {
  if (!st.rows) return;
  st.relations.clear();
  auto* col = client::fresh_layout<QVBoxLayout>(st.rows);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  const std::string ink = client::C.ink;
  bool kept_heading = false;
  for (const auto& row : merge::binding_rows(st.preview, chosen_head(st))) {
    auto id = forms::parse_whole(forms::text_of(row.member, "id"));
    // A member without a whole number as id gets no chooser and so never reaches the bindings
    // sent.
    if (!id) continue;
    // The kept household's rows appear only when the head comes from elsewhere; the flag puts
    // their heading once, above the first of them.
    if (!row.incoming && !kept_heading) {
      kept_heading = true;
      line(col, st.rows, QStringLiteral("保留户成员（原关系相对原户主，请按合户后户主重选）"), 11, client::C.muted);
    }
    auto* r = new QHBoxLayout();
    QLabel* who = client::plain_label(q(merge::member_row_label(row.member)), st.rows, client::_font(12), ink);
    who->setFixedWidth(260);
    r->addWidget(who);
    // Member 57's chooser is named "relation_57", which makes each row's chooser findable by its
    // member.
    const std::string name = "relation_" + std::to_string(*id);
    QComboBox* rel = chooser(st.rows, merge::relation_values(row.proposed), 160, name.c_str());
    r->addWidget(rel);
    r->addStretch(1);
    col->addLayout(r);
    st.relations[*id] = rel;
  }
  if (st.relations.empty()) line(col, st.rows, QStringLiteral("并入户无在世成员可绑定"), 12, kDarkRed);
}

void draw_preview(MergeState& st, const json& p) {
  clear_preview(st);
  st.preview = p;
  QWidget* area = st.area;
  // The cast holds because clear_preview has just given the area a fresh QVBoxLayout.
  auto* col = static_cast<QVBoxLayout*>(area->layout());
  col->setContentsMargins(4, 4, 4, 4);
  col->setSpacing(6);
  col->setAlignment(Qt::AlignTop);
  const std::string ink = client::C.ink, muted = client::C.muted;
  line(col, area, q(merge::side_line("保留：", p.value("keep_household", json::object()))), 12, ink, true);
  line(col, area, q(merge::side_line("并入：", p.value("from_household", json::object()))), 12, ink, true);
  if (p.contains("special_notes") && p["special_notes"].is_array())
    for (const auto& note : p["special_notes"])
      if (note.is_string()) line(col, area, QStringLiteral("· ") + q(note.get<std::string>()), 11, kDarkRed);

  line(col, area, QStringLiteral("① 合户后户主"), 12, ink, true);
  // The heads are kept in the state since the chooser holds only their labels; chosen_head turns
  // the selected text back into a HeadChoice.
  st.heads = merge::head_choices(p);
  std::vector<std::string> head_labels;
  for (const auto& h : st.heads) head_labels.push_back(h.label);
  st.head_box = chooser(area, head_labels, 540, "merge_head");
  col->addWidget(st.head_box);

  line(col, area, QStringLiteral("② 并入人员关系绑定（相对合户后户主）"), 12, ink, true);
  line(col, area,
       QStringLiteral("为每位并入在世成员指定与户主关系；将写入档案并建立亲属绑定。"
                      "原关系是对原户主而言的，已先改为「家属」，请按合户后户主重选"),
       11, muted);
  st.rows = new QWidget(area);
  col->addWidget(st.rows);
  // Drawn once by hand, because the chooser took its first index before the signal below was
  // connected. From then on each change of head rebuilds the rows, and relations picked earlier go
  // back to their proposals.
  draw_relations(st);
  MergeState* raw = &st;
  // With st.rows as the context object the connection ends when that widget is destroyed, so an
  // old preview's chooser cannot redraw.
  QObject::connect(st.head_box, &QComboBox::currentIndexChanged, st.rows, [raw](int) { draw_relations(*raw); });
}

void ask_preview(const std::shared_ptr<MergeState>& st) {
  // With no choice nothing is asked and an earlier preview stays on screen; confirm_merge refuses
  // it because chosen is empty.
  if (!st->m || !st->chosen) return;
  // Copied so that the reply can be compared with the choice of that later moment: if 12 is asked
  // and the user moves on to 15, the reply for 12 finds chosen at 15 and is dropped.
  const long long asked = *st->chosen;
  client::Api* api = &st->m->http();
  const std::string path = "/api/households/" + std::to_string(st->keep) + "/merge-preview";
  std::weak_ptr<MergeState> weak = st;
  // The worker gets only the client pointer, the path and the id; the state is reached again in
  // the reply, through the weak pointer.
  client::run_in_worker(
      st->win, [api, path, asked] { return api->get(path, {{"from_hid", std::to_string(asked)}}); },
      [weak, asked](client::Outcome<json> out) {
        auto s = weak.lock();
        // A preview asked for an earlier choice is dropped.
        if (!s || !s->m || s->chosen != asked) return;
        if (!out.ok())
          return s->m->services().show_error(s->win, QStringLiteral("预览失败"), q(client::Api::_zh_err(out.error)));
        draw_preview(*s, *out.value);
      });
}

void on_pick(const std::shared_ptr<MergeState>& st) {
  auto it = st->labels.find(st->pick->currentText().toStdString());
  // The texts "先搜索再选择并入户" and "无匹配户籍" are not in labels, so selecting them leaves chosen empty.
  st->chosen = it == st->labels.end() ? std::nullopt : std::optional<long long>(it->second);
  ask_preview(st);
}

void run_search(const std::shared_ptr<MergeState>& st) {
  if (!st->m) return;
  client::Api* api = &st->m->http();
  // Only the first page of up to 40 households is asked for; a household beyond it needs a
  // narrower search text.
  const client::Params params{{"q", text::strip(st->search->text().toStdString())}, {"page", "1"}, {"page_size", "40"}};
  std::weak_ptr<MergeState> weak = st;
  client::run_in_worker(
      st->win, [api, params] { return api->get("/api/households", params); },
      [weak](client::Outcome<json> out) {
        auto s = weak.lock();
        if (!s || !s->m) return;
        if (!out.ok())
          return s->m->services().show_error(s->win, QStringLiteral("搜索失败"), q(client::Api::_zh_err(out.error)));
        const auto found = merge::search_labels(*out.value, s->keep);
        s->labels.clear();
        {
          // Clearing and filling would otherwise emit currentIndexChanged and run on_pick on a
          // half-filled list. The signals stay blocked for this scope, and on_pick is called once
          // by hand afterwards.
          const QSignalBlocker quiet(s->pick);
          s->pick->clear();
          for (const auto& [label, id] : found) {
            s->labels[label] = id;
            s->pick->addItem(q(label));
          }
          if (found.empty()) s->pick->addItem(QStringLiteral("无匹配户籍"));
          s->pick->setCurrentIndex(0);
        }
        if (found.empty()) {
          // An empty chosen also makes a preview reply still under way fail its comparison, so it
          // cannot draw into the cleared area.
          s->chosen.reset();
          clear_preview(*s);
          return;
        }
        on_pick(s);
      },
      &st->searches);
}

// Checks and questions come first, and each can end the attempt with the dialog still open; the
// merge is posted only after all of them pass.
void confirm_merge(MergeState& st) {
  if (!st.m || !st.win) return;
  MainPage& m = *st.m;
  auto fail = [&](const QString& text) { m.services().show_error(st.win, QStringLiteral("失败"), text); };
  // Only the preview of the chosen household may be confirmed.
  const std::string shown_from = forms::text_of(st.preview.is_object() ? st.preview.value("from_household", json::object())
                                                                       : json::object(),
                                                "id");
  // Between a new pick and its reply the old preview is still drawn. If it shows household 12
  // while 15 is chosen, the ids differ and the merge is refused.
  if (!st.chosen || shown_from != std::to_string(*st.chosen)) return fail(QStringLiteral("请先搜索并选择并入户"));
  const merge::HeadChoice head = chosen_head(st);
  std::map<long long, std::string> chosen;
  // Every chooser's current word is taken, including proposals the user left as they were.
  for (const auto& [id, box] : st.relations) chosen[id] = box->currentText().toStdString();
  // Needs the head as well as the bound words, because a relation counts as spouse only toward the
  // head after the merge.
  if (const auto spouses = merge::spouses_after(st.preview, head, chosen); spouses.size() > 1)
    return m.services().show_warning(
        st.win, QStringLiteral("关系冲突"),
        QStringLiteral("合户后户主将有 %1 位配偶：%2。\n请把不是户主配偶的成员改为其他关系（如「家属」），再确认合户。")
            .arg(spouses.size())
            .arg(q(text::join(spouses, "、"))));
  const json bound = client::wizards::relation_overrides(chosen);
  if (bound.empty() &&
      !m.services().ask_yes_no(st.win, QStringLiteral("未绑定关系"),
                               QStringLiteral("尚未为并入人员指定与户主关系，仍要继续合户吗？")))
    return;
  if (!m.services().ask_no_default(st.win, QStringLiteral("确认合户"), q(merge::confirm_question(st.keep, st.preview))))
    return;
  json reply;
  try {
    // The reply is awaited here, not in a worker, so the outcome is known before the dialog
    // closes. An error leaves it open with the choices intact.
    reply = m.http().post("/api/households/" + std::to_string(st.keep) + "/merge",
                          merge::merge_body(*st.chosen, head, bound));
  } catch (const std::exception& e) {
    return fail(q(client::Api::_zh_err(e.what())));
  }
  // These copies are taken before the window closes, so nothing below has to read the state.
  QPointer<MainPage> alive(&m);
  const long long keep = st.keep;
  const bool refresh = st.refresh;
  st.win->close();
  m.services().show_info(&m, QStringLiteral("完成"), q(merge::done_text(reply, bound.size())));
  // The page may be destroyed while the message is up; the QPointer is then null and the reloads
  // are skipped. It is tested again after them, before the dossier opens.
  if (!alive) return;
  m.load("residents");
  m.load("households");
  if (refresh && alive) m.open_dossier(keep);
}

}  // namespace

// Builds the widgets and connects them; from there signals carry the work from run_search through
// on_pick and ask_preview to confirm_merge.
void merge_household_dialog(MainPage& m, long long keep_hid, bool refresh) {
  auto st = std::make_shared<MergeState>();
  st->m = &m;
  st->keep = keep_hid;
  st->refresh = refresh;
  client::DialogShell sh = client::_dialog_shell(&m, QStringLiteral("合户向导"), QStringLiteral("640x760"));
  st->win = sh.window;
  QWidget* box = sh.box;
  QVBoxLayout* col = forms::column(box);
  QLabel* tip = client::wrap_label(
      QStringLiteral("保留户 #%1\u3000搜索并入户后，手动为每人选择与户主关系，再确认合户").arg(keep_hid), box,
      client::_font(12), client::C.muted, 580);
  tip->setContentsMargins(10, 8, 10, 0);
  col->addWidget(tip);

  auto* row = new QHBoxLayout();
  row->setContentsMargins(10, 8, 10, 0);
  st->search = new QLineEdit(box);
  st->search->setObjectName("merge_search");
  st->search->setFixedSize(320, 34);
  st->search->setPlaceholderText(QStringLiteral("户号 / 户主姓名"));
  row->addWidget(st->search);
  QPushButton* go = forms::tone_button(QStringLiteral("搜索"), box, client::Tone::accent, 34, 70);
  go->setObjectName("search_btn");
  row->addWidget(go);
  row->addStretch(1);
  col->addLayout(row);

  // Filled before its signal is connected below, so the prompt text starts no pick.
  st->pick = forms::choice_box(box, {QString::fromUtf8(kPickFirst)}, 580, false);
  st->pick->setObjectName("merge_pick");
  forms::add_field_widget(box, st->pick);

  QWidget* inner = nullptr;
  QScrollArea* scroll = client::transparent_scroll(box, &inner);
  scroll->setFixedHeight(420);
  st->area = inner;
  auto* area_row = new QHBoxLayout();
  area_row->setContentsMargins(10, 8, 10, 0);
  area_row->addWidget(scroll);
  col->addLayout(area_row);
  new QVBoxLayout(st->area);

  std::weak_ptr<MergeState> weak = st;
  QObject::connect(go, &QPushButton::clicked, box, [weak] {
    if (auto s = weak.lock()) run_search(s);
  });
  client::own_enter(st->search);  // Enter searches; it does not confirm the dialog
  // Enter goes through the button's click, so both ways of searching share one handler.
  QObject::connect(st->search, &QLineEdit::returnPressed, go, &QPushButton::click);
  QObject::connect(st->pick, &QComboBox::currentIndexChanged, box, [weak](int) {
    if (auto s = weak.lock()) on_pick(s);
  });
  QPushButton* ok = client::_primary_btn(sh.card, QStringLiteral("确认合户"), [weak] {
    if (auto s = weak.lock()) confirm_merge(*s);
  });
  ok->setObjectName("confirm_btn");
  // The handlers hold only weak pointers and the local st ends here. Without this strong reference
  // the state would be gone at return and every handler would do nothing.
  forms::keep_with(sh.window, st);
}

}  // namespace velso::ext
