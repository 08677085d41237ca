// The HTTP access object over the HTTP library's client.
#include "client/core/api.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "client/core/tab_defs.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace velso::client {

// The shared access object. A request copies base, token and unlock value under the lock, runs
// without it in send, passes through check, which reports a 401 and throws on error statuses, and
// ends in decode or as raw bytes.
Api api;

namespace {

// Where a base URL points: the part the HTTP library connects to and a path
// prefix put before every path.
struct Target {
  std::string scheme_host_port;
  std::string host;
  std::string prefix;
};

Target parse_base(const std::string& base) {
  Target t;
  std::string rest = base;
  std::string scheme = "http";
  auto sep = rest.find("://");
  if (sep != std::string::npos) {
    scheme = text::to_lower_ascii(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https")
    throw ApiError(0, "Invalid URL '" + base + "': unsupported scheme " + scheme);
  auto cut = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, cut);
  if (cut != std::string::npos) t.prefix = rest.substr(cut);
  if (authority.empty()) throw ApiError(0, "Invalid URL '" + base + "': no host supplied");
  t.scheme_host_port = scheme + "://" + authority;
  // Host without port, brackets of an IPv6 literal removed.
  if (authority.front() == '[') {
    // For "[::1]:8000" the bracket closes at 4, so three characters from 1 give "::1". The colons
    // inside the address are why the port cut below cannot be used here.
    auto close = authority.find(']');
    t.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    // Without a port rfind gives npos, and substr then keeps the whole text.
    t.host = authority.substr(0, authority.rfind(':'));
  }
  return t;
}

std::string with_query(const std::string& path, const Params& params) {
  if (params.empty()) return path;
  std::string out = path;
  // A path that already has a query is continued: "/x?a=1" with b=2 becomes "/x?a=1&b=2".
  out.push_back(path.find('?') == std::string::npos ? '?' : '&');
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back('&');
    out += text::percent_encode(params[i].first) + "=" + text::percent_encode(params[i].second);
  }
  return out;
}

// Asks the system resolver for any address family. transport_error calls it after a failed
// connection, to tell an unknown name from a host that does not answer.
bool host_resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) freeaddrinfo(res);
  return rc == 0;
}

// Seconds as the transport's texts give them: "6", "1.5".
std::string seconds_text(std::chrono::milliseconds t) {
  const long long ms = t.count();
  std::string out = std::to_string(ms / 1000);
  if (long long frac = ms % 1000) {
    // Adding 1000 and dropping the first digit keeps leading zeros: 50 ms gives "1050", then
    // "050", then "05", so the result is "0.05". 1500 ms gives "1.5".
    std::string f = std::to_string(frac + 1000).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// The transport failure: an English text that the phrase table of _zh_err
// knows, and its kind.
ApiError transport_error(httplib::Error e, const Target& t, const std::string& url, std::chrono::milliseconds timeout,
                         std::chrono::steady_clock::duration took) {
  using httplib::Error;
  using F = ApiError::Failure;
  const std::string secs = seconds_text(timeout);
  switch (e) {
    // The library has one code for both cases, so the name is looked up again to pick the text.
    // That lookup can block for a while of its own.
    case Error::Connection:
      if (!host_resolves(t.host))
        return ApiError(0, "Failed to resolve '" + t.host + "' (Name or service not known)", F::unreachable);
      return ApiError(0, "Failed to establish a new connection: Connection refused (" + url + ")", F::unreachable);
    case Error::ConnectionTimeout:
      return ApiError(0, "Connection to " + t.scheme_host_port + " timed out. (connect timeout=" + secs + ")",
                      F::timed_out);
    // The elapsed time decides, with 200 ms of slack: under a 30 s limit, a failure after 29.8 s
    // or more counts as timed out, an earlier one as dropped.
    case Error::Read:
      // The library reports a read time-out and a dropped connection alike.
      if (took >= timeout - std::chrono::milliseconds(200))
        return ApiError(0, "Read timed out. (read timeout=" + secs + ")", F::timed_out);
      return ApiError(0, "Connection aborted: the server closed the connection (" + url + ")", F::dropped);
    case Error::Write:
      return ApiError(0, "Connection aborted: the request could not be sent (" + url + ")", F::dropped);
    case Error::SSLConnection:
    case Error::SSLServerVerification:
    case Error::SSLLoadingCerts:
      return ApiError(0, "SSL error: " + httplib::to_string(e) + " (" + url + ")", F::transport_other);
    default:
      return ApiError(0, "Request failed: " + httplib::to_string(e) + " (" + url + ")", F::transport_other);
  }
}

// What send needs for one request. The multipart pointer does not own its items, so they must live
// until send returns; when it is set, body is not used.
struct Call {
  std::string method;  // GET POST PUT DELETE
  std::string path;    // with query
  bool json_mode = true;
  std::chrono::milliseconds timeout{30000};
  std::string body;
  const httplib::MultipartFormDataItems* multipart = nullptr;
};

// A form header's quoted value: quotes and line breaks percent-encoded, so
// a file name cannot end the header or add one.
std::string form_quoted(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '"')
      out += "%22";
    else if (ch == '\r')
      out += "%0D";
    else if (ch == '\n')
      out += "%0A";
    else
      out += ch;
  }
  return out;
}

