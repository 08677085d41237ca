// One entry point per parser fed with outside input: the libFuzzer harnesses
// and the replay test both call these, so a crash found by one is replayed
// by the other. Each aborts when a parser breaks a rule of its own.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velso::fuzz {

using Entry = void (*)(std::string_view data);

// JSON text → body model → 422 list or fields (the models of the special
// registers and one with every kind of field).
void body_models(std::string_view data);
// A MySQL-dialect statement rewritten for SQLite.
void adapt_sql(std::string_view data);
// A schema script: statements, CREATE TABLE conversion, column conversion.
void schema_convert(std::string_view data);
// ID-card numbers: normalisation, facts, ages; the resident-body step.
void idcard(std::string_view data);
// Sealed files: the first byte chooses opening the rest as a file, or
// sealing the rest and opening it again (a cheap key-derivation cost).
void sealed(std::string_view data);
// Workbooks: bytes starting "PK" are read as a file; anything else is the
// sheet, shared strings, styles and workbook parts (split at NUL bytes, the
// missing ones defaulted) packed uncompressed, so mutations reach the XML.
void xlsx_reader(std::string_view data);
// The workbook an xlsx_reader input stands for.
std::string xlsx_input_workbook(std::string_view data);
// Request bytes as a connection delivers them: the first byte chooses the
// size of the pieces they arrive in; where a request ends must not depend on it.
void request_framing(std::string_view data);

struct NamedEntry {
  const char* name;  // also the folder of its corpus and crash inputs
  Entry entry;
};
const std::vector<NamedEntry>& entries();

}  // namespace velso::fuzz
