#pragma once

#include "Views/common/Theme.h"

#include <QString>
#include <cstdint>

namespace qg {

struct HTTPTransaction;

// The texts and colours the traffic list and the detail pane derive from a transaction. Pure
// functions, so the rules are tested as tables without a widget.

namespace ByteText {
// "1023 B", "1.0 KB", "1.00 MB".
QString format(std::int64_t bytes);
} // namespace ByteText

// "…" in flight; whole milliseconds below one second ("999 ms"); seconds with two decimals
// ("1.00 s") from there on.
QString durationText(const HTTPTransaction& transaction);
// The same rule for a duration in seconds.
QString durationText(double seconds);

namespace StatusBadge {
// In flight and held at a breakpoint for the user's answer.
bool isPausedAtBreakpoint(const HTTPTransaction& transaction);
// "PAUSED", "…", "TLS", the status code, "—" or "ERR", by the first rule that applies.
QString label(const HTTPTransaction& transaction);
// The badge's colour role by the first rule that applies.
ColorRole color(const HTTPTransaction& transaction);
} // namespace StatusBadge

} // namespace qg
