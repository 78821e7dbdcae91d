#include "QuillgateCore/model/HTTPHeader.h"

#include "QuillgateCore/base/UnicodeText.h"

namespace qg {

std::optional<std::string> HeaderList::first(std::string_view named) const
{
    for (const HTTPHeader& header : *this)
        if (text::equalsIgnoringCase(header.name, named))
            return header.value;
    return std::nullopt;
}

HeaderList HeaderList::removingAll(std::string_view named) const
{
    HeaderList out;
    out.reserve(size());
    for (const HTTPHeader& header : *this)
        if (!text::equalsIgnoringCase(header.name, named))
            out.push_back(header);
    return out;
}

} // namespace qg
