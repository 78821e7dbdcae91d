// Arbitrary text through the JSON layout: it must never crash and must give exactly what the
// plain scalar-by-scalar rules give (short of the size limit). The first byte picks the indent.

#include "../common/JSONPrettyReference.h"
#include "QuillgateCore/inspect/JSONPretty.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static constexpr std::string_view kIndents[] = {"  ", "", "\t", "    ", "->"};
    const std::string_view indent = kIndents[data[0] % 5];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto fast = qg::JSONPretty::format(text, indent);
    const auto plain = qg::testing::referenceJSONPretty(text, indent);
    // The one allowed difference: the formatter gives up on a layout past its size limit.
    const bool overLimit =
        !fast && plain && plain->size() > qg::JSONPretty::maxOutputSize(text.size());
    if (fast != plain && !overLimit)
        __builtin_trap();
    return 0;
}