// The multipart form encoded into one buffer sized up front (the library's
// own encoder regrows and copies the file several times).
std::pair<std::string, std::string> encode_form(const httplib::MultipartFormDataItems& items) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<unsigned long long>(rd()) << 32) ^ rd());
  static constexpr char kHex[] = "0123456789abcdef";
  // The contents are not searched for the boundary. Its 32 random hex digits make a clash with
  // file data practically impossible.
  std::string boundary = "----VelsoForm";
  for (int i = 0; i < 32; ++i) boundary += kHex[gen() & 15];
  size_t size = boundary.size() + 8;
  // The fixed text of a part takes 78 bytes with file name and type, so 128 leaves 50 over. Each
  // escape in form_quoted adds two bytes; beyond 25 of them the string may have to grow, which
  // costs time but stays correct.
  for (const auto& it : items)
    size += boundary.size() + it.name.size() + it.filename.size() + it.content_type.size() + it.content.size() + 128;
  std::string body;
  body.reserve(size);
  for (const auto& it : items) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + form_quoted(it.name) + '"';
    // Plain fields carry no file name and no type, and these header pieces are left out for them.
    if (!it.filename.empty()) body += "; filename=\"" + form_quoted(it.filename) + '"';
    body += "\r\n";
    if (!it.content_type.empty()) body += "Content-Type: " + form_quoted(it.content_type) + "\r\n";
    body += "\r\n";
    body += it.content;
    body += "\r\n";
  }
  // The two dashes after the last boundary mark the end of the form.
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

// Performs one request with a client of its own, so concurrent calls share no connection state. It
// throws when no reply arrives at all; a reply with an error status is returned as it is, and
// check judges it.
HttpReply send(const std::string& base, const HeaderList& hdrs, const Call& c) {
  Target t = parse_base(base);
  std::string url = base + c.path;
  httplib::Client cli(t.scheme_host_port);
  const auto sec = static_cast<time_t>(c.timeout.count() / 1000);
  // The remainder in milliseconds becomes microseconds: 1500 ms is 1 s and 500000 us. The limit is
  // set for connecting, reading and writing separately, so a whole call can take longer than it.
  const auto usec = static_cast<time_t>(c.timeout.count() % 1000 * 1000);
  cli.set_connection_timeout(sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);
  cli.set_tcp_nodelay(true);
  cli.set_keep_alive(false);
  cli.set_follow_location(true);
  httplib::Headers headers;
  // Content-Type is taken out of the list because the library wants it as an argument of its own
  // for bodies. Left among the headers, it would be given twice.
  std::string content_type;
  for (const auto& [k, v] : hdrs) {
    if (k == "Content-Type")
      content_type = v;
    else
      headers.emplace(k, v);
  }
  std::string target = t.prefix + c.path;
  auto started = std::chrono::steady_clock::now();
  auto res = [&]() -> httplib::Result {
    if (c.method == "GET" || c.method == "DELETE") {
      // These two have no body argument to carry the type, so it goes back among the headers.
      if (!content_type.empty()) headers.emplace("Content-Type", content_type);
      return c.method == "GET" ? cli.Get(target, headers) : cli.Delete(target, headers);
    }
    if (c.multipart) {
      // The form's own type replaces whatever the header list held, because it alone names the
      // boundary. A multipart call goes out as a POST.
      auto [form, form_type] = encode_form(*c.multipart);
      return cli.Post(target, headers, form, form_type.c_str());
    }
    // The conditional gives a temporary string, and binding it to the const reference keeps it
    // alive through the call below.
    const std::string& type = content_type.empty() ? std::string("application/json") : content_type;
    return c.method == "POST" ? cli.Post(target, headers, c.body, type) : cli.Put(target, headers, c.body, type);
  }();
  // The result is empty when no reply came. The time is taken here because transport_error needs
  // it to recognise a read time-out.
  if (!res) throw transport_error(res.error(), t, url, c.timeout, std::chrono::steady_clock::now() - started);
  HttpReply r;
  r.status = res->status;
  // Kept for _err, which parses an error body as JSON only if this type says so.
  r.content_type = res->get_header_value("Content-Type");
  r.body = std::move(res->body);
  return r;
}

