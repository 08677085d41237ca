// The retired-veteran view (module youfu_veteran_patch): 优抚对象 in the
// veteran list's service-status filter, the workbench card with their count
// that opens the filtered list, and the editor of a veteran record opened by
// a double-click on the veteran table.
#include "extensions/youfu/youfu.hpp"

#include <algorithm>

#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/list_page.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/workbench_page.hpp"
#include "extensions/compact_workbench/compact_workbench.hpp"
#include "extensions/youfu/youfu_rules.hpp"
#include "util/text.hpp"

namespace velso::ext::youfu {

namespace {

using client::MainPage;
using client::q;
using client::forms::text_of;

constexpr const char* kKind = "veterans";

void log(Loaders& l, const std::string& message) { l.proof().append_each(PROOF_FILE, "youfu " + message); }

// The workbench card of a main page.
struct CardState {
  bool _velso_youfu_card_done = false;
  QPointer<QLabel> _velso_youfu_num_label;
};

void hint(MainPage& m, const QString& text) { m.services().show_info(&m, QStringLiteral("提示"), text); }

// The filter choice.

void add_youfu_choice(QWidget* page) {
  if (!page) return;
  for (QComboBox* box : page->findChildren<QComboBox*>()) {
    std::vector<std::string> values;
    for (int i = 0; i < box->count(); ++i) values.push_back(box->itemText(i).toStdString());
    auto widened = with_youfu(values);
    if (!widened) continue;
    const QString current = box->currentText();
    const QSignalBlocker quiet(box);
    box->clear();
    for (const auto& v : *widened) box->addItem(q(v));
    box->setCurrentText(current);
  }
}

// The workbench card.

long long youfu_count(MainPage& m) {
  try {
    json stats = m.http().get("/api/stats");
    if (stats.is_object() && stats.contains("youfu_objects") && stats["youfu_objects"].is_number())
      return stats["youfu_objects"].get<long long>();
  } catch (const std::exception&) {
  }
  return 0;  // a failing count shows 0
}

// The first widget in a depth-first walk whose text is exactly this.
QWidget* first_with_text(QWidget* root, const QString& text) {
  for (QObject* o : root->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w) continue;
    if (auto* l = qobject_cast<QLabel*>(w); l && l->text() == text) return l;
    if (auto* b = qobject_cast<QPushButton*>(w); b && b->text() == text) return b;
    if (QWidget* found = first_with_text(w, text)) return found;
  }
  return nullptr;
}

// Places the card beside the 退役军人 entry of the workbench; false while
// that entry is not there yet.
bool place_card(MainPage& m) {
  auto& st = m.state<CardState>();
  if (st._velso_youfu_card_done && st._velso_youfu_num_label) {
    st._velso_youfu_num_label->setText(QString::number(youfu_count(m)));
    return true;
  }
  QWidget* anchor = first_with_text(&m, QString::fromUtf8(RETIRED));
  QWidget* row = anchor ? anchor->parentWidget() : nullptr;
  QWidget* group = row ? row->parentWidget() : nullptr;
  auto* col = group ? qobject_cast<QVBoxLayout*>(group->layout()) : nullptr;
  if (!col) return false;
  QPointer<MainPage> mp(&m);
  auto* card = new client::ClickFrame(group, [mp] {
    if (mp) client::_wb_open_kind(*mp, kKind, {{"service_status", YOUFU}});
  });
  card->setObjectName(QStringLiteral("youfuCard"));
  client::style_panel(card, "#EEF1F0", 8);
  auto* lines = new QVBoxLayout(card);
  lines->setContentsMargins(8, 4, 8, 4);
  lines->setSpacing(0);
  auto* top = new QHBoxLayout();
  top->setSpacing(6);
  top->addWidget(client::plain_label(q(YOUFU), card, client::_font(13, client::Weight::bold), client::C.ink2));
  QLabel* num = client::plain_label(QString::number(youfu_count(m)), card, client::_font(22, client::Weight::bold),
                                    client::C.accent);
  num->setObjectName(QStringLiteral("youfuNumber"));
  top->addWidget(num);
  top->addStretch(1);
  lines->addLayout(top);
  // The note wraps in a narrow statistics group rather than widening the workbench.
  lines->addWidget(client::wrap_label(QStringLiteral("退役军人满60周岁"), card, client::_font(11), client::C.muted, 200));
  col->insertWidget(col->indexOf(row) + 1, card);
  st._velso_youfu_card_done = true;
  st._velso_youfu_num_label = num;
  return true;
}

void place_card_later(Loaders& l, MainPage& m, int delay, int tries_left) {
  QPointer<MainPage> mp(&m);
  QTimer::singleShot(delay, &m, [&l, mp, tries_left] {
    if (!mp) return;
    try {
      if (!place_card(*mp) && tries_left > 0) place_card_later(l, *mp, 200, tries_left - 1);
    } catch (const std::exception& e) {
      log(l, std::string("workbench-youfu-fail ") + e.what());
    }
  });
}

// The double-click editor.

void save_veteran(Loaders& l, MainPage& m, QDialog* win, long long id, const json& record,
                  const std::vector<std::pair<std::string, QWidget*>>& inputs) {
  if (!client::dates_ok(m.services(), win)) return;
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [field, w] : inputs) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) values.emplace_back(field, e->text().toStdString());
    if (auto* b = qobject_cast<QComboBox*>(w)) values.emplace_back(field, b->currentText().toStdString());
  }
  try {
    m.http().put("/api/veterans/" + std::to_string(id), vet_body(record, values));
  } catch (const std::exception& e) {
    log(l, std::string("veteran-edit-fail ") + e.what());
    m.services().show_error(win, QStringLiteral("失败"), q(client::Api::_zh_err(e.what())));
    return;
  }
  win->close();
  m.load(kKind);
  log(l, "veteran-edit-ok id=" + std::to_string(id));
}

