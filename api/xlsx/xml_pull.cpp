/*
 * Feeds a zip entry to expat in chunks and passes the events to an XmlHandler, in a parse that can
 * stop and go on. run() reads and parses until the handler calls pause() or the entry ends, and
 * after() turns expat's status into the state the next run() starts from. What a handler throws is
 * kept in failure_ and rethrown once expat has returned. The attribute helpers work on the name
 * and value array given to start().
 */
#include "api/xlsx/xml_pull.hpp"

#include <expat.h>

#include <climits>
#include <cstdint>

#include "api/xlsx/archive.hpp"

namespace velso::xlsx {

namespace {

constexpr int kChunk = 64 * 1024;

std::string_view local_name(const char* name) {
  std::string_view s = name;
  size_t c = s.find(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

}  // namespace

// Handlers run inside expat: what they throw is kept and the parse aborted.
struct XmlPull::Callbacks {
  // Exceptions must not unwind through expat's C frames, so they are caught here. Expat may still
  // deliver events after a stop, which is why a kept failure silences the later ones.
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* p = static_cast<XmlPull*>(self);
    if (p->failure_) return;
    try {
      f(*p);
    } catch (...) {
      p->failure_ = std::current_exception();
      XML_StopParser(static_cast<XML_Parser>(p->parser_), XML_FALSE);
    }
  }
  static void start(void* self, const XML_Char* name, const XML_Char** atts) {
    guarded(self, [&](XmlPull& p) { p.h_.start(local_name(name), atts); });
  }
  static void end(void* self, const XML_Char* name) {
    guarded(self, [&](XmlPull& p) { p.h_.end(local_name(name)); });
  }
  static void text(void* self, const XML_Char* s, int len) {
    guarded(self, [&](XmlPull& p) { p.h_.text(std::string_view(s, static_cast<size_t>(len))); });
  }
  static void boundary(void* self) {
    guarded(self, [](XmlPull& p) { p.h_.boundary(); });
  }
  static void comment(void* self, const XML_Char*) { boundary(self); }
  static void instruction(void* self, const XML_Char*, const XML_Char*) { boundary(self); }
  static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    guarded(self, [](XmlPull&) -> void { throw ReadError("document type declaration"); });
  }
};

XmlPull::XmlPull(EntryStream& in, XmlHandler& h) : in_(in), h_(h) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) throw ReadError("cannot parse " + in.name());
  parser_ = p;
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, Callbacks::start, Callbacks::end);
  XML_SetCharacterDataHandler(p, Callbacks::text);
  XML_SetCommentHandler(p, Callbacks::comment);
  XML_SetProcessingInstructionHandler(p, Callbacks::instruction);
  XML_SetCdataSectionHandler(p, Callbacks::boundary, Callbacks::boundary);
  XML_SetStartDoctypeDeclHandler(p, Callbacks::doctype);
}

XmlPull::~XmlPull() { XML_ParserFree(static_cast<XML_Parser>(parser_)); }

void XmlPull::pause() {
  // Expat treats a second suspend as an error, and events can still follow the first, such as the
  // end of an empty element paused at its start.
  if (paused_) return;
  paused_ = true;
  XML_StopParser(static_cast<XML_Parser>(parser_), XML_TRUE);
}

// After a parse or resume: true when paused, false when the bytes were used up.
bool XmlPull::after(int status) {
  XML_Parser p = static_cast<XML_Parser>(parser_);
  // Comes before the status check: an aborted parse also reports XML_STATUS_ERROR, which would
  // hide the handler's own exception.
  if (failure_) std::rethrow_exception(failure_);
  if (status == XML_STATUS_ERROR)
    throw ReadError("bad XML in " + in_.name() + ": " + XML_ErrorString(XML_GetErrorCode(p)));
  suspended_ = status == XML_STATUS_SUSPENDED;
  paused_ = false;
  // A pause within the final buffer leaves done_ unset, so the next run() resumes it.
  if (!suspended_ && last_) done_ = true;
  return suspended_;
}

bool XmlPull::run() {
  XML_Parser p = static_cast<XML_Parser>(parser_);
  if (done_) return false;
  // The rest of the paused chunk goes first, since expat gives out no new buffer while suspended.
  if (suspended_ && after(XML_ResumeParser(p))) return true;
  while (!done_) {
    void* buf = XML_GetBuffer(p, kChunk);
    if (!buf) throw ReadError("cannot parse " + in_.name());
    const size_t n = in_.read(static_cast<char*>(buf), kChunk);
    // An empty read marks the end; the final flag makes expat report a document that stops short.
    last_ = n == 0;
    if (after(XML_ParseBuffer(p, static_cast<int>(n), last_))) return true;
  }
  return false;
}

// Asking for "id" also finds "r:id"; when both are present, the earlier one is returned.
const char* attr(const char** attrs, std::string_view local) {
  for (const char** a = attrs; a && *a; a += 2)
    if (local_name(a[0]) == local) return a[1];
  return nullptr;
}

namespace {

// Magnitude (saturated at 2^63) and sign of an attribute number.
uint64_t magnitude(const char* s, bool& negative) {
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
  negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  uint64_t v = 0;
  constexpr uint64_t kCap = uint64_t{1} << 63;
  // Tested before multiplying, so v cannot overflow: in base 10, 922337203685477580 followed by 8
  // gives exactly 2^63, and followed by 9 it saturates there.
  auto add = [&](unsigned digit, unsigned base) { v = v > (kCap - digit) / base ? kCap : v * base + digit; };
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2;; ++s) {
      char c = *s;
      if (c >= '0' && c <= '9') add(static_cast<unsigned>(c - '0'), 16);
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') add(static_cast<unsigned>((c | 0x20) - 'a' + 10), 16);
      else break;
    }
  } else {
    for (; *s >= '0' && *s <= '9'; ++s) add(static_cast<unsigned>(*s - '0'), 10);
  }
  return v;
}

}  // namespace

unsigned attr_uint(const char* value, unsigned fallback) {
  if (!value) return fallback;
  bool negative = false;
  uint64_t v = magnitude(value, negative);
  if (negative) return 0;
  return v > UINT_MAX ? UINT_MAX : static_cast<unsigned>(v);
}

int attr_int(const char* value, int fallback) {
  if (!value) return fallback;
  bool negative = false;
  uint64_t v = magnitude(value, negative);
  // 2^31 does not fit a positive int, so it becomes INT_MIN before the cast; "-2147483648" still
  // comes out exact.
  if (negative) return v >= uint64_t{1} << 31 ? INT_MIN : -static_cast<int>(v);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace velso::xlsx
