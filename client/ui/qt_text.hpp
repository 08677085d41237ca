// Conversions between the client's UTF-8 strings and Qt's strings.
#pragma once
#include <string>
#include <string_view>

#include <QString>

namespace velso::client {

inline QString q(const std::string& s) { return QString::fromStdString(s); }
inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace velso::client