void open_editor(Loaders& l, MainPage& m, long long id, const json& record) {
  const std::string name = text::strip(text_of(record, "name"));
  // Two columns of fields and 保存 in the footer: the whole record and its
  // action in sight at 1280 x 780 without scrolling.
  client::DialogShell sh = client::_dialog_shell(&m, QStringLiteral("编辑 · ") + q(name.empty() ? "军人" : name),
                                                 QStringLiteral("760x600"));
  const std::vector<QWidget*> columns = client::forms::field_columns(sh.box, 2);
  constexpr int kEntryWidth = 320;
  const auto& fields = vet_edit_fields();
  const size_t left_count = (fields.size() + 1) / 2;
  std::vector<std::pair<std::string, QWidget*>> inputs;
  client::EntryStore entries;
  for (size_t i = 0; i < fields.size(); ++i) {
    const VetField& f = fields[i];
    QWidget* box = columns[i < left_count ? 0 : 1];
    const QString key = QString::fromLatin1(f.field);
    if (f.choices.empty()) {
      client::_entry(box, q(f.label), entries, key, kEntryWidth);
      entries[key]->setText(q(text::strip(text_of(record, f.field))));
      entries[key]->setObjectName(QStringLiteral("vet_%1").arg(key));
      inputs.emplace_back(f.field, entries[key]);
      continue;
    }
    client::forms::caption(box, q(f.label));
    QComboBox* choice = client::forms::choice_box(box, client::forms::qlist(f.choices), kEntryWidth, false);
    choice->setObjectName(QStringLiteral("vet_%1").arg(key));
    std::string current = std::string(f.field) == "service_status" ? service_of(record) : text::strip(text_of(record, f.field));
    if (std::find(f.choices.begin(), f.choices.end(), current) == f.choices.end()) current = f.choices.back();
    choice->setCurrentText(q(current));
    client::forms::add_field_widget(box, choice);
    inputs.emplace_back(f.field, choice);
  }
  client::date_not_before(entries[QStringLiteral("discharge_date")], entries[QStringLiteral("enlist_date")]);
  QPointer<MainPage> mp(&m);
  QDialog* win = sh.window;
  QPushButton* save = client::_primary_btn(sh.card, QStringLiteral("保存"), [&l, mp, win, id, record, inputs] {
    if (mp) save_veteran(l, *mp, win, id, record, inputs);
  });
  save->setObjectName(QStringLiteral("vet_save"));
}

void edit_row(Loaders& l, MainPage& m, QTreeWidget* tree) {
  QTreeWidgetItem* row = tree->currentItem();
  if (!row || !row->isSelected()) {
    auto selected = tree->selectedItems();
    row = selected.isEmpty() ? nullptr : selected.front();
  }
  const QString id_text = row ? row->data(0, Qt::UserRole).toString() : QString();
  if (id_text.isEmpty() || id_text.startsWith(QStringLiteral("__")))
    return hint(m, QStringLiteral("请先选择一条军人记录"));
  bool ok = false;
  const long long id = id_text.toLongLong(&ok);
  if (!ok) return hint(m, QStringLiteral("无法识别选中记录"));
  std::string id_card;
  for (int c = 0; c < row->columnCount() && id_card.empty(); ++c)
    if (looks_like_id_card(row->text(c).toStdString())) id_card = text::strip(row->text(c).toStdString());
  client::ListPage* lp = m.list_page(kKind);
  std::optional<json> record = lp ? find_record(lp->last_items(), id, id_card) : std::nullopt;
  if (!record) {
    try {
      client::Params p{{"page", "1"}, {"page_size", "500"}};
      if (!id_card.empty()) p.emplace_back("q", id_card);
      json reply = m.http().get("/api/veterans", p);
      record = find_record(reply.is_object() && reply.contains("items") ? reply["items"] : json::array(), id, id_card);
    } catch (const std::exception& e) {
      log(l, std::string("veteran-lookup-fail ") + e.what());
    }
  }
  if (!record) return hint(m, QStringLiteral("未找到该军人详情，请先点「查询」刷新列表后再双击"));
  if (!m.can_write) return hint(m, QStringLiteral("只读账号无法修改"));
  open_editor(l, m, id, *record);
}