// Statuses below 400 pass, redirects included; from 400 on the reply's text becomes the error's
// message.
void raise_for_status(const HttpReply& r) {
  if (r.status >= 400) throw ApiError(r.status, Api::_err(r));
}

// With empty_is_object an empty body counts as {}, so a change that answers nothing succeeds.
// Without it an empty body goes to the parser like any other text.
json decode(const HttpReply& r, bool empty_is_object) {
  if (empty_is_object && r.body.empty()) return json::object();
  // Read with the server's own bound, so that a hostile server cannot exhaust the stack.
  json j;
  std::string why;
  if (jsonread::parse(r.body, j, &why) != jsonread::Outcome::ok) throw ApiError(0, "Invalid JSON reply: " + why);
  return j;
}

// Null and the empty object both become "{}", so the body is never blank; an empty array stays
// "[]". The replace handler puts a substitute for invalid UTF-8, where a plain dump would throw.
std::string body_of(const json& data) {
  if (data.is_null() || (data.is_object() && data.empty())) return "{}";
  return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string base_name(const std::string& filepath) {
  return files::to_utf8(files::to_path(filepath).filename());
}

// Throws with status 0 if the file cannot be read. The upload methods call it before send, so no
// request goes out then.
std::string read_whole(const std::string& filepath) {
  auto data = files::read_file(files::to_path(filepath));
  if (!data) throw ApiError(0, "No such file or directory: '" + filepath + "'");
  return *data;
}

// Null, false, zero, the empty string and empty containers count as false. The string "0" is not
// empty and counts as true.
bool json_truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// A string comes back without quotes; other values as compact JSON, so the number 3 gives "3".
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Looks for one CJK ideograph in the UTF-8 bytes: E8 AF B7 counts, while a full-width colon, EF BC
// 9A, does not. The loop bound leaves two bytes to read after i, so a sequence cut off at the end
// is not read past.
bool has_ideograph(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    auto c0 = static_cast<unsigned char>(s[i]);
    // U+4E00..U+9FFF are the three-byte sequences E4 B8 80 .. E9 BF BF.
    if (c0 >= 0xE4 && c0 <= 0xE9) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E4 with a second byte below B8 lies under U+4E00.
      if (c0 == 0xE4 && c1 < 0xB8) continue;
      if ((c1 & 0xC0) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) return true;
    }
  }
  return false;
}

