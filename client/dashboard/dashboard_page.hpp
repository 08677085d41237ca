// The dashboard ("数据看板"): the village's figures as clickable cards and bar
// panels from GET /api/dashboard; every number opens its list through
// _stat_goto.
#pragma once
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "client/ui/worker.hpp"

class QFrame;
class QLabel;

namespace velso::client {

struct DashboardState {
  QLabel* dash_asof = nullptr;
  QWidget* dash_totals = nullptr;
  QWidget* dash_death = nullptr;
  QWidget* dash_elderly = nullptr;
  QWidget* dash_month = nullptr;
  QWidget* dash_charts = nullptr;
  QWidget* dash_special = nullptr;
  QWidget* dash_age = nullptr;
  QWidget* dash_elderly_bars = nullptr;
  QWidget* dash_misc = nullptr;
  LoadGate gate;
  int paints = 0;  // loads painted so far
};

// Registers the dashboard page in ops.
void install_dashboard(MainPageOps& ops);

void _build_dashboard_tab(MainPage& m, QWidget* page);
void load_dashboard(MainPage& m);
// The UI half of a load: clears the frames and paints the reply.
void paint_dashboard(MainPage& m, const json& reply);
void _dash_clear(QWidget* frame);
// One number card, added at the left of parent's row, stretching.
QFrame* _dash_card(QWidget* parent, const std::string& title, const std::string& value, const std::string& sub = {},
                   std::function<void()> command = {}, bool compact = false);
// What a bar row opens; an empty operation: the row does nothing.
using CommandFor = std::function<std::function<void()>(const json& item)>;
struct BarOptions {
  std::string value_key = "count";
  std::string label_key = "label";
  std::string extra_key;  // empty: none
  CommandFor command_for;
  bool compact = false;
};
QFrame* _dash_bars(QWidget* parent, const std::string& title, const json& items, const BarOptions& options = {});

}  // namespace velso::client
