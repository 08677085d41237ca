// The three history columns (visits, attachments, changes) in equal-width
// panels, drawn into a host frame of the dossier or the person card.
#include <algorithm>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/card/card_rules.hpp"
#include "client/card/person_card.hpp"
#include "client/dossier/dossier.hpp"
#include "client/dossier/dossier_rules.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/ui/main_page.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/style.hpp"

namespace velso::client::dossier {

namespace {

using card::card_label;

// How many of n items are shown under a limit (none: all).
size_t shown(size_t n, std::optional<int> limit) {
  if (!limit) return n;
  // The limit is raised to 0 before the cast, because -1 as size_t would be huge and let every row
  // through. With 5 rows a limit of 3 gives 3, 8 gives 5 and -1 gives 0.
  return std::min(n, size_t(std::max(0, *limit)));
}

// A value that is not an array counts as no rows, so size() and indexing hold in the code below.
const json& list_or_empty(const json& v) {
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

}  // namespace

// Draws three panels, then either waiting lines or the rows. The titles give the full count even
// when a limit shortens the list. filter_attach_to_focus does more than narrow the attachments: it
// also turns their rows into single buttons and asks for change lines without detail.
void paint_history_trio(MainPage& m, QWidget* host, const HistoryTrioArgs& a) {
  if (!host) return;
  auto* grid = fresh_layout<QGridLayout>(host);
  grid->setContentsMargins(0, 8, 0, 0);
  grid->setHorizontalSpacing(10);
  auto column = [&](int at) {
    auto* f = new QFrame(host);
    style_panel(f, C.stat, 12, C.line);
    // Ignored makes the layout disregard the content's preferred width, so the equal stretch
    // factors decide and a long file name cannot widen its own panel.
    f->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* col = new QVBoxLayout(f);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    grid->addWidget(f, 0, at);
    grid->setColumnStretch(at, 1);
    return f;
  };
  auto section = [](QFrame* f, const QString& text) {
    f->layout()->addWidget(card_label(text, f, 14, C.accent, true));
  };
  auto line = [](QFrame* f, const QString& text) {
    f->layout()->addWidget(card_label(text, f, 12, C.ink, false, 280));
  };
  const QString attach_caption = a.attach_label;
  QFrame* visits = column(0);
  QFrame* files = column(1);
  QFrame* changes = column(2);
  // Each column's lines at the top, held there by a stretch, not by the
  // layout's alignment: an aligned layout gives wrapped lines their size
  // hint's height, short of their last line.
  struct Tops {
    QFrame* columns[3];
    // Runs on leaving the function, by the early return or at the end, so the stretch comes after
    // the last line added on both paths.
    ~Tops() {
      for (QFrame* f : columns) static_cast<QVBoxLayout*>(f->layout())->addStretch(1);
    }
  } tops{{visits, files, changes}};

  if (a.loading) {
    section(visits, QStringLiteral("巡查记录（…）"));
    section(files, attach_caption + QStringLiteral("（…）"));
    section(changes, QStringLiteral("变更历史（…）"));
    for (QFrame* f : {visits, files, changes}) line(f, QStringLiteral("加载中…"));
    return;
  }

  const json& visit_rows = list_or_empty(a.visits);
  section(visits, QStringLiteral("巡查记录（%1）").arg(visit_rows.size()));
  for (size_t i = 0; i < shown(visit_rows.size(), a.visit_limit); ++i) line(visits, q(visit_line(visit_rows[i])));
  if (visit_rows.empty()) line(visits, QStringLiteral("暂无记录"));

  // Narrowing needs the flag and a focus resident; with the flag alone the household's whole list
  // is shown, still as buttons.
  const bool narrowed = a.filter_attach_to_focus && a.focus_rid;
  const json attachments = narrowed ? attachments_of_focus(a.attachments, a.focus_rid) : list_or_empty(a.attachments);
  section(files, attach_caption + QStringLiteral("（%1）").arg(attachments.size()));
  QPointer<MainPage> mp(&m);
  for (size_t i = 0; i < shown(attachments.size(), a.attach_limit); ++i) {
    const json& att = attachments[i];
    const long long id = card::record_id(att, "id").value_or(0);
    const std::string name = forms::text_of(att, "file_name");
    // Captures id and name by value, because att refers into the local array, which is gone by the
    // time a button is clicked.
    auto preview = [mp, id, name] {
      if (mp) mp->ops().preview_attachment(*mp, id, name);
    };
    if (a.filter_attach_to_focus) {
      QPushButton* b = forms::tone_button(q(attachment_button_text(att)), files, Tone::soft, 28);
      // The panel is the context object, so the connection ends when the panel is destroyed.
      QObject::connect(b, &QPushButton::clicked, files, preview);
      files->layout()->addWidget(b);
      continue;
    }
    auto* row = new QWidget(files);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(6);
    r->addWidget(card_label(q(attachment_label_text(att)), row, 12, C.ink, false, 200), 1);
    QPushButton* p = forms::tone_button(QStringLiteral("预览"), row, Tone::soft, 26);
    QObject::connect(p, &QPushButton::clicked, row, preview);
    QPushButton* d = forms::tone_button(QStringLiteral("下载"), row, Tone::accent, 26);
    QObject::connect(d, &QPushButton::clicked, row, [mp, id, name] {
      if (mp) mp->ops().download_attachment(*mp, id, name);
    });
    r->addWidget(p);
    r->addWidget(d);
    files->layout()->addWidget(row);
  }
  // Tests the narrowed list, so a focus resident without attachments gets this line even when the
  // household has some.
  if (attachments.empty())
    line(files, a.filter_attach_to_focus ? QStringLiteral("暂无证件附件（可在「证件归档」或一户一档上传）")
                                         : QStringLiteral("暂无附件"));

  const json& change_rows = list_or_empty(a.changes);
  section(changes, QStringLiteral("变更历史（%1）").arg(change_rows.size()));
  for (size_t i = 0; i < shown(change_rows.size(), a.change_limit); ++i)
    line(changes, q(change_line(change_rows[i], !a.filter_attach_to_focus)));
  if (change_rows.empty()) line(changes, QStringLiteral("暂无变更"));
}

}  // namespace velso::client::dossier
