#include "api/http/framing.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velso::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target, percent-decoded as the library decodes it.
std::string target_path(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    int hi, lo;
    if (p[i] == '%' && i + 2 < p.size() && (hi = hex_digit(p[i + 1])) >= 0 && (lo = hex_digit(p[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

// Calls f(name, value) for each header line of head (after the request
// line) that the library reads: CR LF ended, with a colon.
template <class F>
void each_header(std::string_view head, size_t from, F&& f) {
  for (size_t at = from; at < head.size();) {
    size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view h = head.substr(at, nl - at);
    at = nl + 1;
    if (h.empty() || h.back() != '\r') continue;  // the library passes over lines without CR LF
    h.remove_suffix(1);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    f(trim_blanks(h.substr(0, colon)), trim_blanks(h.substr(colon + 1)));
  }
}

// The method and path of the request line.
std::pair<std::string, std::string> request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp = line.find(' ');
  const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  return {std::string(line.substr(0, sp)), target_path(rest.substr(0, rest.find(' ')))};
}

}  // namespace

RequestHead read_request_head(std::string_view head) {
  RequestHead h;
  std::tie(h.method, h.path) = request_line(head);
  const size_t eol = head.find('\n');
  if (eol != std::string_view::npos)
    each_header(head, eol + 1, [&](std::string_view name, std::string_view value) {
      h.headers.emplace_back(std::string(name), std::string(value));
    });
  return h;
}

size_t RequestFraming::spillable(size_t buf_size) const {
  if (phase_ == Phase::head || framing_ == Framing::none) return 0;
  // In a chunked body the framing has walked up to chunk_pos_ (a size line
  // from there on may still be partial); a length body and a whole one may
  // go up to their end.
  const bool to_end = phase_ == Phase::whole || framing_ == Framing::length;
  const size_t upto = to_end ? std::min(end_ - spilled_, buf_size) : chunk_pos_;
  return upto > head_end_ ? upto - head_end_ : 0;
}

void RequestFraming::spill(size_t n) {
  spilled_ += n;
  if (framing_ == Framing::chunked && phase_ != Phase::whole) chunk_pos_ -= n;
}

RequestFraming::Step RequestFraming::finish(size_t end, bool refused) {
  phase_ = Phase::whole;
  end_ = end;
  refused_ = refused;
  return Step::whole;
}

RequestFraming::Step RequestFraming::feed(std::string& buf, const Bounds& b, const BodyLimit& limit,
                                          const BodyData& data) {
  if (phase_ == Phase::whole) return Step::whole;
  if (phase_ == Phase::head) {
    bool whole = false;
    while (!whole) {
      size_t nl = buf.find('\n', line_start_);
      if (nl == std::string::npos) break;
      const bool blank = nl == line_start_ + 1 && buf[line_start_] == '\r';
      line_start_ = nl + 1;
      if (blank && lines_ > 0) {
        head_end_ = nl + 1;
        whole = true;
      } else {
        ++lines_;
      }
      if (line_start_ > b.head_max) break;
    }
    if ((whole ? head_end_ : buf.size()) > b.head_max) return Step::head_too_large;
    if (!whole) return Step::more;
    Step s = read_head(buf, limit);
    if (s != Step::more) return s;
  }
  if (framing_ == Framing::length) return buf.size() + spilled_ >= end_ ? finish(end_, false) : Step::more;
  return chunks_done(buf, b, data) ? Step::whole : Step::more;
}

RequestFraming::Step RequestFraming::read_head(std::string& buf, const BodyLimit& limit) {
  std::string_view head(buf.data(), head_end_);
  const size_t eol = head.find('\n');
  std::tie(method_, path_) = request_line(head);
  const std::string& method = method_;

  std::string_view content_length, transfer_encoding, expect;
  bool has_length = false, has_te = false, has_expect = false, encoded = false, lengths_differ = false;
  size_t expect_at = 0, ranges = 0;
  std::vector<size_t> range_at;
  each_header(head, eol + 1, [&](std::string_view name, std::string_view value) {
    if (same_name(name, "Content-Encoding")) {
      // Every one counts: the library unpacks by whichever it finds.
      encoded = encoded || !(value.empty() || same_name(value, "identity"));
    } else if (same_name(name, "Range")) {
      if (ranges++ == 0) range_ = std::string(value);
      range_at.push_back(static_cast<size_t>(name.data() - head.data()));
    } else if (same_name(name, "Content-Length")) {
      // Two that differ leave the body's end in doubt: the request is refused.
      lengths_differ = lengths_differ || (has_length && value != content_length);
      if (!has_length) content_length = value;
      has_length = true;
    } else if (!has_te && same_name(name, "Transfer-Encoding")) {
      transfer_encoding = value;
      has_te = true;
    } else if (!has_expect && same_name(name, "Expect")) {
      expect = value;
      has_expect = true;
      expect_at = static_cast<size_t>(name.data() - head.data());
    }
  });

  if (ranges > 1) range_.clear();
  for (size_t at : range_at) buf[at] = 'X';  // "Xange": the library must not apply it

  phase_ = Phase::body;
  if (lengths_differ) {
    refusal_ = Refusal::lengths_differ;
    return finish(head_end_, true);
  }
  const bool body = method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI" ||
                    (method == "DELETE" && has_length);
  if (!body) return finish(head_end_, false);
  limit_ = limit ? limit(method, path_) : SIZE_MAX;
  const bool wants_continue = has_expect && expect == "100-continue";
  if (wants_continue) buf[expect_at] = 'X';  // "Xxpect": the caller answers it, the library must not again
  if (has_te && same_name(transfer_encoding, "chunked")) {
    framing_ = Framing::chunked;
    chunk_pos_ = head_end_;
  } else if (has_length) {
    framing_ = Framing::length;
    length_ = std::strtoull(std::string(content_length).c_str(), nullptr, 10);
    if (length_ > limit_) return finish(head_end_, true);  // refused from its head, unread
    end_ = head_end_ + static_cast<size_t>(length_);
  } else {
    return finish(head_end_, false);  // no length: an empty body
  }
  // A compressed body is never unpacked: no client of ours compresses one.
  if (encoded && (framing_ == Framing::chunked || length_ > 0)) {
    refusal_ = Refusal::encoded;
    return finish(head_end_, true);
  }
  continue_ = wants_continue && buf.size() == head_end_;
  return Step::more;
}

// Walks the chunks in buf; true (the request whole) once the body has
// ended. Past its limit (decoded, or raw with the framing) the body is
// refused unread, at once. A malformed one is whole as far as it was read,
// and refused: what is read is handed on, so that the library refuses it.
bool RequestFraming::chunks_done(const std::string& buf, const Bounds& b, const BodyData& data) {
  auto refuse = [&](size_t end) {
    finish(end + spilled_, true);
    return true;
  };
  auto past_limit = [&] { return decoded_ > limit_ || chunk_pos_ + spilled_ - head_end_ > b.body_raw_max; };
  auto too_large = [&] {
    refusal_ = Refusal::too_large;
    refuse_unread();
    return true;
  };
  for (;;) {
    if (past_limit()) return too_large();
    if (chunk_ == Chunk::data) {
      const size_t take = static_cast<size_t>(std::min<unsigned long long>(chunk_left_, buf.size() - chunk_pos_));
      if (data && take > 0) data(std::string_view(buf.data() + chunk_pos_, take));
      chunk_pos_ += take;
      chunk_left_ -= take;
      decoded_ += take;
      if (chunk_left_ == 0) {
        chunk_ = Chunk::data_end;
        continue;
      }
      return past_limit() ? too_large() : false;
    }
    const size_t nl = buf.find('\n', chunk_pos_);
    // No line that long frames a chunk: the library is handed it and refuses it.
    if ((nl == std::string::npos ? buf.size() : nl + 1) - chunk_pos_ > b.chunk_line_max) return refuse(buf.size());
    if (nl == std::string::npos) return false;
    const std::string line = buf.substr(chunk_pos_, nl + 1 - chunk_pos_);
    chunk_pos_ = nl + 1;
    if (chunk_ == Chunk::size_line) {
      char* stop = nullptr;
      const unsigned long n = std::strtoul(line.c_str(), &stop, 16);
      if (stop == line.c_str() || n == ULONG_MAX) return refuse(chunk_pos_);
      chunk_ = n == 0 ? Chunk::last_line : Chunk::data;
      chunk_left_ = n;
    } else if (chunk_ == Chunk::data_end && line == "\r\n") {
      chunk_ = Chunk::size_line;
    } else {
      // The line after the last chunk, or one after the data that is not
      // CR LF, ends the body as the library reads it.
      finish(chunk_pos_ + spilled_, false);
      return true;
    }
  }
}

}  // namespace velso::http