// The Chinese name of a field the validator names, else the key itself.
std::string field_label(const std::string& key) {
  if (std::string_view l = col_label(key); !l.empty()) return std::string(l);
  static const std::map<std::string_view, std::string_view> more = {
      {"birth_date", "出生日期"}, {"remark", "备注"},          {"title", "标题"},       {"content", "内容"},
      {"visit_date", "巡查日期"}, {"visit_type", "类型"},      {"next_follow_date", "下次跟进"},
      {"occur_date", "发生日期"}, {"result", "结果"},          {"handler_name", "经办人"}, {"date", "日期"},
      {"amount", "金额"},         {"summary", "摘要"},          {"username", "账号"},    {"password", "密码"},
      {"display_name", "姓名"},   {"role", "角色"},            {"page", "页码"},        {"page_size", "每页条数"},
      {"household_id", "户籍户ID"}, {"resident_id", "居民ID"},  {"house_id", "房屋ID"},  {"group_id", "村民小组ID"},
      {"end_date", "结束日期"},   {"detail", "说明"},          {"pin", "二次密码"},     {"new_password", "新密码"},
      {"old_password", "原密码"}, {"ids", "所选记录"}};
  auto it = more.find(key);
  return it == more.end() ? key : std::string(it->second);
}

// The validator's error type in Chinese; empty for a type it does not name.
std::string validation_message(const std::string& type, const std::string& msg) {
  // Prefixes take in a family of types at once: "int" covers both int_type and int_parsing.
  auto starts = [&](std::string_view p) { return text::starts_with(type, p); };
  if (type == "missing") return "为必填项";
  if (starts("date")) return "不是有效日期，请按 YYYY-MM-DD 填写";
  if (starts("int")) return "请填写整数";
  if (starts("float")) return "请填写数字";
  if (starts("bool")) return "请填写 是 或 否";
  if (type == "string_too_long") return "内容过长";
  if (type == "string_too_short") return "内容过短";
  if (starts("greater_than") || starts("less_than")) return "数值超出允许范围";
  if (type == "too_short" || type == "too_long") return "数量不符合要求";
  if (type == "json_invalid") return "请求内容格式错误";
  if (type == "value_error") {
    // The prefix "Value error, " is 13 characters long. What follows is shown if it holds Chinese
    // text; otherwise a general sentence stands in for it.
    const std::string text = text::starts_with(msg, "Value error, ") ? msg.substr(13) : msg;
    return has_ideograph(text) ? text : "填写不正确";
  }
  for (std::string_view shape : {"string_type", "type_error", "list_type", "dict_type", "model_attributes_type"})
    if (type == shape) return "填写格式不正确";
  return "";
}

// One part of a validation error list.
std::string validation_part(const json& item) {
  if (!item.is_object()) return as_text(item);
  std::vector<std::string> loc;
  auto l = item.find("loc");
  if (l != item.end() && l->is_array()) {
    bool leading = true;
    for (const auto& x : *l) {
      std::string s = as_text(x);
      // Only the leading "body" or "query" tells where the value was sent; after the first other
      // part, a field of that name is kept.
      if (leading && (s == "body" || s == "query")) continue;
      leading = false;
      loc.push_back(s);
    }
  }
  std::string msg;
  // The first of the two keys with a non-empty value wins.
  for (const char* key : {"msg", "message"}) {
    auto m = item.find(key);
    if (m != item.end() && json_truthy(*m)) {
      msg = as_text(*m);
      break;
    }
  }
  // A typed item (the validator's own) is told in Chinese, its field by name.
  auto t = item.find("type");
  if (t != item.end() && t->is_string()) {
    std::string zh = validation_message(t->get<std::string>(), msg);
    if (!zh.empty()) {
      std::string field;
      // Searched from the end for the innermost name. List positions are digits and are skipped,
      // so ["ids", "2"] gives ids.
      for (auto it = loc.rbegin(); it != loc.rend() && field.empty(); ++it)
        if (!it->empty() && !text::is_ascii_digits(*it)) field = field_label(*it);
      return field.empty() ? zh : field + "：" + zh;
    }
  }
  std::string where = text::join(loc, ".");
  if (!where.empty()) return where + ": " + msg;
  // With neither place nor message, the entry's whole JSON is better than an empty line.
  return msg.empty() ? as_text(item) : msg;
}

}  // namespace

// Both operations start as the built-in requests. They capture this, so they are valid only while
// the object stays alive at this address.
Api::Api(std::string base) : base_(std::move(base)) {
  get_op_ = std::make_shared<const GetOp>([this](const std::string& p, const Params& q) { return builtin_get(p, q); });
  get_bytes_op_ = std::make_shared<const GetBytesOp>(
      [this](const std::string& p, const Params& q) { return builtin_get_bytes(p, q); });
}

