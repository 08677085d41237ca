// The village-name page: the organisation profile read into entries and
// saved back, with its preview line.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/forms/form_kit.hpp"
#include "client/pages/settings/settings_pages.hpp"
#include "client/pages/settings/settings_rules.hpp"
#include "client/ui/panel_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"
#include "client/workbench/workbench_page.hpp"
#include "util/text.hpp"

namespace velso::client::settings {

namespace {

struct Field {
  const char* label;
  const char* key;
};
// This table drives both the building and the loading of the entries. Each key serves as JSON
// name, entry key and object name at once. save_village spells out its keys itself, so a new field
// has to be added there as well.
const Field kFields[] = {{"村名*", "village_name"},
                         {"村编码（可空）", "village_code"},
                         {"村委会纬度（可空）", "office_lat"},
                         {"村委会经度（可空）", "office_lng"}};

// Uses find because operator[] on the map would insert a null entry for an unknown key.
QString entry_text(VillageState& st, const char* key) {
  auto it = st.village_entries.find(QString::fromLatin1(key));
  return it == st.village_entries.end() ? QString() : it->second->text();
}

// Missing and null values become empty text, and a number becomes its JSON form: a latitude of
// 30.5 fills the entry with "30.5", which office_point can read back on saving.
std::string value_text(const json& org, const char* key) {
  auto it = org.find(key);
  if (it == org.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void fail_box(MainPage& m, const QString& text) { m.services().show_error(&m, QStringLiteral("失败"), text); }

}  // namespace

// Builds the widgets only; their contents come from load_village. Both load_village and
// save_village take the preview label as the sign that this has run.
void _build_village_tab(MainPage& m, QWidget* page) {
  auto& st = m.state<VillageState>();
  QWidget* inner = nullptr;
  QVBoxLayout* col = scroll_page(page, 24, 20, &inner);
  col->setSpacing(6);
  col->addWidget(plain_label(QStringLiteral("本村名称将显示在登录页与左侧栏标题"), inner, _font(12), C.muted));
  auto* fields = new QWidget(inner);
  for (const auto& f : kFields) {
    // _entry puts the new line edit into the store under the key, and the next line depends on
    // finding it there.
    _entry(fields, q(f.label), st.village_entries, q(f.key), 420);
    st.village_entries[q(f.key)]->setObjectName(q(f.key));
  }
  col->addWidget(fields, 0, Qt::AlignLeft);
  col->addSpacing(6);
  col->addWidget(plain_label(QStringLiteral("村情介绍（显示在工作台；可写本村概况、人口、产业、荣誉等）"), inner, _font(12), C.ink2));
  st.village_intro_box = new QTextEdit(inner);
  st.village_intro_box->setObjectName("village_intro_box");
  // Only plain text is loaded and saved, so pasted formatting is refused here instead of being
  // lost on saving.
  st.village_intro_box->setAcceptRichText(false);
  st.village_intro_box->setFixedSize(520, 140);
  st.village_intro_box->setFont(_font(13));
  col->addWidget(st.village_intro_box, 0, Qt::AlignLeft);
  col->addWidget(wrap_label(QStringLiteral("也可在「房屋 → 卫星地图」点击位置后，由管理员点「设为村委会」。打开地图将默认定位到村委会。"),
                            inner, _font(12), C.muted, 520),
                 0, Qt::AlignLeft);
  st.preview = plain_label(QStringLiteral("预览：岚禾系统"), inner, _font(13, Weight::bold), C.accent);
  st.preview->setObjectName("village_preview");
  col->addWidget(st.preview);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  QPushButton* save = forms::tone_button(QStringLiteral("保存"), inner, Tone::accent, 36, 90);
  QPushButton* reload = forms::tone_button(QStringLiteral("刷新"), inner, Tone::soft, 36, 90);
  QObject::connect(save, &QPushButton::clicked, &m, [mp = &m] { save_village(*mp); });
  QObject::connect(reload, &QPushButton::clicked, &m, [mp = &m] { load_village(*mp); });
  buttons->addWidget(save);
  buttons->addWidget(reload);
  buttons->addStretch(1);
  col->addLayout(buttons);
  col->addStretch(1);
}

// Fetches the profile in a worker and fills the page in the callback. A failed request shows its
// error and leaves the entries, the preview and page.org as they were.
void load_village(MainPage& m) {
  auto& st = m.state<VillageState>();
  if (!st.preview) return;
  // The client pointer is taken here so that the job captures it alone and does not touch the page
  // or its widgets.
  Api* http = &m.http();
  run_in_worker(
      &m, [http] { return http->get("/api/org"); },
      [mp = &m](Outcome<json> out) {
        MainPage& page = *mp;
        auto& s = page.state<VillageState>();
        // Counted before the outcome is tested, so a failed load also counts as finished.
        ++s.loads;
        if (!out.ok()) {
          page.services().show_error(&page, QStringLiteral("错误"), q(Api::_zh_err(out.error)));
          return;
        }
        // A reply that is not an object is treated as an empty profile: the entries are cleared
        // and the preview falls back to its default title.
        const json org = out.value->is_object() ? *out.value : json::object();
        // The house map launch reads this copy first, so it has to follow each successful load.
        page.org = org;
        for (const auto& f : kFields) {
          QLineEdit* e = s.village_entries[q(f.key)];
          e->clear();
          std::string v = value_text(org, f.key);
          if (!v.empty()) e->setText(q(v));
        }
        s.village_intro_box->setPlainText(q(text::strip(value_text(org, "village_intro"))));
        s.preview->setText(q(village_preview(org)));
        page._apply_org_brand(org);
      },
      &st.gate);
}

// Validates before anything is sent, so a blank name or a malformed coordinate costs no request
// and keeps the typed text. After a successful save the page is loaded again from the server.
void save_village(MainPage& m) {
  auto& st = m.state<VillageState>();
  if (!st.preview) return;
  const std::string name = text::strip(entry_text(st, "village_name").toStdString());
  if (name.empty()) return fail_box(m, QStringLiteral("请填写村名"));
  auto point = office_point(entry_text(st, "office_lat").toStdString(), entry_text(st, "office_lng").toStdString());
  if (!point) return fail_box(m, QStringLiteral("村委会经纬度格式不正确"));
  // Blank coordinates are sent as explicit nulls, so the body always names all five keys. Entries
  // of "30.5" and "120.1" go out as the numbers 30.5 and 120.1, and two blanks as null and null.
  json body{{"village_name", name},
            {"village_code", text::strip(entry_text(st, "village_code").toStdString())},
            {"village_intro", text::strip(st.village_intro_box->toPlainText().toStdString())},
            {"office_lat", point->lat ? json(*point->lat) : json(nullptr)},
            {"office_lng", point->lng ? json(*point->lng) : json(nullptr)}};
  Api* http = &m.http();
  // The job holds its own copy of the body, so it refers to no local variable of this function.
  run_in_worker(
      &m, [http, body] { return http->put("/api/org", body); },
      [mp = &m, name](Outcome<json> out) {
        MainPage& page = *mp;
        ++page.state<VillageState>().saves;
        if (!out.ok()) return fail_box(page, q(Api::_zh_err(out.error)));
        const json org = out.value->is_object() ? *out.value : json::object();
        page.org = org;
        // The map launch falls back to this user copy when page.org is empty, so both are replaced
        // together.
        page.user["_org"] = org;
        page._apply_org_brand(org);
        _update_wb_intro(page, org);
        // The name in the reply takes precedence over the typed one, which is shown only when the
        // reply has none.
        std::string shown = value_text(org, "village_name");
        page.services().show_info(&page, QStringLiteral("完成"),
                                  QStringLiteral("村名已更新为：") + q(shown.empty() ? name : shown));
        // Refills the entries and the preview line with what the server now holds; nothing above
        // updates them after a save.
        load_village(page);
      });
}

}  // namespace velso::client::settings
