// The household wizards: the change of head and the split, started from the
// household list's toolbar or the dossier, and the merge entry points whose
// wizard is installed later. They install themselves as the main page's
// operations.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include "client/core/api.hpp"
#include "client/core/json.hpp"
#include "client/ui/worker.hpp"

class QComboBox;
class QDialog;
class QLabel;
class QWidget;

namespace velso::client {

class DialogCard;
class MainPage;
struct MainPageOps;

namespace wizards {

void install_wizards(MainPageOps& ops);

void change_head_dialog(MainPage& m, long long hid, const json& members, bool refresh);
void split_household_dialog(MainPage& m, long long hid, const json& members, bool refresh);
// The wizard of the row selected in the household list; nothing when the
// list page is not built.
void change_head_selected(MainPage& m);
void split_household_selected(MainPage& m);
void merge_household_selected(MainPage& m);

// What both wizards hold: the household, the living members and the new
// head's choice, and the gate of their previews. Kept with the window.
struct WizardState {
  QPointer<MainPage> m;
  long long hid = 0;
  bool refresh = false;
  QPointer<QDialog> win;
  json living;  // an array
  QPointer<QComboBox> choice;
  LoadGate previews;

  WizardState();
  virtual ~WizardState();
  // The id of the member chosen now, none before the choice exists.
  std::optional<long long> chosen() const;
};

// Opens the dialog with "加载成员…", then takes the living members (those
// given at once, else those of the light dossier read on a worker; a failure
// opens "错误" and leaves the window as it is): with fewer than min_living
// the refusal is shown, else build fills the box.
void open_wizard(MainPage& m, const QString& title, const QString& size, std::shared_ptr<WizardState> st,
                 long long hid, const json& members, bool refresh, size_t min_living, const QString& refusal,
                 std::function<void(QWidget* box, DialogCard* card)> build);

// A change of the choice runs on_choice; the footer's button (confirm_btn)
// runs on_confirm.
void wire_wizard(WizardState& st, DialogCard* card, const QString& confirm_text, std::function<void()> on_choice,
                 std::function<void()> on_confirm);

// The steps of a wizard of state S: build fills the box; a change of the
// choice clears what was drawn for the earlier one and asks the preview
// again, which is also asked once at the start.
template <class S>
struct WizardSteps {
  void (*build)(const std::shared_ptr<S>& st, QWidget* box);
  void (*clear)(S& st);
  void (*ask)(const std::shared_ptr<S>& st);
  void (*confirm)(S& st);
};

template <class S>
void open_wizard(MainPage& m, const QString& title, const QString& size, long long hid, const json& members,
                 bool refresh, size_t min_living, const QString& refusal, const QString& confirm_text,
                 WizardSteps<S> steps) {
  auto st = std::make_shared<S>();
  std::weak_ptr<S> weak = st;
  open_wizard(m, title, size, st, hid, members, refresh, min_living, refusal,
              [weak, steps, confirm_text](QWidget* box, DialogCard* card) {
                auto s = weak.lock();
                if (!s) return;
                steps.build(s, box);
                wire_wizard(
                    *s, card, confirm_text,
                    [weak, steps] {
                      if (auto x = weak.lock()) {
                        steps.clear(*x);
                        steps.ask(x);
                      }
                    },
                    [weak, steps] {
                      if (auto x = weak.lock()) steps.confirm(*x);
                    });
                steps.ask(s);
              });
}

// Posts the decision on the UI thread; a failure opens "失败" with the
// mapped text on the window and gives none.
std::optional<json> post_decision(WizardState& st, const std::string& route, const json& body);
// Closes the window, tells "完成" with the text and runs after_success;
// false when the main page is gone.
bool finish_wizard(WizardState& st, const QString& done_text);

// The caption and the box of member labels (preset by preset_member).
QComboBox* member_choice(WizardState& st, QWidget* box, const QString& caption, int width);

// Reads a preview for the member chosen now on a worker; draw runs only for
// the newest request whose member is still chosen when it arrives (a failure
// opens "预览失败").
void ask_preview(const std::shared_ptr<WizardState>& st, const std::string& route, Params params,
                 std::function<void(const json& preview)> draw);

// A warning text (size px, "#8B3A3A"), added to box.
QLabel* refusal_label(QWidget* box, const QString& text, int size = 13);

// What every successful wizard does last: the resident and household lists
// reload in place and, with refresh, the household's dossier opens again.
void after_success(MainPage& m, long long hid, bool refresh);

}  // namespace wizards
}  // namespace velso::client