// Replaces the table's double-click: the row under the pointer (else the
// selected row) opens the editor.
class DoubleClickEdit : public QObject {
 public:
  DoubleClickEdit(Loaders& l, MainPage& m, QTreeWidget* tree) : QObject(tree), l_(l), m_(&m), tree_(tree) {
    tree->viewport()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonDblClick || !m_ || !tree_) return false;
    if (QTreeWidgetItem* under = tree_->itemAt(static_cast<QMouseEvent*>(e)->position().toPoint())) {
      tree_->clearSelection();
      tree_->setCurrentItem(under);
      under->setSelected(true);
    }
    try {
      edit_row(l_, *m_, tree_);
    } catch (const std::exception& err) {
      log(l_, std::string("veteran-edit-fail ") + err.what());
    }
    return true;
  }

 private:
  Loaders& l_;
  QPointer<MainPage> m_;
  QPointer<QTreeWidget> tree_;
};

void bind_editor(Loaders& l, MainPage& m) {
  client::ListPage* lp = m.list_page(kKind);
  QTreeWidget* tree = lp ? lp->tree() : nullptr;
  if (!tree || tree->property(TABLE_MARKER).toBool()) return;
  new DoubleClickEdit(l, m, tree);
  tree->setProperty(TABLE_MARKER, true);
}

void bind_now_and_later(Loaders& l, MainPage& m) {
  try {
    bind_editor(l, m);
  } catch (const std::exception& e) {
    log(l, std::string("bind-fail ") + e.what());
  }
  QPointer<MainPage> mp(&m);
  QTimer::singleShot(120, &m, [&l, mp] {
    if (mp) bind_editor(l, *mp);
  });
}

}  // namespace

bool install_youfu_veteran_patch(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  if (!ops.markers.count(EDIT_MARKER)) {
    ops.show_kind.wrap(SHOW_TAG, [&l](auto inner) {
      return [&l, inner](MainPage& m, const std::string& kind) {
        inner(m, kind);
        if (kind == kKind) bind_now_and_later(l, m);
      };
    });
    ops.load.wrap(LOAD_TAG, [&l](auto inner) {
      return [&l, inner](MainPage& m, const std::string& kind, const std::optional<std::string>& qv, std::optional<int> p) {
        inner(m, kind, qv, p);
        if (kind == kKind) bind_now_and_later(l, m);
      };
    });
    ops.markers.insert(EDIT_MARKER);
    log(l, "veteran double-click editor hooked");
  }
  for (MainPage* m : live_main_pages()) bind_editor(l, *m);
  if (!ops.markers.count(CLASS_MARKER)) {
    ops.build_list_tab.wrap(HOOK_TAG, [&l](auto inner) {
      return [&l, inner](MainPage& m, QWidget* page, const client::TabDef& row) {
        inner(m, page, row);
        try {
          add_youfu_choice(page);
        } catch (const std::exception& e) {
          log(l, std::string("choice-fail ") + e.what());
        }
      };
    });
    ops.load_workbench.wrap(HOOK_TAG, [&l](auto inner) {
      return [&l, inner](MainPage& m) {
        inner(m);
        place_card_later(l, m, 300, 20);
      };
    });
    ops.markers.insert(CLASS_MARKER);
    log(l, "youfu hooks installed");
  }
  return true;
}

Module youfu_veteran_patch_module(Loaders& l) {
  Module m;
  m.name = "youfu_veteran_patch";
  auto guarded = [&l] {
    try {
      return install_youfu_veteran_patch(l);
    } catch (const std::exception& e) {
      log(l, std::string("install fail: ") + e.what());
      return false;
    }
  };
  m.ops["install_youfu_veteran_patch"] = guarded;
  // Two successful attempts, up to 100, 0.4 s apart.
  m.ops["_boot_poll"] = [&l, guarded] {
    auto ok = std::make_shared<int>(0);
    return l.poll("velso-youfu-boot", 100, 400, [guarded, ok](int) { return (guarded() && ++*ok >= 2); });
  };
  return m;
}

}  // namespace velso::ext::youfu
