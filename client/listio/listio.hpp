// List export, compare-then-replace import and print of the list pages,
// installed as the main page's operations of those names.
#pragma once
#include <string>

namespace velso::client {

class MainPage;
struct MainPageOps;

namespace listio {

void install_listio(MainPageOps& ops);

void export_kind(MainPage& m, const std::string& kind);
void export_residents_dialog(MainPage& m);
void compare_import_kind(MainPage& m, const std::string& kind);
void reload_after_import(MainPage& m, const std::string& kind);
void print_kind(MainPage& m, const std::string& kind);

}  // namespace listio
}  // namespace velso::client
