#pragma once

#include <QString>

// QString keeps its text as UTF-16, as Windows takes it: the calls that take a path or a text get
// it without a copy, for as long as the QString lives unchanged.
namespace quorrel::win {

inline const wchar_t* wide(const QString& text) {
  return reinterpret_cast<const wchar_t*>(text.utf16());
}

}  // namespace quorrel::win
