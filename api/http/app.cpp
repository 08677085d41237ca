/*
 * Matches HTTP requests against a table of path templates and turns what the handlers return into
 * replies of the HTTP library. bind() sets limits and callbacks on the listener. A pre-routing
 * check then refuses bad requests from their head, the body is read into memory or into spool
 * files, App::handle() picks the route and calls its handler, and the Response goes out as a
 * plain, sized or chunked body. Routes and spools are kept in App::Impl without a lock, so declare
 * them before bind(), which works out the largest body from the spools. serve() does nothing until
 * bind() has succeeded.
 */
#include "api/http/app.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "api/http/download.hpp"
#include "api/http/listener.hpp"
#include "api/http/model.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velso::http {

// The library's default error handler throws on invalid UTF-8. Refusals are dumped outside the try
// block of handle(), where such an exception would not become a reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Lowers the name because convert() stores header names in lower case. When a header is repeated,
// which of its values comes back is not specified.
std::optional<std::string> Request::header(const std::string& name) const {
  auto it = headers.find(text::to_lower_ascii(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Nullopt means the parameter is absent, while one sent without a value gives an empty string. Use
// query_values() for a parameter that may be repeated.
std::optional<std::string> Request::query_value(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// Equal keys of a multimap keep their order of insertion, so values come out in the order
// convert() added them. An absent name gives an empty vector.
std::vector<std::string> Request::query_values(const std::string& name) const {
  std::vector<std::string> out;
  auto [a, b] = query.equal_range(name);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

// The first part of that name wins. The pointer goes into parts and is invalid once that vector is
// changed.
const Request::Part* Request::part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

Response Response::json_reply(const json& j, int status) {
  Response r;
  r.status = status;
  r.body = dump(j);
  return r;
}

Response Response::bytes(std::string data, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(data);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::text(std::string data, int status) {
  return bytes(std::move(data), "text/plain; charset=utf-8", status);
}

// Leaves status at 200 and body empty. The producer runs only when the reply is sent, after the
// handler has returned, so whatever it captures must live that long.
Response Response::streamed(std::string content_type, std::function<bool(const Write& write)> produce) {
  Response r;
  r.content_type = std::move(content_type);
  r.stream = std::move(produce);
  return r;
}

// The length must be exact, since it is sent as Content-Length and is the size that ranges are cut
// against.
Response Response::sized(std::string content_type, std::uint64_t length, Piece piece) {
  Response r;
  r.content_type = std::move(content_type);
  r.length = length;
  r.piece = std::move(piece);
  return r;
}

// A declared route (named, not anonymous: App::Impl holds them).
struct Route {
  std::string method;
  std::vector<std::string> segs;  // literal words, or "{name}" / "{name:path}"
  Handler handler;
  // Empty when no bounds are set. Declaring the route again clears it.
  std::optional<jsonbounds::Bounds> json;  // the bounds of its JSON body
};

namespace {

// Empty segments are dropped, so "/api//houses/" and "/api/houses" both give {"api", "houses"},
// and "/" gives an empty list. Templates and request paths both pass through here, so they compare
// alike.
std::vector<std::string> split_path(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    // False only after trailing slashes, when i and j both stand at the end of the path.
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// "{}" has no name and counts as a literal word.
bool is_param(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }
bool is_tail_param(const std::string& s) { return is_param(s) && text::ends_with(s, ":path}"); }
// Expects a segment that is_param() accepts: "{hid}" gives "hid" and "{file:path}" gives "file".
std::string param_name(const std::string& s) {
  std::string n = s.substr(1, s.size() - 2);
  auto c = n.find(':');
  return c == std::string::npos ? n : n.substr(0, c);
}

// Fills params and the specificity (true = literal) when the route matches the path.
bool match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& params,
           std::vector<bool>& literal) {
  // Callers reuse these containers from one route to the next. After a false return they may hold
  // a partial match and must not be read.
  params.clear();
  literal.clear();
  size_t n = r.segs.size();
  bool tail = n > 0 && is_tail_param(r.segs.back());
  // A tail parameter takes one segment or more. With "/files/{p:path}" n is 2, so "/files" fails
  // with one segment, while "/files/a/b" passes with three and gives p = "a/b". Without a tail the
  // counts must be equal.
  if (tail ? segs.size() < n : segs.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const std::string& t = r.segs[i];
    if (tail && i == n - 1) {
      std::vector<std::string> rest(segs.begin() + i, segs.end());
      params[param_name(t)] = text::join(rest, "/");
      literal.push_back(false);
      return true;
    }
    if (is_param(t)) {
      params[param_name(t)] = segs[i];
      literal.push_back(false);
    } else {
      if (t != segs[i]) return false;
      literal.push_back(true);
    }
  }
  return true;
}

}  // namespace

// Kept apart from Route because the spool choice is made from the request's head, by method and
// path alone, before a handler is looked up.
struct Spooled {
  std::string method;
  std::vector<std::string> segs;
  SpoolRoute spool;
};

namespace {

// The first declared match wins here; literal words get no preference as they do in Impl::find().
// The pointer goes into spools and stays valid only while no spool is added.
const SpoolRoute* spool_for(const std::vector<Spooled>& spools, const std::string& method, const std::string& path) {
  if (spools.empty()) return nullptr;
  auto segs = split_path(path);
  std::map<std::string, std::string> params;
  std::vector<bool> literal;
  for (const auto& sp : spools)
    if (sp.method == method && match(Route{sp.method, sp.segs, {}, std::nullopt}, segs, params, literal)) return &sp.spool;
  return nullptr;
}

}  // namespace

struct App::Impl {
  // The route that serves method and path: a literal word beats a
  // parameter, the first declared wins a tie. path_matched tells whether
  // any route of another method matches.
  const Route* find(const std::string& method, const std::vector<std::string>& segs,
                    std::map<std::string, std::string>& params, bool& path_matched) const;

  std::vector<Route> routes;
  std::vector<Spooled> spools;
  // Only the method and segments of these routes are used, for match(); their handler is empty.
  // The number is the limit in bytes.
  std::vector<std::pair<Route, size_t>> body_limits;
  size_t payload_max = ServerOptions{}.payload_max;
  Listener svr;
  std::atomic<int> port{0};
  // Set once the port is bound and not cleared by stop(). Until then serve() and stop() do
  // nothing.
  std::atomic<bool> bound{false};
};

App::App() : impl_(std::make_unique<Impl>()) {}
// The listener's callbacks hold this and a pointer into Impl, so it is stopped before Impl is
// destroyed.
App::~App() { stop(); }

// best_params is written only when a route is found, so a null result leaves it as it was.
const Route* App::Impl::find(const std::string& method, const std::vector<std::string>& segs,
                             std::map<std::string, std::string>& best_params, bool& path_matched) const {
  const Route* best = nullptr;
  std::vector<bool> best_literal, literal;
  std::map<std::string, std::string> params;
  path_matched = false;
  for (const auto& r : routes) {
    if (!match(r, segs, params, literal)) continue;
    // Set before the method is compared, which lets handle() tell a 405 from a 404.
    path_matched = true;
    if (r.method != method) continue;
    // vector<bool> compares from the left with true above false, so the leftmost difference
    // decides. For /a/b/c, "/a/b/{y}" gives {1,1,0} and beats "/a/{x}/c" with {1,0,1}. The strict
    // comparison keeps the earlier route on a tie.
    if (!best || literal > best_literal) {
      best = &r;
      best_literal = literal;
      best_params = params;
    }
  }
  return best;
}

// A repeated declaration replaces the handler in place and so keeps its rank in ties. Templates
// are compared as text: "/h/{a}" and "/h/{b}" are two routes, and the first declared serves both.
void App::route(const std::string& method, const std::string& path_template, Handler h) {
  auto segs = split_path(path_template);
  for (auto& r : impl_->routes)
    if (r.method == method && r.segs == segs) {
      r.handler = std::move(h);
      // Bounds belonged to the replaced handler; call limit_json() again after route() to have
      // them.
      r.json.reset();
      return;
    }
  impl_->routes.push_back(Route{method, std::move(segs), std::move(h), std::nullopt});
}

// Call after route(): when no declared route has this method and template, nothing is stored.
void App::limit_json(const std::string& method, const std::string& path_template, jsonbounds::Bounds bounds) {
  const auto segs = split_path(path_template);
  for (auto& r : impl_->routes)
    if (r.method == method && r.segs == segs) r.json = bounds;
}

std::optional<jsonbounds::Bounds> App::json_bounds(const std::string& method, const std::string& path) const {
  std::map<std::string, std::string> params;
  bool path_matched = false;
  const Route* r = impl_->find(method, split_path(path), params, path_matched);
  return r ? r->json : std::nullopt;
}

// Needs no declared route. Each call adds an entry, and where several match a request,
// body_limit() takes the smallest.
void App::limit_body(const std::string& method, const std::string& path_template, size_t max) {
  impl_->body_limits.emplace_back(Route{method, split_path(path_template), nullptr, std::nullopt}, max);
}

void App::spool(const std::string& method, const std::string& path_template, SpoolRoute how) {
  impl_->spools.push_back(Spooled{method, split_path(path_template), std::move(how)});
}

// Route limits can only lower the bound. With payload_max at 21 MiB and a spooled file_max of 100
// MiB the result is 121 MiB; a matching limit of 1 MiB brings it down to 1 MiB, and one of 200 MiB
// changes nothing.
size_t App::body_limit(const std::string& method, const std::string& path) const {
  size_t max = impl_->payload_max;
  // A spooled route takes its file part on top of the usual bound.
  if (const SpoolRoute* sp = spool_for(impl_->spools, method, path)) max += sp->file_max;
  if (impl_->body_limits.empty()) return max;
  auto segs = split_path(path);
  std::map<std::string, std::string> params;
  std::vector<bool> literal;
  for (const auto& [r, limit] : impl_->body_limits)
    if (r.method == method && match(r, segs, params, literal)) max = std::min(max, limit);
  return max;
}

Response App::handle(Request& req) const {
  auto segs = split_path(req.path);
  // HEAD is served by the GET route. req.method is left alone, so a handler can still tell the two
  // apart.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::map<std::string, std::string> best_params;
  bool path_matched = false;
  const Route* best = impl_->find(method, segs, best_params, path_matched);
  if (!best) {
    if (path_matched) return Response::json_reply({{"detail", "Method Not Allowed"}}, 405);
    return Response::json_reply({{"detail", "Not Found"}}, 404);
  }
  req.path_params = std::move(best_params);
  try {
    return best->handler(req);
  } catch (const HttpError& e) {
    return Response::json_reply({{"detail", e.detail}}, e.status);
  } catch (const std::exception& e) {
    // The exception's text goes to stderr only; the client gets a fixed message.
    std::fprintf(stderr, "[velso] %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
    return Response::text("Internal Server Error", 500);
  } catch (...) {
    return Response::text("Internal Server Error", 500);
  }
}

namespace {

void add_cors(const httplib::Request& in, httplib::Response& out) {
  std::string origin = in.get_header_value("Origin");
  if (origin.empty()) {
    out.set_header("Access-Control-Allow-Origin", "*");
  } else {
    out.set_header("Access-Control-Allow-Origin", origin);
    out.set_header("Access-Control-Allow-Credentials", "true");
    out.set_header("Vary", "Origin");
  }
}

// Copies the head only. The body and parts are filled by read_body() or read_spooled(), and
// path_params by handle().
Request convert(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  for (const auto& [k, v] : in.headers) r.headers.emplace(text::to_lower_ascii(k), v);
  r.remote_addr = in.remote_addr;
  return r;
}

void refuse_too_large(const httplib::Request& in, httplib::Response& out) {
  add_cors(in, out);
  out.status = 413;
  // Part of the body may still be unread on the connection, and its bytes would be taken for the
  // next request if the connection were kept.
  out.set_header("Connection", "close");
  out.set_content(dump({{"detail", "请求内容过大"}}), "application/json");
  Listener::close_after_reply();
}

// Reads the body through the library's reader, counting the decoded bytes
// (after chunked framing and compression) against the limit and stopping as
// soon as it is passed. False when the reply has been set instead.
bool read_body(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader, size_t max,
               size_t parts_max, Request& r) {
  size_t total = 0;
  // Tells a read stopped at a limit (413) from a body the library could not read (400), since the
  // reader returns false for both.
  bool too_large = false;
  // The declared length (already checked against the limit) sizes the one
  // buffer that takes the body or the file part, so it is never regrown.
  size_t declared = 0;
  if (auto it = in.headers.find("Content-Length"); it != in.headers.end()) {
    unsigned long long n = std::strtoull(it->second.c_str(), nullptr, 10);
    // A length that is no number, or is above max, gives 0 and reserves nothing; the buffer then
    // grows as data comes.
    declared = n <= max ? static_cast<size_t>(n) : 0;
  }
  bool reserved = false;
  // Counts before the data is appended, so no more than max bytes of content are stored. For
  // multipart bodies only the contents of the parts are counted, across all parts together.
  auto count = [&](size_t n) {
    total += n;
    too_large = total > max;
    return !too_large;
  };
  bool ok;
  if (in.is_multipart_form_data()) {
    ok = reader(
        [&](const httplib::MultipartFormData& f) {
          // Checked before the part is added: with parts_max at 64, the 65th part ends the read
          // with a 413.
          if (r.parts.size() >= parts_max) {
            too_large = true;
            return false;
          }
          r.parts.push_back({f.name, f.filename, f.content_type, "", "", 0});
          // Only the first file part gets the reservation. The declared length covers the whole
          // body, so reserving it for three files would take three times the memory.
          if (!reserved && !f.filename.empty()) {
            r.parts.back().content.reserve(declared);
            reserved = true;
          }
          return true;
        },
        [&](const char* data, size_t n) {
          // Data with no part before it has nowhere to go, and the read ends as a 400.
          if (r.parts.empty() || !count(n)) return false;
          r.parts.back().content.append(data, n);
          return true;
        });
  } else {
    r.body.reserve(declared);
    ok = reader([&](const char* data, size_t n) {
      if (!count(n)) return false;
      r.body.append(data, n);
      return true;
    });
  }
  // Must come before the test of ok, which is false as well after a stop at the limit.
  if (too_large) {
    refuse_too_large(in, out);
    return false;
  }
  if (!ok) {
    add_cors(in, out);
    out.status = 400;
    out.set_header("Connection", "close");
    out.set_content(dump({{"detail", "Bad Request"}}), "application/json");
    Listener::close_after_reply();
    return false;
  }
  return true;
}


// Writes the next bytes of a sized body from offset, at most max of them;
// false when its source fails or gives none.
bool write_piece(const Response::Piece& piece, std::uint64_t offset, std::uint64_t max, httplib::DataSink& sink) {
  std::uint64_t sent = 0;
  try {
    const bool whole = piece(offset, max, [&](std::string_view part) {
      sent += part.size();
      return part.empty() || sink.write(part.data(), part.size());
    });
    // A source that answers true but writes nothing counts as failed; otherwise the library would
    // ask again from the same offset without end.
    return whole && sent > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// A body of known length read from its source as it is sent, by the
// listener once the handler is done (so that a slow reader holds no worker).
// One range asked of a 200 is answered 206 with its part, cut at the end of
// the body; one that starts past the end 416; more than one range is
// refused (416) as well.
void send_sized(const httplib::Request&, httplib::Response& out, Response& r) {
  // The provider runs after the handler has returned and r is gone, so it shares ownership of the
  // source.
  auto piece = std::make_shared<Response::Piece>(std::move(r.piece));
  const std::uint64_t size = r.length;
  const ByteRange range = r.status == 200 ? byte_range(Listener::range(), size) : ByteRange{};
  std::uint64_t offset = 0, count = size;
  switch (range.kind) {
    case ByteRange::Kind::whole:
      break;
    case ByteRange::Kind::part:
      out.status = 206;
      offset = range.first;
      count = range.count;
      // The last position is inclusive, hence the -1: 500 bytes from 0 of a 1000-byte body give
      // "bytes 0-499/1000".
      out.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + count - 1) +
                                          "/" + std::to_string(size));
      break;
    case ByteRange::Kind::unsatisfiable:
      out.set_header("Content-Range", "bytes */" + std::to_string(size));
      [[fallthrough]];
    case ByteRange::Kind::several:
      out.status = 416;
      out.set_content("", r.content_type);
      return;
  }
  out.set_header("Content-Length", std::to_string(count));
  // Without a length of the library's: it would apply a range of its own.
  out.set_content_provider(r.content_type, [piece, offset, count](size_t done, httplib::DataSink& sink) {
    // Offered to the listener on the first call only, before a byte is written. If it accepts, the
    // provider ends here having written nothing; if not, the later calls send the body piece by
    // piece.
    if (done == 0 && Listener::send_later(*piece, offset, count)) {
      sink.done();
      return true;
    }
    // Also ends a body of length 0, for which write_piece() would report failure.
    if (done >= count) {
      sink.done();
      return true;
    }
    // done counts the bytes already written. For a part of 500 bytes from 1000 with 200 done, the
    // next piece starts at 1200 and holds at most 300.
    return write_piece(*piece, offset + done, count - done, sink);
  });
}

// The detail may be any JSON value, such as a route's too_large. Closes the connection for the
// same reason as refuse_too_large().
void refuse_with(const httplib::Request& in, httplib::Response& out, int status, const json& detail) {
  add_cors(in, out);
  out.status = status;
  out.set_header("Connection", "close");
  out.set_content(dump({{"detail", detail}}), "application/json");
  Listener::close_after_reply();
}

// Sixteen digits of four bits use up the 64-bit value, lowest bits first. The generator is per
// thread and needs no lock; a name already taken is caught when the file is opened.
std::string random_tag() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 16; ++i, v >>= 4) s += hex[v & 15];
  return s;
}

// A multipart body whose file parts are written to new files of the
// route's folder as they are read (each counted against file_max), the other
// fields held in memory within max. False when the reply has been set
// instead; the files written are then removed.
bool read_spooled(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader, size_t max,
                  size_t parts_max, const SpoolRoute& sp, Request& r) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = files::to_path(sp.folder());
  // An error here is not checked on its own: if the folder is unusable, opening the first file
  // fails and the reply is a 500.
  fs::create_directories(folder, ec);
  std::FILE* file = nullptr;
  size_t field_bytes = 0;
  bool too_large = false, file_too_large = false, io_failed = false;
  // Does nothing without an open file, so it can run at each part's start and again at the end. A
  // full disk may show only when buffered data is flushed, so each step can set io_failed;
  // fclose() runs even after a failure, to release the handle.
  auto close_file = [&] {
    if (!file) return;
    if (std::fflush(file) != 0) io_failed = true;
    if (::fsync(fileno(file)) != 0) io_failed = true;
    if (std::fclose(file) != 0) io_failed = true;
    file = nullptr;
  };
  bool ok = reader(
      [&](const httplib::MultipartFormData& f) {
        // The start of a new part is the only sign that the previous one has ended, and one handle
        // serves them all.
        close_file();
        if (r.parts.size() >= parts_max) {
          too_large = true;
          return false;
        }
        r.parts.push_back({f.name, f.filename, f.content_type, "", "", 0});
        // A part without a file name is a plain field. Its spooled path stays empty, which sends
        // its data to memory below.
        if (f.filename.empty()) return true;
        fs::path p = folder / (kSpoolPrefix + random_tag());
        // The "x" makes the open fail if the name exists, so another upload's file is never
        // overwritten.
        file = std::fopen(p.c_str(), "wbx");
        if (!file) {
          io_failed = true;
          return false;
        }
        // Set only once the file is open, so the cleanup below does not remove a file this request
        // did not create.
        r.parts.back().spooled = files::to_utf8(p);
        return true;
      },
      [&](const char* data, size_t n) {
        if (r.parts.empty()) return false;
        Request::Part& p = r.parts.back();
        if (p.spooled.empty()) {
          // All plain fields share the one bound max, while each file part is counted by itself:
          // two files of 60 MiB pass a file_max of 100 MiB.
          field_bytes += n;
          if ((too_large = field_bytes > max)) return false;
          p.content.append(data, n);
          return true;
        }
        p.size += n;
        if ((file_too_large = p.size > sp.file_max)) return false;
        if (std::fwrite(data, 1, n, file) != n) {
          io_failed = true;
          return false;
        }
        return true;
      });
  // The last part has no successor to close it. This must precede the test below, as closing can
  // still set io_failed.
  close_file();
  if (ok && !too_large && !file_too_large && !io_failed) return true;
  for (const auto& p : r.parts)
    if (!p.spooled.empty()) fs::remove(files::to_path(p.spooled), ec);
  r.parts.clear();
  if (file_too_large)
    refuse_with(in, out, 400, sp.too_large);
  else if (too_large)
    refuse_too_large(in, out);
  else if (io_failed)
    refuse_with(in, out, 500, "无法写入上传文件");
  else
    refuse_with(in, out, 400, "Bad Request");
  return false;
}

}  // namespace

// Everything is configured before the port is bound, so no connection meets a half-configured
// listener. On false, bound stays unset and serve() returns at once.
bool App::bind(const std::string& host, int port, const ServerOptions& opt) {
  auto& svr = impl_->svr;
  impl_->payload_max = opt.payload_max;
  svr.set_keep_alive_timeout(std::max(opt.keep_alive_timeout_s, 5));
  svr.set_read_timeout(opt.read_timeout_s);
  svr.set_write_timeout(opt.write_timeout_s);
  // The library refuses a declared length past its own limit before any
  // handler runs: it is the largest a spooled route takes, the routes' own
  // bounds are checked below.
  size_t largest = opt.payload_max;
  for (const auto& sp : impl_->spools) largest = std::max(largest, sp.spool.file_max + opt.payload_max);
  svr.set_payload_max_length(largest);
  ListenerLimits limits;
  limits.head_timeout = std::chrono::seconds(opt.head_timeout_s);
  limits.head_max = opt.head_max;
  limits.body_raw_max = 2 * opt.payload_max + opt.head_max;
  limits.per_address = opt.connections_per_address;
  // At least 32 workers: a setting of 8 becomes 32, while the default of 48 stays.
  limits.workers = opt.threads < 32 ? 32 : opt.threads;
  svr.set_limits(limits);
  svr.set_body_limit([this](const std::string& method, const std::string& path) { return body_limit(method, path); });
  svr.set_json_bounds([this](const std::string& method, const std::string& path) { return json_bounds(method, path); });
  // The body of a request to a spooled route goes to a file of the route's
  // folder as it arrives, never to memory; the route's guard sees the head
  // first. The file parts are then read from it into files of their own.
  const auto* spools = &impl_->spools;
  if (!spools->empty())
    svr.set_spool(
        [spools](const std::string& method, const std::string& path) {
          const SpoolRoute* sp = spool_for(*spools, method, path);
          return sp ? sp->folder() : std::string();
        },
        [spools](const RequestHead& head) {
          const SpoolRoute* sp = spool_for(*spools, head.method, head.path);
          if (!sp || !sp->admit) return true;
          // The guard gets method, path, headers and address here; query, path_params and body are
          // empty.
          Request r;
          r.method = head.method;
          r.path = head.path;
          for (const auto& [k, v] : head.headers) r.headers.emplace(text::to_lower_ascii(k), v);
          r.remote_addr = head.remote_addr;
          try {
            sp->admit(r);
          } catch (const HttpError&) {
            // Only stops the body from being spooled. The pre-routing handler below runs the guard
            // again and sends its error as the reply, so a guard can run twice for one request and
            // should give the same answer both times.
            return false;
          }
          return true;
        },
        kSpoolPrefix);
  svr.set_tcp_nodelay(true);
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A declared length past the limit is refused before any of the body is read.
  // A spooled route's guard runs first.
  svr.set_pre_routing_handler([this, spools](const httplib::Request& in, httplib::Response& out) {
    using R = httplib::Server::HandlerResponse;
    // The listener's own verdicts on framing and JSON bounds are answered first, before the
    // route's guard runs.
    const RequestFraming::Refusal refusal = Listener::refusal();
    if (refusal == RequestFraming::Refusal::encoded) {
      refuse_with(in, out, 415, "不支持压缩的请求内容");
      return R::Handled;
    }
    if (refusal == RequestFraming::Refusal::lengths_differ) {
      refuse_with(in, out, 400, "请求的 Content-Length 不一致");
      return R::Handled;
    }
    // A JSON body that passed its bounds as it arrived, unread past them.
    if (const jsonbounds::Excess excess = Listener::json_excess(); excess != jsonbounds::Excess::none) {
      // Looked up again because the listener keeps only which bound was passed, and the message
      // needs the bounds themselves.
      const auto bounds = json_bounds(in.method, in.path);
      refuse_with(in, out, 413, bounds ? bounds_refusal(excess, *bounds) : "请求内容过大");
      return R::Handled;
    }
    const SpoolRoute* sp = spool_for(*spools, in.method, in.path);
    if (sp && sp->admit) {
      try {
        // Runs ahead of the size check, so a caller the guard turns away gets the guard's status
        // and not a complaint about size.
        sp->admit(convert(in));
      } catch (const HttpError& e) {
        refuse_with(in, out, e.status, e.detail);
        return R::Handled;
      }
    }
    // A chunked body past the limit was read no further than it.
    if (refusal != RequestFraming::Refusal::too_large) {
      auto it = in.headers.find("Content-Length");
      // No declared length means no body or a chunked one, whose bytes are counted while they are
      // read.
      if (it == in.headers.end()) return R::Unhandled;
      // strtoull() reports overflow through errno and does not clear it on success, so an old
      // value would refuse a good length.
      errno = 0;
      unsigned long long n = std::strtoull(it->second.c_str(), nullptr, 10);
      if (n <= body_limit(in.method, in.path) && errno == 0) return R::Unhandled;
    }
    if (sp)
      refuse_with(in, out, 400, sp->too_large);
    else
      refuse_too_large(in, out);
    return R::Handled;
  });
  // The reply takes the first form present: piece, then stream, then body. The status is set
  // beforehand because send_sized() may replace it with 206 or 416.
  auto serve = [this](const httplib::Request& in, httplib::Response& out, Request& req) {
    Response r = handle(req);
    out.status = r.status;
    for (const auto& [k, v] : r.headers) out.set_header(k, v);
    if (r.piece) return send_sized(in, out, r);
    if (!r.stream) {
      out.set_content(std::move(r.body), r.content_type.c_str());
      return;
    }
    // Chunked, in the pieces the route writes.
    auto produce = std::make_shared<std::function<bool(const Response::Write&)>>(std::move(r.stream));
    out.set_chunked_content_provider(r.content_type, [produce](size_t, httplib::DataSink& sink) {
      bool whole = false;
      try {
        // One call writes the whole body. Empty parts are skipped because in chunked coding a
        // chunk of length zero ends the body.
        whole = (*produce)([&sink](std::string_view part) { return part.empty() || sink.write(part.data(), part.size()); });
      } catch (const std::exception&) {
        whole = false;
      }
      // Without done() the closing chunk is missing, so the peer can tell that the body was cut
      // short.
      if (whole) sink.done();
      return whole;
    });
  };
  auto serve_plain = [serve](const httplib::Request& in, httplib::Response& out) {
    add_cors(in, out);
    // A CORS preflight is answered here and reaches no route. An OPTIONS request lacking either
    // header is routed like any other.
    if (in.method == "OPTIONS" && in.has_header("Origin") && in.has_header("Access-Control-Request-Method")) {
      out.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      std::string hdrs = in.get_header_value("Access-Control-Request-Headers");
      if (!hdrs.empty()) out.set_header("Access-Control-Allow-Headers", hdrs);
      out.set_header("Access-Control-Max-Age", "600");
      out.status = 200;
      out.set_content("OK", "text/plain; charset=utf-8");
      return;
    }
    Request req = convert(in);
    serve(in, out, req);
  };
  const size_t parts_max = opt.parts_max, max = opt.payload_max;
  auto serve_body = [this, serve, parts_max, max, spools](const httplib::Request& in, httplib::Response& out,
                                                          const httplib::ContentReader& reader) {
    Request req = convert(in);
    const SpoolRoute* route = spool_for(*spools, in.method, in.path);
    const SpoolRoute* sp = in.is_multipart_form_data() ? route : nullptr;
    // A body of a spooled route that is no multipart one keeps the usual bound in memory.
    const size_t limit = route ? std::min(max, body_limit(in.method, in.path)) : body_limit(in.method, in.path);
    const bool read = sp ? read_spooled(in, out, reader, max, parts_max, *sp, req)
                         : read_body(in, out, reader, limit, parts_max, req);
    if (!read) return;
    // Added only after a successful read, since a refusal has already set these headers and a
    // second call would send them twice.
    add_cors(in, out);
    serve(in, out, req);
    // Runs once the handler is done, also when it failed. A file the handler moved away is no
    // longer at this path, and the error is ignored. Streamed and sized bodies are produced later,
    // so they cannot count on opening these files by path.
    for (const auto& p : req.parts) {
      std::error_code ec;
      if (!p.spooled.empty()) std::filesystem::remove(files::to_path(p.spooled), ec);
    }
  };
  // One pattern catches every path, leaving the choice of route to handle(). The library passes
  // HEAD requests to the Get handler too.
  svr.Get(".*", serve_plain);
  svr.Options(".*", serve_plain);
  svr.Post(".*", serve_body);
  svr.Put(".*", serve_body);
  svr.Patch(".*", serve_body);
  svr.Delete(".*", serve_body);
  int p = port;
  // Port 0 lets the system choose a free port, which bound_port() then reports.
  if (port == 0) {
    p = svr.bind_to_any_port(host);
    if (p <= 0) return false;
  } else if (!svr.bind_to_port(host, port)) {
    return false;
  }
  svr.widen_backlog(512);
  impl_->port = p;
  impl_->bound = true;
  return true;
}

void App::serve() {
  if (impl_->bound) impl_->svr.serve();
}

void App::stop() {
  if (impl_ && impl_->bound) impl_->svr.stop();
}

bool App::running() const { return impl_->svr.is_running(); }
// Gives 0 until bind() has succeeded.
int App::bound_port() const { return impl_->port; }

}  // namespace velso::http
