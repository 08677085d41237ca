// The benefit dialog of the person card: registers one benefit of a
// resident, then reopens the card it was opened from.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "util/text.hpp"
#include "client/forms/form_kit.hpp"
#include "client/forms/form_rules.hpp"
#include "client/pages/onecards/onecards_page.hpp"
#include "client/pages/onecards/onecards_rules.hpp"
#include "client/ui/dialog_kit.hpp"
#include "client/ui/qt_text.hpp"
#include "client/ui/ui_services.hpp"

namespace velso::client {

namespace {

// Opens a form filled with the resident's name and id card, posts it as one benefit, then closes
// the form and the card and opens the card anew. The entries live in an EntryStore by key:
// add_benefit_dialog creates them and benefit_body reads them back, so a key changed in one place
// must change in the other. Input errors are thrown as exceptions and end up in the same error box
// as a failed request.
constexpr std::pair<const char*, const char*> kBenefitEntries[] = {
    {"category", "类别/明细"},
    {"amount", "金额"},
    {"start_date", "开始日期(YYYY-MM-DD)"},
    {"end_date", "结束日期(空=仍在享受)"},
    {"year", "年度(种田补贴)"},
    {"remark", "备注"},
};

// Window and card may be destroyed before the form is, so they are QPointers that turn null. The
// type box is a plain pointer into the dialog and is valid only as long as the dialog exists.
struct BenefitForm {
  QPointer<QDialog> win;
  QPointer<QWidget> card;
  EntryStore entries;
  QComboBox* type = nullptr;
  long long rid = 0;
};

json benefit_body(BenefitForm& f) {
  // The key must be one that add_benefit_dialog has already created an entry for.
  auto val = [&](const char* k) { return text::strip(f.entries[QString::fromLatin1(k)]->text().toStdString()); };
  json year = nullptr;
  forms::NumberField amount = forms::number_field(val("amount"), "金额", nullptr);
  if (!amount.ok()) throw std::runtime_error(amount.error);
  // A blank year stays null; other text must be a whole number, or the exception stops the save.
  if (std::string y = val("year"); !y.empty()) {
    auto n = forms::parse_whole(y);
    if (!n) throw std::runtime_error("年度须为整数");
    year = *n;
  }
  std::string label = text::strip(f.type->currentText().toStdString());
  // A blank choice counts as "其他待遇", and the code sent as benefit_type is derived from that label
  // too.
  if (label.empty()) label = "其他待遇";
  auto date_or_null = [&](const char* k) { return val(k).empty() ? json(nullptr) : json(val(k)); };
  return {{"resident_id", f.rid},
          {"name", val("name")},
          {"id_card", val("id_card")},
          {"benefit_type", onecards::benefit_code(label)},
          {"benefit_label", label},
          {"category", val("category")},
          {"amount", amount.value},
          {"start_date", date_or_null("start_date")},
          {"end_date", date_or_null("end_date")},
          {"year", year},
          {"remark", val("remark")}};
}

void save_benefit(MainPage& m, BenefitForm& f) {
  try {
    // The body is built before post is called, so a bad amount or year throws with nothing sent.
    // The form then stays open.
    m.http().post("/api/benefits", benefit_body(f));
  } catch (const std::exception& e) {
    m.services().show_error(f.win, QStringLiteral("失败"), q(Api::_zh_err(e.what())));
    return;
  }
  if (f.win) f.win->close();
  m.services().show_info(&m, QStringLiteral("完成"), QStringLiteral("已登记待遇"));
  // Null when no card was passed or it is already gone; in that case no card is opened.
  if (f.card) {
    f.card->close();
    QPointer<MainPage> mp(&m);
    // The id is copied out because the form may no longer exist when the timer fires, 80 ms after
    // the card was told to close. With the page as context, the timer does not fire once the page
    // is destroyed.
    const long long rid = f.rid;
    QTimer::singleShot(80, &m, [mp, rid] {
      if (mp) mp->open_resident_card(rid);
    });
  }
}

}  // namespace

void add_benefit_dialog(MainPage& m, long long rid, const json& person, QWidget* refresh_win) {
  auto f = std::make_shared<BenefitForm>();
  f->rid = rid;
  f->card = refresh_win;
  DialogShell sh = _dialog_shell(&m, QStringLiteral("登记待遇"), QStringLiteral("480x520"));
  f->win = sh.window;
  auto add_entry = [&](const char* key, const char* label, const std::string& value) {
    const QString k = QString::fromLatin1(key);
    _entry(sh.box, q(label), f->entries, k, 400);
    f->entries[k]->setObjectName(QStringLiteral("entry_") + k);
    f->entries[k]->setText(q(value));
  };
  add_entry("name", "姓名", forms::text_of(person, "name"));
  add_entry("id_card", "身份证", forms::text_of(person, "id_card"));
  forms::caption(sh.box, QStringLiteral("待遇类型"));
  QStringList labels;
  for (const auto& [label, code] : onecards::benefit_types()) labels << q(label);
  f->type = forms::choice_box(sh.box, labels, 400, false);
  f->type->setObjectName("benefit_type");
  f->type->setCurrentText(QStringLiteral("其他待遇"));
  forms::add_field_widget(sh.box, f->type);
  for (const auto& [key, label] : kBenefitEntries) add_entry(key, label, "");
  // Needs both date entries, so it has to follow the loop that creates them.
  date_not_before(f->entries[QStringLiteral("end_date")], f->entries[QStringLiteral("start_date")]);
  MainPage* mp = &m;
  // The handler keeps no share of the form. lock takes one for the length of the save, so the form
  // stays valid even while save_benefit closes its window.
  std::weak_ptr<BenefitForm> weak = f;
  QPushButton* save = _primary_btn(sh.card, QStringLiteral("保存"), [mp, weak] {
    if (auto s = weak.lock()) save_benefit(*mp, *s);
  });
  save->setObjectName("save_btn");
  // The form's only lasting share is handed over here; without it the form would end with this
  // function and Save would do nothing.
  forms::keep_with(sh.window, f);
}

}  // namespace velso::client
