// Thin adapter over the HTTP library: path templates such as
// /api/houses/{hid}, our own routing (fixed words win over parameters,
// 404 and 405 as JSON), open CORS, JSON error replies.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_bounds.hpp"

namespace velso {
using json = nlohmann::ordered_json;
}

namespace velso::http {

// Thrown by handlers and guards; becomes {"detail": detail} with the status.
struct HttpError : std::exception {
  HttpError(int s, json d) : status(s), detail(std::move(d)) {}
  int status;
  json detail;
  const char* what() const noexcept override { return "http error"; }
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> path_params;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote_addr;

  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> query_value(const std::string& name) const;
  std::vector<std::string> query_values(const std::string& name) const;
  // Multipart parts, filled for multipart/form-data requests.
  struct Part {
    std::string name, filename, content_type, content;
    // A file part of a spooled route: the temporary file holding its bytes
    // (content stays empty) and their number. The file is removed once the
    // handler returns unless the handler moved it away.
    std::string spooled;
    size_t size = 0;
  };
  std::vector<Part> parts;
  const Part* part(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // A body made while it is sent, in place of body: called once on the
  // worker that sends the reply, with a writer that answers false once the
  // peer is gone; it answers false (or throws) when the body is not whole,
  // and the connection is then closed.
  using Write = std::function<bool(std::string_view part)>;
  std::function<bool(const Write& write)> stream;
  // A body of a length known beforehand, read from its source as it is
  // sent (with that Content-Length), in place of body: piece(offset, max,
  // write) writes the next bytes from offset on, at least one and at most
  // max of them; a range the client asks for starts past 0. It answers
  // false (or throws) when it cannot, and the connection is then closed
  // short of the length. Its pieces may be asked for on the server's own
  // thread once the handler has returned, as the peer takes them: they
  // must not wait long (a file read, not a database query).
  using Piece = std::function<bool(std::uint64_t offset, std::uint64_t max, const Write& write)>;
  std::uint64_t length = 0;
  Piece piece;

  static Response json_reply(const json& j, int status = 200);
  static Response bytes(std::string data, std::string content_type, int status = 200);
  static Response text(std::string data, int status = 200);
  static Response streamed(std::string content_type, std::function<bool(const Write& write)> produce);
  static Response sized(std::string content_type, std::uint64_t length, Piece piece);
};

// From a handler, or a body it streams: whether the request's client has
// closed its connection (false outside the server's listener).
bool peer_gone();

// Serialises with invalid UTF-8 replaced, never throwing.
std::string dump(const json& j);

using Handler = std::function<Response(Request&)>;

// A route whose multipart file parts go to disk as they arrive instead of
// memory, each up to file_max bytes; its other fields keep the usual bound.
// The files are named kSpoolPrefix and a random tag.
inline constexpr const char* kSpoolPrefix = ".spool-";
struct SpoolRoute {
  size_t file_max = 0;
  json too_large;                       // detail of the 400 for a file part past file_max
  std::function<std::string()> folder;  // where the parts are written (created when missing)
  // Runs on the request head before any of the body is read (the route's
  // guard); an HttpError it throws is the reply.
  std::function<void(const Request&)> admit;
};

struct ServerOptions {
  int threads = 48;
  // Counted from the moment the peer has taken the whole reply; at least 5 s.
  int keep_alive_timeout_s = 5;
  int read_timeout_s = 5;  // each wait for data
  // A peer that takes nothing of its reply for this long is disconnected.
  int write_timeout_s = 15;
  // A whole request head (request line and headers) must arrive within this
  // time and size, however slowly its bytes come.
  int head_timeout_s = 10;
  size_t head_max = 64 * 1024;
  // Connections one client address may hold at once: one PC's client opens
  // a handful; the rest of the workers stay free for the other addresses.
  int connections_per_address = 24;
  // Every body, however framed (length, chunked, compressed), decoded.
  size_t payload_max = 21 * 1024 * 1024;  // just above the 20 MiB attachment limit
  // Parts of a multipart body: more than any route takes is refused at once.
  size_t parts_max = 64;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A route declared again with the same method and path is served by the newest handler.
  void route(const std::string& method, const std::string& path_template, Handler h);
  void get(const std::string& p, Handler h) { route("GET", p, std::move(h)); }
  void post(const std::string& p, Handler h) { route("POST", p, std::move(h)); }
  void put(const std::string& p, Handler h) { route("PUT", p, std::move(h)); }
  void patch(const std::string& p, Handler h) { route("PATCH", p, std::move(h)); }
  void del(const std::string& p, Handler h) { route("DELETE", p, std::move(h)); }
  // A smaller body limit for one route: a longer body is refused (413)
  // from its head, before it is read.
  void limit_body(const std::string& method, const std::string& path_template, size_t max);
  // The body limit of a request (the server's own when no route sets one).
  size_t body_limit(const std::string& method, const std::string& path) const;
  // The bounds of a declared route's JSON body: a body sent with its
  // length that passes one (before it passes its bound of nesting) is
  // refused (413) as it arrives, before it is read whole or the route's
  // guard sees it.
  void limit_json(const std::string& method, const std::string& path_template, jsonbounds::Bounds bounds);
  // The JSON bounds of the route that serves a request, if it has any.
  std::optional<jsonbounds::Bounds> json_bounds(const std::string& method, const std::string& path) const;

  // Marks a declared route as spooled; call before bind().
  void spool(const std::string& method, const std::string& path_template, SpoolRoute how);

  // Dispatches a request as the server would (used by the listener).
  Response handle(Request& req) const;

  // Binds and serves until stop(); returns false when the address cannot be bound.
  bool bind(const std::string& host, int port, const ServerOptions& opt = {});
  void serve();  // blocks; call after bind()
  void stop();
  bool running() const;
  int bound_port() const;

  // Named values shared by the modules (hooks published at registration).
  std::map<std::string, std::shared_ptr<void>> state;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velso::http
