// The update check: where release manifests are asked (the office's servers,
// then the maker's public manifest), version comparison, the choice of the
// download, and the download of a setup program, which is started only once
// its size and signature have been checked. No widget here.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.hpp"
#include "client/core/login_services.hpp"

namespace velso::client::update {

// Settings of the installation (the VELSO_* environment), none with a built-in value.
struct UpdateSettings {
  std::string public_version_url;         // VELSO_PUBLIC_VERSION_URL: the maker's public manifest
  std::string portal_page;                // VELSO_PORTAL_PAGE: used when a manifest names no portal
  std::vector<std::string> rewrite_from;  // VELSO_DOWNLOAD_REWRITE_FROM: former download prefixes (";" between)
  std::string rewrite_to;                 // VELSO_DOWNLOAD_REWRITE_TO: the current download prefix
  std::string release_key;                // VELSO_RELEASE_PUBLIC_KEY: Base64 Ed25519 public key of releases
  std::string publisher;                  // VELSO_RELEASE_PUBLISHER: the signer of setup programs (Windows)
  int local_port = 18765;                 // VELSO_LOCAL_PORT
  static UpdateSettings from_env();
};

// What the check reads of this PC; tests replace parts of it.
struct UpdateSources {
  std::function<UpdateSettings()> settings;                 // default: from the environment
  std::function<std::optional<LoginPrefs>()> prefs;         // nothing: they cannot be read
  std::function<std::vector<std::string>()> lan_ips;        // this PC's LAN addresses, best first
  std::chrono::milliseconds timeout{8000};                  // each manifest request
  std::chrono::milliseconds download_timeout{120000};
};
// The process-wide sources (the defaults until a test replaces them).
UpdateSources& update_sources();

// A version as 4 parts of decimal digits without leading zeros ("0" for a
// part without digits): "v1.5.85" and "1.5.85.0" give the same parts.
std::vector<std::string> parse_version(std::string_view v);
// -1, 0 or 1 as a is lower, equal or higher than b; parts of any length.
int compare_versions(std::string_view a, std::string_view b);
// remote strictly higher than local.
bool is_newer(std::string_view remote, std::string_view local);

// VELSO_APP_VERSION when not blank, else the trimmed first line of the
// first non-empty app_version.txt in the folders (the program's folder
// first), else "0.0.0".
std::string local_app_version(const std::vector<std::filesystem::path>& folders);
std::string local_app_version();

// The address when it is http or https with a host (trimmed), else "".
std::string web_address(std::string_view url);
// scheme://host[:port] of a web address, else "".
std::string address_root(std::string_view url);
// A download address joined to the root of its manifest: absolute web
// addresses stay, another scheme is refused (""), a relative one is joined.
std::string join_address(std::string_view root, std::string_view address);
// A package address under a former download prefix moved to the current one.
std::string rewrite_download(const std::string& url, const UpdateSettings& s);

// The roots of the office's servers, normalised and without repeats.
std::vector<std::string> hub_roots(const UpdateSources& src);
struct VersionSource {
  std::string url;
  std::string label;  // "内网" or "外网"
};
std::vector<VersionSource> candidate_version_urls(const UpdateSources& src);

// The download item chosen for the manifest (a copy with an absolute url), or null.
json pick_download(const json& manifest, bool win7, std::string_view root, const UpdateSettings& s);

// One manifest (a JSON object); throws std::runtime_error with the reason.
json fetch_manifest(const std::string& url, std::chrono::milliseconds timeout);

// The check result of the best source; throws std::runtime_error when no
// source answered usefully.
json check_update(const std::string& local, bool win7, const UpdateSources& src);
json check_update(const std::string& local = "", bool win7 = false);

// The name a setup program is saved under: the address's last segment when
// it ends in ".exe", else "velso-setup.exe".
std::string setup_file_name(std::string_view url);

// Checks a downloaded setup program against its item: at least 1024 bytes,
// the item's size and the announced length when given, and the Base64
// Ed25519 signature `sig` of its SHA-256 digest under key. "" when it
// passes, else the message.
std::string verify_setup_file(const std::filesystem::path& file, const json& item, long long announced,
                              const std::string& key);

// Downloads the item's url into dir under setup_file_name, reporting the
// progress text after each 256 KiB, and verifies it; a file that fails is
// deleted. Answers the verified file; throws std::runtime_error.
std::filesystem::path download_setup(const json& item, const std::filesystem::path& dir,
                                     const std::function<void(const std::string&)>& progress,
                                     const UpdateSources& src);

}  // namespace velso::client::update
