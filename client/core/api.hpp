// The client's one HTTP access object: base URL, login and unlock tokens,
// JSON requests with fixed time-outs, and the mapping of every failure to one
// Chinese sentence.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/json.hpp"

namespace velso::client {

// The local server's fixed address before the starter tells another port.
inline constexpr std::string_view LOCAL_API_URL = "http://127.0.0.1:18765";

// Query parameters in order; values are sent as given.
using Params = std::vector<std::pair<std::string, std::string>>;
// Request headers, name and value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A reply as _err reads it.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Every failure of an operation. status is the HTTP status of a failed reply,
// 0 for a transport failure (message: the transport's own English text, which
// _zh_err maps) or a reply body that is not JSON.
class ApiError : public std::runtime_error {
 public:
  // What failed: the reply, or the transport and how.
  enum class Failure { reply, unreachable, timed_out, dropped, transport_other };
  ApiError(int status, const std::string& message, Failure failure = Failure::reply)
      : std::runtime_error(message), status_(status), failure_(failure) {}
  int status() const { return status_; }
  Failure failure() const { return failure_; }
  // The host could not be reached, did not answer in time or dropped the
  // connection (not a refused reply, a bad address or a TLS failure).
  bool network() const {
    return failure_ == Failure::unreachable || failure_ == Failure::timed_out || failure_ == Failure::dropped;
  }

 private:
  int status_;
  Failure failure_;
};

class Api {
 public:
  using GetOp = std::function<json(const std::string& path, const Params& params)>;
  using GetBytesOp = std::function<std::string(const std::string& path, const Params& params)>;

  explicit Api(std::string base = std::string(LOCAL_API_URL));
  virtual ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The three fields, each replaced whole under a lock; an operation takes
  // its snapshot when it starts.
  std::string base() const;
  void set_base(std::string v);
  std::string token() const;
  void set_token(std::string v);
  std::string portal_unlock() const;
  void set_portal_unlock(std::string v);

  HeaderList headers(bool json_mode = true) const;

  json get(const std::string& path, const Params& params = {});
  // GET past the wrappers with the given time-out (connect, read and write each).
  json timed_get(const std::string& path, const Params& params, std::chrono::milliseconds timeout);
  json post(const std::string& path, const json& data, int timeout = 30);
  json post(const std::string& path);
  json put(const std::string& path, const json& data);
  json put(const std::string& path);
  json delete_(const std::string& path);
  std::string get_bytes(const std::string& path, const Params& params = {});
  // POSTs a JSON body and answers the reply's bytes (a file download).
  std::string post_bytes(const std::string& path, const json& data, int timeout = 60);
  json post_file(const std::string& path, const std::string& filepath, int timeout = 120,
                 const std::string& mime = "");
  // The same with the file's bytes already read, sent under file_name.
  json post_file_data(const std::string& path, const std::string& file_name, std::string data, int timeout = 120,
                      const std::string& mime = "");
  json post_multipart(const std::string& path, const std::map<std::string, std::string>& data,
                      const std::string& filepath, const std::string& file_field = "file");

  // Add-ons wrap get and get_bytes: the wrapper receives the operation it
  // replaces (the built-in one, or an earlier wrapper).
  void wrap_get(const std::function<GetOp(GetOp inner)>& wrapper);
  void wrap_get_bytes(const std::function<GetBytesOp(GetBytesOp inner)>& wrapper);
  // An add-on's marker on this object: mark answers false when it is already
  // there (so that of two concurrent installs only one proceeds).
  bool mark(const std::string& marker);
  bool carries(const std::string& marker) const;

  // Called (on the calling thread) with the token a request carried when
  // the server refused it with 401; requests sent without a token are not
  // reported. The listener is told while the handle answered lives.
  using UnauthorizedListener = std::function<void(const std::string& token)>;
  std::shared_ptr<const UnauthorizedListener> add_unauthorized_listener(UnauthorizedListener listener);

  // The message of a failed reply.
  static std::string _err(const HttpReply& reply);
  // One Chinese sentence for an error text.
  static std::string _zh_err(std::string_view msg);

 private:
  struct Snapshot {
    std::string base, token, portal_unlock;
  };
  Snapshot snapshot() const;
  json builtin_get(const std::string& path, const Params& params);
  std::string builtin_get_bytes(const std::string& path, const Params& params);
  // Raises the reply's failure, after telling the listeners of a refused token.
  void check(const Snapshot& sent, const HttpReply& reply);

  mutable std::mutex mu_;
  std::string base_, token_, portal_unlock_;
  std::shared_ptr<const GetOp> get_op_;
  std::shared_ptr<const GetBytesOp> get_bytes_op_;
  std::set<std::string> markers_;
  std::vector<std::weak_ptr<const UnauthorizedListener>> unauthorized_;
};

// The media type post_file sends: mime when given, else by the file name's ending.
std::string upload_media_type(const std::string& file_name, const std::string& mime = "");

// The process-wide access object.
extern Api api;

}  // namespace velso::client
