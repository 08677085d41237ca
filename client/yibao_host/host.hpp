// The web-view host process of the medical-insurance check: a browser
// window (persistent profile in the data folder) that the check page's
// embedded client starts with --yibao-webview-host and drives over a local
// socket. Linked only into the client executable, never into a library
// the rest of the client or the tests include.
#pragma once
#include <QByteArray>
#include <QString>

namespace velso::yibao_host {

// The whole command line; returns the process's exit code.
int run_host(int argc, char** argv);

// The capture script with its configuration (bridge_rules' script_config).
QString yibao_capture_js(const QByteArray& config);

}  // namespace velso::yibao_host
