/*
 * Lays out JSON text in one pass over its characters, tracking only the nesting level and whether
 * it is inside a string, and returns nothing when the text does not end as a closed container.
 */
#pragma once

// A plain, scalar-by-scalar transcription of the JSON layout rules, slow and obviously right,
// against which the optimised JSONPretty::format is checked by the unit tests and the fuzzer.

#include <optional>
#include <string>
#include <string_view>

namespace qg::testing {

inline std::optional<std::string> referenceJSONPretty(std::string_view text,
                                                      std::string_view indent)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::string out;
    long level = 0;
    bool inString = false, escape = false, container = false;
    auto newline = [&] {
        out += '\n';
        for (long i = 0; i < level; ++i)
            out += indent;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            out += c;
            if (escape)
                escape = false;
            else if (c == '"')
                inString = false;
            else if (c == '\\')
                escape = true;
            continue;
        }
        if (c == '"') {
            out += c;
            inString = true;
        } else if (isSpace(c)) {
        } else if (c == ',') {
            out += ',';
            newline();
        } else if (c == ':') {
            out += ": ";
        } else if (c == '{' || c == '[') {
            out += c;
            container = true;
            // Looks past whitespace for the matching closer, so "[ ]" becomes "[]" on one line and
            // the level stays put. With a two-space indent, {"a":[ ]} gives three lines: {, then
            // "a": [] indented by two, then }.
            std::size_t j = i + 1;
            while (j < text.size() && isSpace(text[j]))
                ++j;
            const char match = c == '{' ? '}' : ']';
            if (j < text.size() && text[j] == match) {
                out += match;
                i = j;
            } else {
                ++level;
                newline();
            }
        } else if (c == '}' || c == ']') {
            out += '\n';
            // A stray closer leaves the level at 0 instead of making it negative.
            level = level > 0 ? level - 1 : 0;
            for (long k = 0; k < level; ++k)
                out += indent;
            out += c;
        } else {
            out += c;
        }
    }
    // A lone scalar such as 42 is refused because no bracket was seen.
    if (text.empty() || !container || inString || level != 0)
        return std::nullopt;
    return out;
}

} // namespace qg::testing
