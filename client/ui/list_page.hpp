// The generic list page: one engine that every list kind configures with the
// data of its TAB_DEFS row and its list layout (columns, filters, buttons).
// Toolbar, filter bar, table, paging label, household gap rows, chunked
// filling and superseding loads.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "client/core/api.hpp"
#include "client/core/json.hpp"
#include "client/core/list_layout.hpp"
#include "client/core/list_model.hpp"
#include "client/core/tab_defs.hpp"
#include "client/ui/worker.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace velso::client {

class UiServices;

// A kind of TAB_DEFS served by the generic list page (13 of the 18; party
// members and the four rosters have pages of their own).
bool is_list_kind(const std::string& kind);

class ListPage : public QWidget {
  Q_OBJECT
 public:
  ListPage(const std::string& kind, Api& api, UiServices& ui, QWidget* parent = nullptr);
  ~ListPage() override;

  const std::string& kind() const { return kind_; }
  const TabDef& def() const { return *def_; }

  // Writers see the add, delete, batch, import and group buttons; a new page
  // is read-only until told otherwise.
  void set_can_write(bool can_write);
  bool can_write() const { return can_write_; }

  // The page's loader: refresh with the current filters at the stored page.
  void load();
  // A given q replaces the search text for this load; a given page (at least
  // 1) becomes the stored page.
  virtual void load(const std::optional<std::string>& q, std::optional<int> page);
  // The query parameters of a load (also of an export of this list).
  virtual Params _filter_params() const;
  // Moves by delta pages, held between 1 and the last page when a total is known.
  virtual void _list_page(int delta);
  // Refills the group choices from GET /api/groups/options.
  virtual void _refresh_group_filter_options();

  // Every filter back to its first choice (entries emptied), the stored
  // age and death bounds dropped, page 1.
  void clear_filters();
  // Sets the named filters the way the counters pass them (flag,
  // life_status, gender, special, service_status, age_min, age_max,
  // death_from, death_to); keys the kind has no filter for are ignored.
  // Does not load.
  void set_filters(const std::map<std::string, std::string>& f);

  // Rows of the last load (an empty array after a failed load).
  const json& last_items() const;
  long long total() const { return total_; }
  int page_no() const { return page_; }
  // Ids of the selected rows, gap rows skipped.
  std::vector<long long> selected_ids() const;
  // Items of the selected rows, in table order.
  std::vector<json> selected_items() const;
  // Makes the row of that record the only selected one and scrolls to it;
  // false when the loaded rows do not hold it.
  bool select_id(long long id);

  // tree_{kind}, q_{kind}, page_lbl_{kind} (null for kinds without paging).
  QTreeWidget* tree() const { return tree_; }
  QLineEdit* q_entry() const { return q_; }
  QLabel* page_label() const { return page_lbl_; }
  // source_lbl_{kind}: shown beside the page label while the rows come from
  // the local copy (null for kinds without paging).
  QLabel* source_label() const { return source_lbl_; }
  // The filter widget of a name (a QLineEdit or a QComboBox), null when none.
  QWidget* filter_widget(const std::string& name) const;
  // The toolbar or filter-bar button of a command, null when none.
  QPushButton* button(const std::string& command) const;
  // Plain values stored by set_filters (age_min, age_max, death_from, death_to).
  const std::map<std::string, std::string>& stored_filters() const { return stored_; }
  // The button that shows a group of stored filters ("age", "death") in
  // words beside the other filters; a click drops that group and reloads.
  // Hidden while the group holds no value.
  QPushButton* stored_filter_chip(const std::string& group) const;

 signals:
  // Double-clicks: residents, households (the dossier), groups (its households).
  void open_person(long long resident_id);
  void open_household(long long household_id);
  void open_group(long long group_id);
  // A toolbar command the page does not handle itself, by its name:
  // export_kind, print_kind, compare_import_kind, add_item,
  // open_selected_dossier, open_selected_resident_card, soft_delete_selected,
  // batch_decease_selected, batch_move_selected, decease_selected_resident,
  // set_household_group_selected, change_head_selected,
  // split_household_selected, merge_household_selected,
  // edit_household_flags_selected, edit_household_land_selected,
  // edit_group_selected, delete_group_selected, open_house_satellite_map.
  void command(const QString& name);
  // After the last batch of a load, or after its failure was shown.
  void loaded();

 private:
  void build();
  QPushButton* make_button(const ButtonDef& b, int height);
  void run_command(const std::string& name);
  void on_double_click(QTreeWidgetItem* item);
  void fill_batch(unsigned gen, size_t from);
  void finish_fill(unsigned gen);
  // network: the server could not be reached; filtered: the query had
  // filters only the server honours.
  void on_failure(const std::string& message, bool network = false, bool filtered = false);
  void update_writer_buttons();
  void show_stored_filters();
  std::map<std::string, std::string> filter_values() const;

  std::string kind_;
  const TabDef* def_;
  ListLayout layout_;
  Api& api_;
  UiServices& ui_;
  bool can_write_ = false;

  QLineEdit* q_ = nullptr;
  QLabel* page_lbl_ = nullptr;
  QLabel* source_lbl_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  std::map<std::string, QWidget*> filters_;
  std::map<std::string, QPushButton*> buttons_;
  std::map<std::string, std::string> stored_;
  std::map<std::string, QPushButton*> stored_chips_;

  int page_ = 1;
  long long total_ = 0;
  bool total_known_ = false;
  std::string note_;
  std::unique_ptr<json> items_;  // an array
  std::vector<ListRow> rows_;
  LoadGate gate_;
  LoadGate groups_gate_;
  unsigned fill_gen_ = 0;
};

}  // namespace velso::client
