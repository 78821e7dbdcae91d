/*
 * Derives short texts and a colour role from sizes, durations and a transaction's state. The
 * badge's label and colour are chosen by separate chains of tests that share only the breakpoint
 * check, so a new state has to be placed in both.
 */
#include "Views/common/DisplayText.h"

#include "QuillgateCore/model/Models.h"

#include <cmath>

namespace qg {

// MB is the largest unit: 1536 bytes give "1.5 KB", and 1024 MB stay "1024.00 MB".
QString ByteText::format(std::int64_t bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    const double kb = static_cast<double>(bytes) / 1024.0;
    if (kb < 1024.0)
        return QString::asprintf("%.1f KB", kb);
    return QString::asprintf("%.2f MB", kb / 1024.0);
}

QString durationText(double seconds)
{
    // Cut off, not rounded, so 0.9996 s shows as "999 ms" and not as "1000 ms".
    if (seconds < 1.0)
        return QStringLiteral("%1 ms").arg(static_cast<std::int64_t>(std::trunc(seconds * 1000.0)));
    return QString::asprintf("%.2f s", seconds);
}

QString durationText(const HTTPTransaction& transaction)
{
    const std::optional<double> seconds = transaction.duration();
    if (!seconds)
        return QStringLiteral("…");
    return durationText(*seconds);
}

bool StatusBadge::isPausedAtBreakpoint(const HTTPTransaction& t)
{
    return t.state.isInFlight() && t.breakpoint &&
           t.breakpoint->pausedAt != BreakpointTrace::Stage::none;
}

QString StatusBadge::label(const HTTPTransaction& t)
{
    // Waiting for the user at a breakpoint: the one in-flight state the user must act on.
    if (isPausedAtBreakpoint(t))
        return QStringLiteral("PAUSED");
    if (t.state.isInFlight())
        return QStringLiteral("…");
    // Comes before the status code, so a completed tunnel reads "TLS" even if it has a response.
    if (t.state.isCompleted() && t.kind.isTunnel())
        return QStringLiteral("TLS");
    if (t.response)
        return QString::number(t.response->statusCode);
    if (t.state.isCompleted())
        return QStringLiteral("—");
    return QStringLiteral("ERR");
}

ColorRole StatusBadge::color(const HTTPTransaction& t)
{
    if (isPausedAtBreakpoint(t))
        return ColorRole::purple;
    // A failure outranks the response: after a 200 the label still says 200, but in red.
    if (t.state.isFailed())
        return ColorRole::red;
    if (t.kind.isTunnel())
        return ColorRole::gray;
    if (!t.response)
        return ColorRole::secondary;
    const std::int64_t code = t.response->statusCode;
    if (code >= 200 && code <= 299)
        return ColorRole::green;
    if (code >= 300 && code <= 399)
        return ColorRole::blue;
    if (code >= 400 && code <= 499)
        return ColorRole::orange;
    // Codes outside 200 to 499 end here, so 101 is red just as 503 is.
    return ColorRole::red;
}

} // namespace qg
