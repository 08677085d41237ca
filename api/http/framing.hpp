// Where a request begins and ends in the bytes read from a connection, told
// the way the HTTP library will read them: the head ends at the first line
// that is exactly CR LF after the request line; POST, PUT, PATCH and PRI
// carry a body (DELETE only with a Content-Length), chunked before a length;
// the first of a repeated header counts, and a request whose Content-Length
// headers differ is refused unread. Fed as bytes arrive, in time linear
// in them, so that a request is handed to a worker only once it is whole.
// A body with a Content-Encoding other than identity, or a chunked one past
// its limit, is refused unread. A Range header is taken out of the library's
// sight (it would cut any reply by it) and kept for the routes that serve files.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velso::http {

// A request head as the library will read it: its method, its path
// (percent-decoded, without the query) and its headers as sent.
struct RequestHead {
  std::string method, path, remote_addr;
  std::vector<std::pair<std::string, std::string>> headers;
};
// head: the request line and the headers, up to and with the blank line.
RequestHead read_request_head(std::string_view head);

// The largest body a request may carry, from its method and path.
using BodyLimit = std::function<size_t(const std::string& method, const std::string& path)>;

class RequestFraming {
 public:
  enum class Step {
    more,       // the request is not whole yet
    whole,      // bytes [0, end()) are the request (refused() may be set)
    head_too_large,
  };
  struct Bounds {
    size_t head_max = 64 * 1024;
    size_t body_raw_max = 64 * 1024 * 1024;
    size_t chunk_line_max = 1024;
  };
  // Why a request was refused unread.
  enum class Refusal { none, too_large, encoded, lengths_differ };
  // The decoded bytes of a chunked body, in order, as they are framed.
  using BodyData = std::function<void(std::string_view data)>;

  // Moves on over buf, which starts with the request. Answering an
  // expectation of 100-continue is left to the caller (continue_wanted()):
  // the header is renamed in buf, so that the library does not answer again;
  // so is a Range header (range() keeps its value).
  Step feed(std::string& buf, const Bounds& b, const BodyLimit& limit, const BodyData& data = {});
  // Starts over for the next request (after the caller dropped [0, end())).
  void reset() { *this = RequestFraming(); }

  bool in_head() const { return phase_ == Phase::head; }
  bool in_body() const { return phase_ == Phase::body; }
  size_t head_end() const { return head_end_; }
  size_t end() const { return end_; }
  // Whole but not as framed: the body passed its limit (or is malformed) and
  // is handed on only so that the library refuses it.
  bool refused() const { return refused_; }
  // Refused from its head for what it is (a compressed body, a chunked one
  // past its limit, Content-Length headers that differ), its body unread:
  // none for other refusals.
  Refusal refusal() const { return refusal_; }
  // The value of the request's Range header ("" when it has none, or more than one).
  const std::string& range() const { return range_; }
  bool chunked() const { return framing_ == Framing::chunked; }
  // The declared body length (length framing), else 0.
  unsigned long long length() const { return framing_ == Framing::length ? length_ : 0; }
  size_t limit() const { return limit_; }
  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }

  // The body may be moved out of buf as it is framed (to a file): spillable()
  // bytes right after the head are no longer needed for the framing; once
  // the caller removed n of them from buf it says so with spill(n). The
  // positions answered (head_end(), end()) stay those of the request as
  // sent; spilled() bytes after the head are no longer in buf.
  size_t spillable(size_t buf_size) const;
  void spill(size_t n);
  size_t spilled() const { return spilled_; }
  // Whole from its head, refused unread (its guard turned it away).
  void refuse_unread() { finish(head_end_, true); }
  // True once, right after a head that asks for 100-continue with its body still to come.
  bool continue_wanted() {
    bool w = continue_;
    continue_ = false;
    return w;
  }

 private:
  enum class Phase { head, body, whole };
  enum class Framing { none, length, chunked };
  enum class Chunk { size_line, data, data_end, last_line };

  Step read_head(std::string& buf, const BodyLimit& limit);
  bool chunks_done(const std::string& buf, const Bounds& b, const BodyData& data);
  Step finish(size_t end, bool refused);

  Phase phase_ = Phase::head;
  std::string method_, path_;
  size_t spilled_ = 0;
  size_t line_start_ = 0, lines_ = 0, head_end_ = 0, end_ = 0;
  bool refused_ = false, continue_ = false;
  Refusal refusal_ = Refusal::none;
  std::string range_;
  Framing framing_ = Framing::none;
  unsigned long long length_ = 0;
  size_t limit_ = 0;
  Chunk chunk_ = Chunk::size_line;
  size_t chunk_pos_ = 0;
  unsigned long long chunk_left_ = 0, decoded_ = 0;
};

}  // namespace velso::http
