// Arguments of the main page's record operations: the record forms, the
// person card with its building blocks, and the calls the card makes into
// the dossier, the family dialogs and the later pages.
#pragma once
#include <optional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "client/core/json.hpp"
#include "client/forms/form_rules.hpp"

class QLabel;

namespace velso::client {

class DialogCard;

// _resident_form: an add form without edit_item (or one without "id"),
// else the edit form of that edit record.
struct ResidentFormArgs {
  std::optional<long long> prefill_household_id;
  json edit_item;  // null, or the flattened edit record
  std::optional<long long> refresh_hid;
  QPointer<QWidget> refresh_card_win;
};

// _fill_resident_card: the window's parts and the replies of one paint.
struct CardFillArgs {
  QPointer<QWidget> win;
  QPointer<DialogCard> card;
  QPointer<QWidget> box;
  QPointer<QLabel> loading;  // may be absent
  json person = json::object();
  json specials = json::object();
  json dossier;    // null: none (yet)
  json head_card;  // null: no one-card found
  json family = json::object();
  json benefit_items = json::array();
  bool hh_loading = false;
  bool pending_extras = false;
};

// _make_person_card's named arguments.
struct PersonCardArgs {
  std::optional<long long> hid;
  bool focus = false;
  bool deceased = false;
  QWidget* win = nullptr;  // the window its buttons close
  std::string card_no;
  bool pack = true;
  int width = 0;  // 0: no fixed width
  json extras;    // null, or {specials, benefits, dibao, tekun, land_area}
};

// _render_person_card_grid's named arguments.
struct CardGridArgs {
  std::optional<long long> hid;
  QWidget* win = nullptr;
  std::optional<long long> focus_rid;
  bool deceased = false;
  int card_w = 300;
  int max_cols = 4;
  int min_card_w = 280;
  int max_card_w = 400;
};

// _paint_history_trio's named arguments.
struct HistoryTrioArgs {
  json visits = json::array();
  json attachments = json::array();
  json changes = json::array();
  std::optional<long long> focus_rid;
  QString attach_label = QStringLiteral("附件");
  int visit_limit = 15;
  std::optional<int> attach_limit;  // none: all
  int change_limit = 20;
  bool filter_attach_to_focus = false;
  bool loading = false;
};

}  // namespace velso::client
