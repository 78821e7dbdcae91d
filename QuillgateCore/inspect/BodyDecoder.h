#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/model/Models.h"

#include <optional>
#include <string>
#include <string_view>

namespace qg {

// What a body holds, as far as showing it is concerned. Each case has its name as text.
enum class ContentKind {
    json,
    xml,
    html,
    text,
    javascript,
    form,
    image,
    binary,
};

// "json", "xml", ... "binary".
std::string_view rawText(ContentKind kind) noexcept;
// The case with that exact raw text, or nothing.
std::optional<ContentKind> contentKindFromRawText(std::string_view text) noexcept;

// A body made ready for display: inflated when it was compressed, classified, and as text when
// it is textual. An immutable value.
struct DecodedBody
{
    // After inflation; the stored body when it was not compressed or could not be inflated.
    Bytes data;
    // `data` as UTF-8 text (read as ISO 8859-1 when it is not UTF-8); absent for image and binary.
    std::optional<std::string> text;
    ContentKind kind = ContentKind::binary;
    // The first Content-Type value, unchanged.
    std::optional<std::string> contentType;
    bool wasCompressed = false;

    // JSON laid out with two-space indents (the text itself when the layout gives nothing);
    // for other kinds `text` unchanged. Computed on each call: nothing is cached.
    std::optional<std::string> prettyText() const;

    bool operator==(const DecodedBody&) const = default;
};

// Decoding of captured bodies: pure functions of the bytes and the headers, called on the main
// thread each time a body is drawn, so linear in the body size. Any thread.
namespace BodyDecoder {

// The body ready for display, from the stored bytes and the headers of the same message. A gzip,
// x-gzip or deflate Content-Encoding is inflated when it can be; other codings are left as they
// are. Never fails.
DecodedBody decode(const Bytes& body, const HeaderList& headers);

// The inflated gzip or zlib stream, or nothing when nothing could be inflated. An empty input is
// returned as it is. A stream cut short or damaged gives what was inflated before the damage.
std::optional<Bytes> inflate(const Bytes& compressed);

// What a bounded inflation gave: at most the limit's bytes of the output, and whether the
// stream ended within them with nothing cut short or damaged after it.
struct Inflated
{
    Bytes data;
    bool complete = false;
};
// The gzip or zlib stream (several gzip members read as one body) inflated up to limit bytes;
// it stops once it has them, so a prefix costs what the prefix needs. Nothing when nothing
// inflates; a stream cut short or damaged gives what was inflated before the damage.
std::optional<Inflated> inflateUpTo(std::string_view compressed, std::size_t limit);

// The kind named by a Content-Type value, or when it names none, the kind the bytes look like.
ContentKind classify(const std::optional<std::string>& contentType, std::string_view data);

} // namespace BodyDecoder

} // namespace qg
