// The update check and the setup download (see check_update.hpp).
#include "client/core/check_update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <system_error>

#include <QString>

#include <httplib.h>
#include <openssl/evp.h>

#include "platform/env.hpp"
#include "platform/netif.hpp"
#include "platform/process.hpp"
#include "platform/setup_trust.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/release_manifest.hpp"
#include "util/text.hpp"

#ifdef VELSO_HAVE_LOCAL_STARTER
#include "storage/local/local_api.hpp"
#endif

namespace velso::client::update {

namespace fs = std::filesystem;

namespace {

// Finds the newest published version across several servers and downloads its setup program for
// installing. A check turns settings and login preferences into server roots, fetches a JSON
// manifest from each, keeps the best one and picks a download item with an absolute address. The
// download takes such an item, streams it to disk, then checks size, signature and publisher in
// that order, deleting the file when a check fails. Both paths send their requests through one
// redirect-following GET and report failures as exceptions carrying a Chinese sentence. Settings,
// preferences and local addresses come from UpdateSources, so callers can supply their own.
constexpr const char* kUserAgent = "VelsoClient/1.0";
// Five redirects are followed and a sixth is refused, so one fetch makes at most six requests.
constexpr int kMaxRedirects = 5;
// Bytes between two progress messages (256 KB).
constexpr size_t kProgressStep = 262144;
constexpr long long kMinSetupBytes = 1024;

bool truthy(const json& v) { return manifest::flag(v); }

std::string str(const json& obj, const char* key) { return manifest::text(obj, key); }

std::string first_of(const json& obj, const char* a, const char* b) { return manifest::first_text(obj, a, b); }

struct Url {
  std::string scheme, host_port, target;  // target: path and query, "/" at least
};

// Splits a web address; nothing unless http(s) with a host.
std::optional<Url> split(std::string_view in) {
  std::string s = text::strip(in);
  auto sep = s.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Url u;
  u.scheme = text::to_lower_ascii(s.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string rest = s.substr(sep + 3);
  // The host ends at the first slash, question mark or hash, so an address with a query but no
  // path still splits correctly: the rest "h?x=1" gives host "h" and target "/?x=1".
  auto end = rest.find_first_of("/?#");
  u.host_port = rest.substr(0, end);
  std::string target = end == std::string::npos ? "" : rest.substr(end);
  // A fragment is meaningful only to the client and must not go into the request line.
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  u.target = target;
  // A host part that is empty, starts with the port colon, carries user information or contains
  // blanks, control characters or a backslash makes the whole address invalid.
  if (u.host_port.empty() || u.host_port.find('@') != std::string::npos || u.host_port.front() == ':' ||
      std::any_of(u.host_port.begin(), u.host_port.end(), [](unsigned char c) { return c <= ' ' || c == '\\'; }))
    return std::nullopt;
  return u;
}

// A scheme such as "file:" or "javascript:" at the start.
bool has_scheme(std::string_view s) {
  // Counts the characters a scheme may hold; the text has a scheme only if a colon follows them
  // directly. "a/b:c" has none, because the slash stops the count first. Note that "myhost:8080"
  // does count as having one.
  size_t i = 0;
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return i < s.size() && s[i] == ':';
}

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // The appended semicolon flushes the last entry, so no extra step is needed after the loop. Runs
  // of separators give no empty entries: "a, b" yields "a" and "b".
  for (char c : s + ";") {
    if (c == ';' || c == ',' || c == ' ' || c == '\n' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Brings a configured server address to the form that API paths are appended to: no trailing
// slash, and http assumed when no scheme is written. Blank input, or input of slashes alone, gives
// "".
std::string normalize_root(std::string r) {
  r = text::strip(r);
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty()) return "";
  // Looks for "://" rather than calling has_scheme, which would take the host in "myhost:8080" for
  // a scheme.
  if (r.find("://") == std::string::npos) r = "http://" + r;
  const std::string lower = text::to_lower_ascii(r);
  // Someone may have entered the full address of a manifest or API call; only scheme and host are
  // kept then. Other paths stay, so a server mounted under a sub-path keeps working.
  if (text::ends_with(lower, ".json") || lower.find("/api/pc/") != std::string::npos ||
      lower.find("/api/app/") != std::string::npos) {
    std::string root = address_root(r);
    if (!root.empty()) return root;
  }
  return r;
}

// The current second makes each request address differ from earlier ones, so a cache keyed by
// address does not answer with an old manifest.
std::string with_time(const std::string& url) {
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "t=" + std::to_string(std::time(nullptr));
}

std::unique_ptr<httplib::Client> client_for(const Url& u, std::chrono::milliseconds timeout) {
  auto cli = std::make_unique<httplib::Client>(u.scheme + "://" + u.host_port);
  // The time-out applies to connecting, reading and writing separately. It limits how long one
  // step may stall, not the whole transfer, so a large download may take longer in total.
  cli->set_connection_timeout(timeout);
  cli->set_read_timeout(timeout);
  cli->set_write_timeout(timeout);
  // get_following handles redirects itself, because each new address has to pass redirect_target
  // first.
  cli->set_follow_location(false);
  cli->set_tcp_nodelay(true);
  cli->set_keep_alive(false);
  return cli;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Where a redirect leads, resolved against the address it came from; "" when not a web address.
std::string redirect_target(const std::string& from, const std::string& location) {
  if (has_scheme(location)) return web_address(location);
  // A location starting with two slashes names a new host but inherits the scheme of the address
  // it came from.
  if (text::starts_with(location, "//")) {
    auto u = split(from);
    return u ? web_address(u->scheme + ":" + location) : "";
  }
  return web_address(join_address(address_root(from), location));
}

// GET with the client's headers, following redirects to web addresses only.
// receiver: nothing buffers the body (the download); the reply is answered
// with its headers.
httplib::Result get_following(std::string url, std::chrono::milliseconds timeout, const httplib::Headers& headers,
                              httplib::ResponseHandler on_head, httplib::ContentReceiver receiver,
                              std::string* final_url) {
  for (int hop = 0;; ++hop) {
    auto u = split(url);
    if (!u) throw std::runtime_error("地址无效：" + url);
    // Each hop gets its own client, since a redirect may lead to another host or scheme.
    auto cli = client_for(*u, timeout);
    std::string location;
    bool redirected = false;
    // A redirect's headers are kept from on_head, so the caller sees the status and length of the
    // final reply only.
    auto head = [&](const httplib::Response& r) {
      if (is_redirect(r.status)) {
        redirected = true;
        location = r.get_header_value("Location");
        return true;
      }
      return on_head ? on_head(r) : true;
    };
    // The body of a redirect reply is read and dropped; passed on, it would end up at the start of
    // the downloaded file.
    auto body = [&](const char* data, size_t n) { return redirected ? true : receiver(data, n); };
    httplib::Result res = receiver ? cli->Get(u->target, headers, head, body) : cli->Get(u->target, headers);
    // Without a receiver the header handler is not installed, so the redirect is recognised from
    // the finished reply.
    if (!receiver && res && is_redirect(res->status)) {
      redirected = true;
      location = res->get_header_value("Location");
    }
    // Transport failures are returned, not thrown, and the caller words them. Exceptions are kept
    // for invalid addresses and too many redirects.
    if (!res || !redirected) {
      if (final_url) *final_url = url;
      return res;
    }
    if (hop >= kMaxRedirects) throw std::runtime_error("重定向次数过多");
    std::string next = redirect_target(url, location);
    if (next.empty()) throw std::runtime_error("重定向地址无效：" + location);
    url = next;
  }
}

std::string transport_error(const httplib::Result& res, const std::string& url) {
  if (res.error() == httplib::Error::Read || res.error() == httplib::Error::ConnectionTimeout)
    return "连接超时：" + url;
  return "无法连接：" + url + "（" + httplib::to_string(res.error()) + "）";
}

std::vector<std::string> default_lan_ips() {
#ifdef VELSO_HAVE_LOCAL_STARTER
  return local::get_lan_ips();
#else
  return platform::interface_ipv4_addresses();
#endif
}

// Decodes base64 after dropping white space. Empty input, a length that is not a multiple of four
// or an invalid character gives "", which the callers' length checks then refuse.
std::string base64_decode(const std::string& in) {
  std::string s;
  for (char c : in)
    if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  if (s.empty() || s.size() % 4 != 0) return "";
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. A 32-byte key is 44
  // characters ending in one "=": 33 bytes are decoded and one is removed.
  size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// SHA-256 of the file, read in pieces; nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the end and fail flags, yet its bytes still
    // belong to the digest; hence the test on gcount and not on the stream.
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1)
      return std::nullopt;
  }
  // Reaching the end also ends the loop, so only bad() tells a real read error from a complete
  // file.
  if (in.bad()) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  // The result is the 32 raw digest bytes, not hex text; the signature is checked over exactly
  // these bytes.
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ed25519_verify(const std::string& key_b64, const std::string& sig_b64, const std::string& message) {
  const std::string key = base64_decode(key_b64);
  const std::string sig = base64_decode(sig_b64);
  // Ed25519 has fixed lengths: 32 bytes for a public key and 64 for a signature. This also refuses
  // a missing or undecodable key or signature, since both decode to "".
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires null here and the
  // one-shot verify call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature. Errors may return negative values, which would count as true
  // without the comparison.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The size the manifest states, as a number or a string of digits. -1 means not stated or
// unreadable, and verify_setup_file then skips that comparison.
long long item_size(const json& item) {
  auto it = item.find("size");
  if (it == item.end()) return -1;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
  if (it->is_string()) {
    std::string s = text::strip(it->get<std::string>());
    if (text::is_ascii_digits(s)) {
      try {
        return std::stoll(s);
      } catch (...) {
      }
    }
  }
  return -1;
}

}  // namespace

UpdateSettings UpdateSettings::from_env() {
  UpdateSettings s;
  s.public_version_url = text::strip(platform::env_or_empty("VELSO_PUBLIC_VERSION_URL"));
  s.portal_page = text::strip(platform::env_or_empty("VELSO_PORTAL_PAGE"));
  s.rewrite_from = split_list(platform::env_or_empty("VELSO_DOWNLOAD_REWRITE_FROM"));
  s.rewrite_to = text::strip(platform::env_or_empty("VELSO_DOWNLOAD_REWRITE_TO"));
  s.release_key = text::strip(platform::env_or_empty("VELSO_RELEASE_PUBLIC_KEY"));
  s.publisher = text::strip(platform::env_or_empty("VELSO_RELEASE_PUBLISHER"));
  const std::string port = text::strip(platform::env_or_empty("VELSO_LOCAL_PORT"));
  // At most five digits keeps stoi from overflowing. A value outside 1 to 65535 leaves the default
  // port in place.
  if (text::is_ascii_digits(port) && port.size() <= 5) {
    int p = std::stoi(port);
    if (p > 0 && p < 65536) s.local_port = p;
  }
  return s;
}

// One object for the whole process, created on first use and returned by reference, so a change
// made to it affects later checks through the short check_update overload. There is no lock around
// such changes.
UpdateSources& update_sources() {
  static UpdateSources src{
      [] { return UpdateSettings::from_env(); },
      []() -> std::optional<LoginPrefs> {
        try {
          return prefs_store().load_prefs();
        } catch (...) {
          // Unreadable preferences count as none; hub_roots then tries the loopback address
          // without the LAN ones.
          return std::nullopt;
        }
      },
      default_lan_ips,
  };
  return src;
}

// ---- versions ----------------------------------------------------------------

std::vector<std::string> parse_version(std::string_view v) {
  // Gives exactly four numeric parts as digit strings, for compare_versions. Each part keeps only
  // its leading digits, missing parts become "0" and a fifth is ignored: "v1.02.3-beta" gives 1,
  // 2, 3, 0.
  std::string s = text::strip(v);
  size_t start = 0;
  while (start < s.size() && (s[start] == 'v' || s[start] == 'V')) ++start;
  std::vector<std::string> parts;
  for (const std::string& raw : text::split(std::string_view(s).substr(start), '.')) {
    if (parts.size() == 4) break;
    std::string p = text::strip(raw);
    size_t n = 0;
    while (n < p.size() && std::isdigit(static_cast<unsigned char>(p[n]))) ++n;
    std::string digits = p.substr(0, n);
    // Leading zeros must go, because compare_versions takes a longer string for a larger number.
    size_t z = digits.find_first_not_of('0');
    parts.push_back(z == std::string::npos ? "0" : digits.substr(z));
  }
  while (parts.size() < 4) parts.push_back("0");
  return parts;
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version(a), pb = parse_version(b);
  for (size_t i = 0; i < 4; ++i) {
    // Without leading zeros the longer number is the larger, and equal lengths compare as text. So
    // "10" beats "9", and numbers too long for any integer type still compare correctly.
    if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
    if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

bool is_newer(std::string_view remote, std::string_view local) { return compare_versions(remote, local) > 0; }

// The environment variable wins over the files; after it, the first folder with a non-blank
// app_version.txt decides. "0.0.0" is the fallback, so any release above zero then counts as
// newer.
std::string local_app_version(const std::vector<fs::path>& folders) {
  const std::string env = text::strip(platform::env_or_empty("VELSO_APP_VERSION"));
  if (!env.empty()) return env;
  for (const fs::path& dir : folders) {
    auto data = files::read_file(dir / "app_version.txt");
    if (!data || text::strip(*data).empty()) continue;
    std::string first = data->substr(0, data->find('\n'));
    // Removes a UTF-8 byte order mark, which would otherwise stop parse_version from seeing the
    // first digit and turn that part into 0.
    if (text::starts_with(first, "\xEF\xBB\xBF")) first.erase(0, 3);
    return text::strip(first);
  }
  return "0.0.0";
}

std::string local_app_version() {
  std::vector<fs::path> folders;
  fs::path exe = files::to_path(platform::own_executable_path());
  if (!exe.empty()) {
    folders.push_back(exe.parent_path());
    folders.push_back(exe.parent_path().parent_path() / "lib");  // the program's own libraries
  }
  return local_app_version(folders);
}

// ---- addresses ---------------------------------------------------------------

std::string web_address(std::string_view url) { return split(url) ? text::strip(url) : ""; }

// Scheme and host without path or query, with the scheme in lower case; "" for anything that split
// refuses.
std::string address_root(std::string_view url) {
  auto u = split(url);
  return u ? u->scheme + "://" + u->host_port : "";
}

// Makes a manifest's address absolute. A full web address is kept, a path is put under the root's
// scheme and host, and "" comes back for blank input, other schemes, a leading double slash or an
// unusable root.
std::string join_address(std::string_view root_in, std::string_view address) {
  std::string a = text::strip(address);
  if (a.empty()) return "";
  if (has_scheme(a)) return web_address(a);
  if (text::starts_with(a, "//")) return "";
  std::string root = address_root(root_in);
  if (root.empty()) return "";
  return root + (a[0] == '/' ? a : "/" + a);
}

// Replaces the first listed prefix that matches and keeps the rest of the address: with prefix
// "old/" and target "new/", "old/a.exe" becomes "new/a.exe". Without a target, nothing changes.
std::string rewrite_download(const std::string& url, const UpdateSettings& s) {
  if (s.rewrite_to.empty()) return url;
  for (const std::string& from : s.rewrite_from)
    if (!from.empty() && text::starts_with(url, from)) return s.rewrite_to + url.substr(from.size());
  return url;
}

// Lists the servers to ask, in order and without duplicates: the environment's address first, then
// either the configured remote server or this machine's own addresses.
std::vector<std::string> hub_roots(const UpdateSources& src) {
  const UpdateSettings s = src.settings ? src.settings() : UpdateSettings::from_env();
  std::vector<std::string> raw;
  if (auto env = platform::get_env("VELSO_API_URL")) raw.push_back(*env);
  std::optional<LoginPrefs> prefs = src.prefs ? src.prefs() : std::nullopt;
  const std::string port = std::to_string(s.local_port);
  // Remote mode with a blank address falls through to the local addresses, so there is still a
  // server to ask.
  if (prefs && prefs->mode == "remote" && !text::strip(prefs->remote_url).empty()) {
    raw.push_back(prefs->remote_url);
  } else {
    raw.push_back("http://127.0.0.1:" + port);
    if (prefs && src.lan_ips) {
      try {
        for (const std::string& ip : src.lan_ips()) raw.push_back("http://" + ip + ":" + port);
      } catch (...) {
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    std::string n = normalize_root(r);
    // Duplicates are compared after normalising, so the same server written with and without a
    // trailing slash is asked once.
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::vector<VersionSource> candidate_version_urls(const UpdateSources& src) {
  std::vector<VersionSource> out;
  // The hub servers come before the public one; check_update relies on the labels given here to
  // settle ties.
  for (const std::string& root : hub_roots(src)) out.push_back({root + "/api/pc/version", "内网"});
  const UpdateSettings s = src.settings ? src.settings() : UpdateSettings::from_env();
  if (!s.public_version_url.empty()) out.push_back({s.public_version_url, "外网"});
  return out;
}

// ---- the download choice -----------------------------------------------------

json pick_download(const json& manifest, bool win7, std::string_view root, const UpdateSettings& s) {
  // Chooses one item and returns a copy whose url is absolute, or null when the manifest has no
  // usable item. Order of preference comes from the id lists, then from the manifest's own order.
  auto list = manifest.is_object() ? manifest.find("items") : manifest.end();
  if (!manifest.is_object() || list == manifest.end() || !list->is_array()) return nullptr;
  std::vector<const json*> items;
  for (const json& it : *list)
    if (it.is_object()) items.push_back(&it);
  static const std::vector<std::string> kWin7 = {"win7_setup", "win7_green", "setup", "green"};
  static const std::vector<std::string> kNormal = {"green", "setup", "standalone-setup", "standalone-zip",
                                                   "network-zip"};
  const auto& order = win7 ? kWin7 : kNormal;
  std::vector<const json*> candidates;
  for (const std::string& id : order)
    for (const json* it : items)
      if (text::strip(str(*it, "id")) == id) candidates.push_back(it);
  // Items with unlisted ids follow the preferred ones, so a manifest with only unknown ids can
  // still offer something.
  for (const json* it : items)
    if (std::find(candidates.begin(), candidates.end(), it) == candidates.end()) candidates.push_back(it);

  // An explicit has_file decides alone, even against a filled url; only without it does a url
  // count as proof of a file.
  auto ready = [](const json& it) {
    auto hf = it.find("has_file");
    if (hf != it.end()) return truthy(*hf);
    return !text::strip(str(it, "url")).empty();
  };
  // On Windows 7 an item must mention win7 in its id or name, or be the plain "setup" or "green"
  // item. Elsewhere everything qualifies.
  auto qualifies = [win7](const json& it) {
    if (!win7) return true;
    const std::string id = text::to_lower_ascii(text::strip(str(it, "id")));
    const std::string name = text::to_lower_ascii(str(it, "name"));
    return id.find("win7") != std::string::npos || name.find("win7") != std::string::npos || id == "setup" ||
           id == "green";
  };
  // The first pass takes only items whose file is ready. The second accepts the rest, so a ready
  // item of low preference beats an unready one of high preference.
  for (int pass = 0; pass < 2; ++pass) {
    for (const json* it : candidates) {
      if (pass == 0 && !ready(*it)) continue;
      if (!qualifies(*it)) continue;
      std::string given = text::strip(str(*it, "url"));
      std::string url;
      if (!given.empty()) {
        url = join_address(root, given);
      } else if (!address_root(root).empty()) {
        std::string id = text::strip(str(*it, "id"));
        // An item without a url is fetched from the server the manifest came from, by its id; an
        // item without an id is requested as "green".
        url = address_root(root) + "/api/pc/download/" + (id.empty() ? "green" : id);
      }
      if (url.empty()) continue;
      // Checked again after rewriting, since the configured replacement could turn the address
      // into something that is not a web address.
      url = web_address(rewrite_download(url, s));
      if (url.empty()) continue;
      json chosen = *it;
      chosen["url"] = url;
      return chosen;
    }
  }
  return nullptr;
}

// ---- fetching ----------------------------------------------------------------

json fetch_manifest(const std::string& url, std::chrono::milliseconds timeout) {
  if (!split(url)) throw std::runtime_error("版本地址无效：" + url);
  httplib::Headers headers{{"User-Agent", kUserAgent},
                           {"Cache-Control", "no-cache"},
                           {"Pragma", "no-cache"},
                           {"Accept", "application/json"}};
  auto res = get_following(with_time(url), timeout, headers, nullptr, nullptr, nullptr);
  if (!res) throw std::runtime_error(transport_error(res, url));
  if (res->status != 200) throw std::runtime_error("版本服务器返回 HTTP " + std::to_string(res->status));
  // Undecodable bytes become U+FFFD before parsing.
  const std::string body = QString::fromUtf8(res->body.data(), static_cast<qsizetype>(res->body.size())).toStdString();
  json out;
  if (jsonread::parse(body, out) != jsonread::Outcome::ok || !out.is_object())
    throw std::runtime_error("版本信息格式无效");
  return out;
}

// Asks every candidate server in turn and returns one result object describing the best manifest.
// A server that fails or states no version is skipped; an exception is thrown only when none gave
// a usable manifest.
json check_update(const std::string& local_in, bool win7, const UpdateSources& src) {
  const UpdateSettings s = src.settings ? src.settings() : UpdateSettings::from_env();
  std::string local = text::strip(local_in);
  if (local.empty()) local = local_app_version();
  json best;
  std::string last_failure;
  for (const VersionSource& source : candidate_version_urls(src)) {
    json m;
    try {
      m = fetch_manifest(source.url, src.timeout);
    } catch (const std::exception& e) {
      last_failure = e.what();
      continue;
    }
    const std::string remote = first_of(m, "versionName", "version");
    if (remote.empty()) continue;
    json items = json::array();
    if (m.contains("items") && m["items"].is_array())
      for (const json& it : m["items"])
        if (it.is_object()) items.push_back(it);
    std::string portal = web_address(str(m, "portalUrl"));
    if (portal.empty()) portal = web_address(s.portal_page);
    auto force = m.find("force");
    json r{{"ok", true},
           {"local", local},
           {"remote", remote},
           {"newer", is_newer(remote, local)},
           {"same", compare_versions(remote, local) == 0},
           {"force", force != m.end() && truthy(*force)},
           {"message", first_of(m, "message", "notes")},
           {"updatedAt", str(m, "updatedAt")},
           {"preferred", pick_download(m, win7, address_root(source.url), s)},
           {"items", std::move(items)},
           {"portal", portal},
           {"source", source.label},
           {"source_url", source.url},
           {"raw", m},
           {"win7", win7}};
    if (best.is_null()) {
      best = std::move(r);
      continue;
    }
    const int c = compare_versions(remote, best["remote"].get<std::string>());
    // A higher version replaces the best so far. On a tie the public source replaces a hub one,
    // but a hub never replaces an equal one: hub 1.3.0 stays against public 1.2.0, while 1.3.0 on
    // both yields the public entry.
    if (c > 0 || (c == 0 && source.label == "外网" && best["source"] != "外网")) best = std::move(r);
  }
  if (best.is_null()) throw std::runtime_error(last_failure.empty() ? "未获取到版本清单" : last_failure);
  return best;
}

json check_update(const std::string& local, bool win7) { return check_update(local, win7, update_sources()); }

// ---- the setup program ---------------------------------------------------------

std::string setup_file_name(std::string_view url) {
  // Takes the last path segment without query or fragment as the local file name. Names that are
  // empty, dots, contain a colon or control characters, or do not end in .exe give the fixed name,
  // as with a download path ending in "green".
  std::string s = text::strip(url);
  if (auto q = s.find_first_of("?#"); q != std::string::npos) s.erase(q);
  auto slash = s.find_last_of("/\\");
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  const bool plain = !name.empty() && name != "." && name != ".." && name.find(':') == std::string::npos &&
                     std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20; });
  return plain && text::ends_with(text::to_lower_ascii(name), ".exe") ? name : "velso-setup.exe";
}

// Returns "" when the file passes, otherwise the sentence for the user. It deletes nothing itself
// although the sentences say so; the caller must remove the file, as download_setup does.
std::string verify_setup_file(const fs::path& file, const json& item, long long announced, const std::string& key) {
  std::error_code ec;
  const auto size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
  // A missing file, a non-regular one or a failed size query counts as 0 bytes and is refused by
  // the minimum below.
  const long long got = ec ? 0 : static_cast<long long>(size);
  if (got < kMinSetupBytes) return "下载文件无效（不足 1 KB），已删除。请稍后重试，或联系管理员获取可信的安装包";
  const long long expected = item_size(item);
  // The manifest's size and the reply's Content-Length are each compared only when known, since -1
  // stands for unknown.
  if ((expected >= 0 && expected != got) || (announced >= 0 && announced != got))
    return "安装包大小不符，已删除，请重新下载";
  const std::string sig = text::strip(str(item, "sig"));
  auto digest = file_sha256(file);
  if (sig.empty() || !digest || !ed25519_verify(key, sig, *digest)) return "安装包签名校验失败，已删除。请联系管理员获取可信的安装包";
  return "";
}

// Runs on the calling thread until the file is complete and verified, then returns its path. The
// folder must already exist, as it is not created here. The item needs an absolute url, which
// pick_download provides; a relative one is refused.
fs::path download_setup(const json& item, const fs::path& dir, const std::function<void(const std::string&)>& progress,
                        const UpdateSources& src) {
  const UpdateSettings s = src.settings ? src.settings() : UpdateSettings::from_env();
  const std::string url = web_address(str(item, "url"));
  if (url.empty()) throw std::runtime_error("下载地址无效");
  const fs::path file = dir / files::to_path(setup_file_name(url));
  std::error_code ec;
  fs::remove(file, ec);
  // Always throws, after removing the partial or refused file, so the code after a call to it runs
  // only on success.
  auto fail = [&](const std::string& why) {
    std::error_code e;
    fs::remove(file, e);
    throw std::runtime_error(why);
  };
  long long announced = -1, written = 0, reported = 0;
  int status = 0;
  bool write_failed = false;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("无法写入临时文件：" + files::to_utf8(file));
    ::chmod(file.c_str(), 0600);
    auto on_head = [&](const httplib::Response& r) {
      status = r.status;
      // Returning false cancels the transfer, so an error page is never written to the file. The
      // recorded status explains the cancellation later.
      if (r.status != 200) return false;
      if (r.has_header("Content-Length")) {
        const std::string v = r.get_header_value("Content-Length");
        // At most 18 digits always fit into a long long; a longer value leaves the length unknown.
        if (text::is_ascii_digits(v) && v.size() < 19) announced = std::stoll(v);
      }
      return true;
    };
    auto on_data = [&](const char* data, size_t n) {
      out.write(data, static_cast<std::streamsize>(n));
      if (!out) {
        write_failed = true;
        return false;
      }
      written += static_cast<long long>(n);
      // Reports once for each full step reached, so a large block may report several times. With
      // 1048576 bytes announced, the first 262144 give 25% and 256 KB.
      while (progress && written - reported >= static_cast<long long>(kProgressStep)) {
        reported += static_cast<long long>(kProgressStep);
        const long long kb = written / 1024;
        // Also guards the division when the announced length is 0 or unknown.
        if (announced > 0)
          progress("正在下载… " + std::to_string(written * 100 / announced) + "%（" + std::to_string(kb) + " KB）");
        else
          progress("正在下载… " + std::to_string(kb) + " KB");
      }
      return true;
    };
    httplib::Headers headers{{"User-Agent", kUserAgent}};
    httplib::Result res = [&] {
      try {
        return get_following(url, src.download_timeout, headers, on_head, on_data, nullptr);
      } catch (const std::exception& e) {
        out.close();
        fail(e.what());
        throw;
      }
    }();
    // Closing flushes buffered bytes to disk; the size and digest checks below reopen the file by
    // path.
    out.close();
    // The order matters: a failed write or a refused status cancels the request and so also leaves
    // res empty. Tested first, res would report a connection failure instead of the real cause.
    if (write_failed) fail("无法写入临时文件：" + files::to_utf8(file));
    if (status != 0 && status != 200) fail("下载失败：HTTP " + std::to_string(status));
    if (!res) fail(transport_error(res, url));
  }
  const std::string problem = verify_setup_file(file, item, announced, s.release_key);
  if (!problem.empty()) fail(problem);
  // The publisher check comes last, on a file whose size and signature have already passed.
  const platform::SetupTrust trust = platform::check_setup_publisher(files::to_utf8(file), s.publisher);
  if (!trust.ok) fail(trust.error + "，已删除。请联系管理员获取可信的安装包");
  return file;
}

}  // namespace velso::client::update
