#pragma once

#include <QString>

// The names Windows cannot hold as the server spells them, as pure rules on
// text: the Windows launcher skips such names, and the manifest tool refuses a
// tree that holds them, so both must read the same rules.
namespace quorrel::windows_names {

// Why Windows cannot hold `name` (one file or folder name, no separators) as
// spelled: a character it refuses, a name it keeps for a device, a dot or
// space at the end that it drops, or a length beyond the disk's; empty when it
// can.
QString whyCannotHold(const QString& name);

// The form in which Windows tells names apart: two names with one key in a
// folder are one file there.
QString nameKey(const QString& name);

}  // namespace quorrel::windows_names
