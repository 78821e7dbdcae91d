// Feeds arbitrary bytes to the strict readers: as a whole state file, and (when the bytes are a
// JSON document) as a configuration and as a rule. A read either fails with a keyed message or
// gives a value that survives writing and reading back unchanged.
#include "QuillgateCore/model/ModelsJson.h"
#include "Support/Persistence.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

template <typename T, typename Read> void roundTrip(const nlohmann::json& document, Read read)
{
    qg::Result<T> value = read(document, std::string_view{});
    if (!value) {
        check(!value.error().message.empty());
        return;
    }
    // Text from a parsed document is valid UTF-8, so it must write and read back the same.
    qg::Result<T> again =
        read(nlohmann::json::parse(qg::toJson(*value).dump()), std::string_view{});
    check(again.ok() && *again == *value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);

    qg::Result<qg::Persistence::Stored> stored = qg::Persistence::decode(text);
    if (stored) {
        auto encoded = qg::Persistence::encode(*stored);
        check(encoded.has_value());
        auto again = qg::Persistence::decode(*encoded);
        check(again.ok() && *again == *stored);
    }

    nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return 0;
    roundTrip<qg::ProxyConfiguration>(document, qg::configurationFromJson);
    roundTrip<qg::MockRule>(document, qg::mockRuleFromJson);
    return 0;
}
