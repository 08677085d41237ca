// Event parsing of a workbook's XML parts over expat, fed from a zip entry
// in chunks: element starts and ends with names stripped of their prefix,
// character data, and the places where a text run ends. A handler can pause
// the parse after an event and have it resume from there later, so that a
// sheet is handed out row by row. A part with a document type declaration
// is refused (no entity is ever defined or expanded).
#pragma once
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace velso::xlsx {

class EntryStream;

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // attrs: name, value, name, value, ..., null.
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // A comment, processing instruction or CDATA edge: the text run before it ended.
  virtual void boundary() {}
};

class XmlPull {
 public:
  XmlPull(EntryStream& in, XmlHandler& h);
  ~XmlPull();
  XmlPull(const XmlPull&) = delete;
  XmlPull& operator=(const XmlPull&) = delete;

  // Parses until the handler pauses (true) or the part ends (false).
  // Throws ReadError for XML that is not well-formed and passes on what a
  // handler threw.
  bool run();
  // From a handler: stop after the current event.
  void pause();

 private:
  struct Callbacks;
  bool after(int status);

  EntryStream& in_;
  XmlHandler& h_;
  void* parser_;
  std::exception_ptr failure_;
  bool paused_ = false, suspended_ = false, last_ = false, done_ = false;
};

// The value of the first attribute whose name without prefix is local; null when none.
const char* attr(const char** attrs, std::string_view local);
// Attribute numbers read leniently: leading blanks, a sign, a 0x prefix and
// trailing text allowed, out-of-range values saturated, anything else 0;
// the fallback only for a missing attribute.
unsigned attr_uint(const char* value, unsigned fallback);
int attr_int(const char* value, int fallback);

}  // namespace velso::xlsx
