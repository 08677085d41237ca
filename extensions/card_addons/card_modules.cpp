// The tag and benefit cleaning add-on (resident_card_tags_dedupe) and the
// layout add-on (resident_card_layout_b), which keeps the card's own layout
// by a pass-through over the window's fill.
#include <cstdio>

#include <QFrame>

#include <nlohmann/json.hpp>

#include "client/ui/main_page.hpp"
#include "extensions/card_addons/card_addon_rules.hpp"
#include "extensions/card_addons/card_addons.hpp"
#include "extensions/install_poll.hpp"

namespace velso::ext::card {

namespace {

using client::MainPage;

// Installs two add-ons by wrapping operations in the main page's shared table. The cleaning
// wrapper runs before make_person_card and hands it cleaned copies of the member and arguments;
// the layout wrapper forwards fill_resident_card unchanged. A marker in the table makes a repeated
// install return false. Each module offers a direct install and a boot poll, both going through
// one guard that turns an exception into a log line and false.
std::string amount_text(double v) {
  char buf[32];
  // At most six significant digits, without trailing zeros: 80.0 is logged as 80 and 1234567 as
  // 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void tags_log(Loaders& l, const std::string& message) { l.proof().append(TAGS_PROOF, message); }
void layout_log(Loaders& l, const std::string& message) { l.proof().append_each(LAYOUT_PROOF, message); }

}  // namespace

bool install_tags_dedupe(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  if (ops.markers.count(TAGS_MARKER)) return false;
  ops.make_person_card.wrap(TAGS_MARKER, [&l](auto inner) {
    return [&l, inner](MainPage& m, QWidget* parent, const json& member, const client::PersonCardArgs& a) -> QFrame* {
      // Declared outside the try because the inner call below takes references to these copies;
      // they stay empty when nothing was cleaned.
      std::optional<client::PersonCardArgs> cleaned_args;
      std::optional<json> cleaned_member;
      try {
        if (auto c = clean_benefits(a.extras)) {
          cleaned_args = a;
          cleaned_args->extras = c->extras;
          tags_log(l, "benefits dedupe v3 dropped=" + std::to_string(c->dropped) +
                          " show_nl=" + (c->subsidy_line ? "true" : "false") + " nurse=" + amount_text(c->nursing) +
                          " live=" + amount_text(c->living) + " kept_open=" + std::to_string(c->kept_open));
        }
        // The uncleaned extras serve here, since benefit cleaning changes only the benefits list
        // and not the veteran record.
        cleaned_member = clean_veteran_tags(member, a.extras);
      } catch (const std::exception& e) {
        // A failure must not stop the card from being built. If the tag step throws, benefits
        // already cleaned are still used.
        tags_log(l, std::string("dedupe fail: ") + e.what());
      }
      return inner(m, parent, cleaned_member ? *cleaned_member : member, cleaned_args ? *cleaned_args : a);
    };
  });
  // Set only after the wrap succeeded, so an install that threw leaves no marker and can be tried
  // again.
  ops.markers.insert(TAGS_MARKER);
  tags_log(l, "installed on MainPage");
  return true;
}

bool install_layout_b(Loaders& l) {
  client::MainPageOps& ops = MainPage::ops();
  if (ops.markers.count(LAYOUT_MARKER)) return false;
  ops.fill_resident_card.wrap(LAYOUT_MARKER, [](auto inner) {
    return [inner](MainPage& m, const client::CardFillArgs& a) { inner(m, a); };
  });
  ops.markers.insert(LAYOUT_MARKER);
  layout_log(l, "pass-through on MainPage; the card keeps its own layout");
  return true;
}

Module resident_card_tags_dedupe_module(Loaders& l) {
  Module m;
  m.name = "resident_card_tags_dedupe";
  // Holds the loaders by reference, as do the operations built from it, so the loaders must
  // outlive the module.
  auto guarded = [&l] {
    try {
      return install_tags_dedupe(l);
    } catch (const std::exception& e) {
      tags_log(l, std::string("install fail: ") + e.what());
      return false;
    }
  };
  m.ops["install"] = guarded;
  m.ops["_boot_poll"] = [&l, guarded] {
    return start_install_poll(l, {"velso-card-tags-dedupe", 80, 500, 2}, guarded,
                              [&l](const std::string& s) { tags_log(l, s); });
  };
  return m;
}

Module resident_card_layout_b_module(Loaders& l) {
  Module m;
  m.name = "resident_card_layout_b";
  auto guarded = [&l] {
    try {
      return install_layout_b(l);
    } catch (const std::exception& e) {
      layout_log(l, std::string("install fail: ") + e.what());
      return false;
    }
  };
  m.ops["install"] = guarded;
  // Every one of its 50 attempts runs.
  m.ops["_boot_poll"] = [&l, guarded] {
    return l.poll("velso-layout-b-boot", 50, 400, [&l, guarded](int attempt) {
      // Once an attempt has installed the wrapper, the marker makes later ones answer false, so
      // success is not logged again. An earlier direct install has the same effect, and then no
      // success line appears.
      if (guarded()) layout_log(l, "boot install ok at #" + std::to_string(attempt));
      if (attempt == 49) layout_log(l, "boot poll end");
      return false;
    });
  };
  return m;
}

}  // namespace velso::ext::card
