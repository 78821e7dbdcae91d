#include "TransactionLine.h"

#include <charconv>

namespace qg::cli {

void appendTransactionLine(std::string& line, const HTTPTransaction& t)
{
    const std::size_t start = line.size();
    const std::string url = t.request.urlString();
    char number[64];
    if (t.response) {
        line.append(number,
                    std::to_chars(number, number + sizeof number, t.response->statusCode).ptr);
    } else if (t.state.isFailed()) {
        line += "failed";
    } else if (t.state.isCompleted()) {
        line += "completed";
    } else {
        line += "inFlight";
    }
    line += ' ';
    line += t.request.method;
    line += ' ';
    line += url;

    // to_chars rounds exactly as printf's %.1f does, without the locale and stream machinery
    // that made this line cost more than the request it describes.
    const auto duration = std::to_chars(number,
                                        number + sizeof number,
                                        t.duration().value_or(0.0) * 1000.0,
                                        std::chars_format::fixed,
                                        1);
    line += ' ';
    line.append(number, duration.ec == std::errc() ? duration.ptr : number);
    line += " ms ";
    const std::uint64_t size = t.response ? qg::capturedBodySize(*t.response) : 0;
    line.append(number, std::to_chars(number, number + sizeof number, size).ptr);
    line += " B";
    if (t.response && t.response->bodyTruncated)
        line += " (truncated)";
    if (t.kind.isMocked())
        line += " mock \"" + t.kind.ruleName + "\"";
    if (t.state.isFailed() && t.response)
        line += " failed";
    if (t.state.isFailed())
        line += ": " + t.state.message;
    // Request lines come from the wire: keep one transaction on one output line.
    for (auto c = line.begin() + static_cast<std::ptrdiff_t>(start); c != line.end(); ++c) {
        if (*c == '\n' || *c == '\r')
            *c = ' ';
    }
    line += '\n';
}

} // namespace qg::cli