Api::~Api() = default;

std::string Api::base() const {
  std::lock_guard lk(mu_);
  return base_;
}
void Api::set_base(std::string v) {
  std::lock_guard lk(mu_);
  base_ = std::move(v);
}
std::string Api::token() const {
  std::lock_guard lk(mu_);
  return token_;
}
void Api::set_token(std::string v) {
  std::lock_guard lk(mu_);
  token_ = std::move(v);
}
std::string Api::portal_unlock() const {
  std::lock_guard lk(mu_);
  return portal_unlock_;
}
void Api::set_portal_unlock(std::string v) {
  std::lock_guard lk(mu_);
  portal_unlock_ = std::move(v);
}

// Copies all three values under one lock. Three separate getters could pair an old base with a
// token set in between.
Api::Snapshot Api::snapshot() const {
  std::lock_guard lk(mu_);
  return {base_, token_, portal_unlock_};
}

// An empty token or unlock value leaves its header out altogether. Uploads pass false for
// json_mode, since send supplies their multipart type.
static HeaderList headers_of(const std::string& token, const std::string& unlock, bool json_mode) {
  HeaderList h;
  if (json_mode) h.emplace_back("Content-Type", "application/json");
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  if (!unlock.empty()) h.emplace_back("X-Portal-Unlock", unlock);
  return h;
}

HeaderList Api::headers(bool json_mode) const {
  Snapshot s = snapshot();
  return headers_of(s.token, s.portal_unlock, json_mode);
}

json Api::builtin_get(const std::string& path, const Params& params) {
  return timed_get(path, params, std::chrono::seconds(30));
}

// check comes before decode because an error reply need not be JSON; decoding first would hide the
// status behind a parse error. An empty reply is handed to the parser here, unlike in post and
// put.
json Api::timed_get(const std::string& path, const Params& params, std::chrono::milliseconds timeout) {
  Snapshot s = snapshot();
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, true), {"GET", with_query(path, params), true, timeout, {}, nullptr});
  check(s, r);
  return decode(r, false);
}

// Returns the body undecoded and allows 60 s for each phase, against 30 s in builtin_get.
std::string Api::builtin_get_bytes(const std::string& path, const Params& params) {
  Snapshot s = snapshot();
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, false), {"GET", with_query(path, params), false, std::chrono::seconds(60), {}, nullptr});
  check(s, r);
  return std::move(r.body);
}

// Takes the current operation under the lock and runs it after release. builtin_get locks mu_
// itself in snapshot, and holding it through a request would stall the other users. The shared
// pointer keeps the operation alive if wrap_get replaces it meanwhile.
json Api::get(const std::string& path, const Params& params) {
  std::shared_ptr<const GetOp> op;
  {
    std::lock_guard lk(mu_);
    op = get_op_;
  }
  return (*op)(path, params);
}

std::string Api::get_bytes(const std::string& path, const Params& params) {
  std::shared_ptr<const GetBytesOp> op;
  {
    std::lock_guard lk(mu_);
    op = get_bytes_op_;
  }
  return (*op)(path, params);
}

// Puts a layer around the current operation, so the wrapper added last runs first. wrapper itself
// is called with mu_ held and must not use members that lock it; the function it returns runs
// later without the lock. Calls already under way finish with the operation they took.
void Api::wrap_get(const std::function<GetOp(GetOp inner)>& wrapper) {
  std::lock_guard lk(mu_);
  get_op_ = std::make_shared<const GetOp>(wrapper(*get_op_));
}

void Api::wrap_get_bytes(const std::function<GetBytesOp(GetBytesOp inner)>& wrapper) {
  std::lock_guard lk(mu_);
  get_bytes_op_ = std::make_shared<const GetBytesOp>(wrapper(*get_bytes_op_));
}

// Testing and inserting happen under one lock, so of several callers with the same marker exactly
// one gets true.
bool Api::mark(const std::string& marker) {
  std::lock_guard lk(mu_);
  return markers_.insert(marker).second;
}

bool Api::carries(const std::string& marker) const {
  std::lock_guard lk(mu_);
  return markers_.count(marker) > 0;
}

