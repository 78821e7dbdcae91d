#include "TransactionLine.h"

#include <cstdio>

namespace qg::cli {

std::string transactionLine(const HTTPTransaction& t)
{
    std::string line;
    if (t.response) {
        line = std::to_string(t.response->statusCode);
    } else if (t.state.isFailed()) {
        line = "failed";
    } else if (t.state.isCompleted()) {
        line = "completed";
    } else {
        line = "inFlight";
    }
    line += ' ';
    line += t.request.method;
    line += ' ';
    line += t.request.urlString();

    char duration[32];
    std::snprintf(duration, sizeof duration, " %.1f ms", t.duration().value_or(0.0) * 1000.0);
    line += duration;

    const std::size_t size = t.response ? t.response->body.size() : 0;
    line += ' ' + std::to_string(size) + " B";
    if (t.response && t.response->bodyTruncated)
        line += " (truncated)";
    if (t.kind.isMocked())
        line += " mock \"" + t.kind.ruleName + "\"";
    if (t.state.isFailed() && t.response)
        line += " failed";
    if (t.state.isFailed())
        line += ": " + t.state.message;
    // Request lines come from the wire: keep one transaction on one output line.
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return line;
}

} // namespace qg::cli