// The list holds weak pointers and the returned pointer is the owner: the caller must keep it, and
// letting it go ends the subscription. Expired entries are cleared out here, on each new
// registration.
std::shared_ptr<const Api::UnauthorizedListener> Api::add_unauthorized_listener(UnauthorizedListener listener) {
  auto held = std::make_shared<const UnauthorizedListener>(std::move(listener));
  std::lock_guard lk(mu_);
  std::erase_if(unauthorized_, [](const auto& l) { return l.expired(); });
  unauthorized_.push_back(held);
  return held;
}

// A 401 is reported only if the request carried a token, so a refused login without one disturbs
// nobody. Listeners get the token that was sent, which lets them tell a late reply to an old token
// from one to the current token.
void Api::check(const Snapshot& sent, const HttpReply& reply) {
  if (reply.status == 401 && !sent.token.empty()) {
    std::vector<std::shared_ptr<const UnauthorizedListener>> listeners;
    {
      // The strong pointers keep the listeners alive for the calls below, which run without the
      // lock so that a listener may use this object, for example to set a new token.
      std::lock_guard lk(mu_);
      for (const auto& l : unauthorized_)
        if (auto held = l.lock()) listeners.push_back(std::move(held));
    }
    for (const auto& l : listeners) (*l)(sent.token);
  }
  raise_for_status(reply);
}

// timeout is in seconds. A successful reply with an empty body gives {}.
json Api::post(const std::string& path, const json& data, int timeout) {
  Snapshot s = snapshot();
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, true), {"POST", path, true, std::chrono::seconds(timeout), body_of(data), nullptr});
  check(s, r);
  return decode(r, true);
}

json Api::post(const std::string& path) { return post(path, json::object()); }

// Sends JSON as post does but returns the reply's bytes, for answers that are not JSON.
std::string Api::post_bytes(const std::string& path, const json& data, int timeout) {
  Snapshot s = snapshot();
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, true), {"POST", path, true, std::chrono::seconds(timeout), body_of(data), nullptr});
  check(s, r);
  return std::move(r.body);
}

json Api::put(const std::string& path, const json& data) {
  Snapshot s = snapshot();
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, true), {"PUT", path, true, std::chrono::seconds(30), body_of(data), nullptr});
  check(s, r);
  return decode(r, true);
}

json Api::put(const std::string& path) { return put(path, json::object()); }

json Api::delete_(const std::string& path) {
  Snapshot s = snapshot();
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, true), {"DELETE", path, true, std::chrono::seconds(30), {}, nullptr});
  check(s, r);
  return decode(r, true);
}

// The file is read whole into memory before anything is sent, so an unreadable path fails without
// a request.
json Api::post_file(const std::string& path, const std::string& filepath, int timeout, const std::string& mime) {
  return post_file_data(path, base_name(filepath), read_whole(filepath), timeout, mime);
}

json Api::post_file_data(const std::string& path, const std::string& name, std::string data, int timeout,
                         const std::string& mime) {
  Snapshot s = snapshot();
  // The form has one part, named "file". items is a local that outlives send, as the pointer in
  // Call requires.
  httplib::MultipartFormDataItems items{{"file", std::move(data), name, upload_media_type(name, mime)}};
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, false), {"POST", path, false, std::chrono::seconds(timeout), {}, &items});
  check(s, r);
  return decode(r, true);
}

json Api::post_multipart(const std::string& path, const std::map<std::string, std::string>& data,
                         const std::string& filepath, const std::string& file_field) {
  Snapshot s = snapshot();
  httplib::MultipartFormDataItems items;
  // Text fields come first, with empty file name and type so that encode_form writes them as plain
  // fields; the file is the last part. An empty reply is not taken as {} here.
  for (const auto& [k, v] : data) items.push_back({k, v, "", ""});
  items.push_back({file_field, read_whole(filepath), base_name(filepath), ""});
  HttpReply r = send(s.base, headers_of(s.token, s.portal_unlock, false), {"POST", path, false, std::chrono::seconds(120), {}, &items});
  check(s, r);
  return decode(r, false);
}

// A type given by the caller wins. Otherwise the name decides regardless of case, so "A.ZIP" is a
// zip, and any other name is sent as a spreadsheet.
std::string upload_media_type(const std::string& file_name, const std::string& mime) {
  if (!mime.empty()) return mime;
  return text::ends_with(text::to_lower_ascii(file_name), ".zip")
             ? "application/zip"
             : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
}

// Picks the text to show for an error reply: the JSON "detail" if there is one, else a text by
// status, else the body. Each way out goes through _zh_err.
std::string Api::_err(const HttpReply& r) {
  std::string fallback = r.body.empty() ? "HTTP " + std::to_string(r.status) : r.body;
  // Compared by prefix, because the header often goes on with a charset.
  if (text::starts_with(r.content_type, "application/json")) {
    json j;
    if (jsonread::parse(r.body, j) == jsonread::Outcome::ok) {
      json detail;
      if (j.is_object()) {
        auto d = j.find("detail");
        if (d != j.end()) detail = *d;
      }
      if (detail.is_array()) {
        if (detail.empty()) return _zh_err(detail.dump());
        std::vector<std::string> parts;
        // Each entry becomes its own piece, so a form with two bad fields names both.
        for (const auto& item : detail) parts.push_back(validation_part(item));
        return _zh_err(text::join(parts, "；"));
      }
      if (json_truthy(detail)) return _zh_err(as_text(detail));
      // Readable JSON without a usable detail shows its whole body, and the status texts below are
      // not reached.
      return _zh_err(fallback);
    }
  }
  // Reached when the body was not readable JSON, such as a proxy's HTML page, which the fixed
  // texts keep off the screen.
  if (r.status == 404) return _zh_err("Not Found");
  if (r.status >= 500) return _zh_err("Internal Server Error");
  return _zh_err(fallback);
}

std::string Api::_zh_err(std::string_view msg) {
  std::string s = text::strip(msg);
  if (s.empty()) return "请求失败";
  if (has_ideograph(s)) return s;
  // The first match wins: "Failed to establish a new connection: Connection refused" is answered
  // by the "connection refused" row. Phrases must be lower case, as they are sought in lowered
  // text. The array size must equal the number of rows, since a spare row would hold an empty
  // phrase, which is found in every text.
  static const std::array<std::pair<std::string_view, std::string_view>, 17> phrases{{
      {"not found", "接口不存在或服务端未部署该功能，请联系管理员更新服务器"},
      {"method not allowed", "请求方式不正确"},
      {"unauthorized", "未登录或登录已过期，请重新登录"},
      {"forbidden", "没有权限执行此操作"},
      {"internal server error", "服务器内部错误，请稍后重试或联系管理员"},
      {"bad gateway", "网关错误，请检查服务是否正常"},
      {"service unavailable", "服务暂时不可用，请稍后重试"},
      {"connection refused", "无法连接服务器，请检查网络与服务地址"},
      {"timed out", "连接超时，请检查网络后重试"},
      {"timeout", "连接超时，请检查网络后重试"},
      {"name or service not known", "无法解析服务器地址"},
      {"failed to establish a new connection", "无法连接服务器，请检查网络与服务地址"},
      {"no such table", "数据表尚未创建，请确认服务器已升级到最新版"},
      {"unknown column", "数据库字段不匹配，请确认服务器已升级到最新版"},
      {"field required", "请填写必填项"},
      {"value is not a valid", "填写格式不正确"},
      // A reply the client could not read (a library's text, never shown).
      {"[json.exception", "服务器的答复无法读取，请检查网络与服务地址后重试"},
  }};
  std::string low = text::to_lower_ascii(s);
  for (const auto& [phrase, answer] : phrases)
    if (low.find(phrase) != std::string::npos) return std::string(answer);
  bool ascii = true, letter = false;
  for (unsigned char c : s) {
    if (c >= 0x80) ascii = false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
  }
  // Short ASCII text with a letter, such as "Bad value", gets the prefix. Text of 120 bytes or
  // more, or without a letter, is returned as it is.
  if (ascii && letter && s.size() < 120) return "操作失败：" + s;
  return s;
}

}  // namespace velso::client
