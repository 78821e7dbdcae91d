#include "Persistence.h"

#include "QuillgateCore/base/AtomicFile.h"
#include "QuillgateCore/base/SmallFile.h"
#include "QuillgateCore/model/ModelsJson.h"

#include <system_error>

namespace qg {

namespace {

namespace fs = std::filesystem;

void ensureDirectory(const fs::path& directory)
{
    std::error_code ignored;
    fs::create_directories(directory, ignored);
}

} // namespace

fs::path Persistence::directory()
{
    fs::path directory = platformDataRoot() / "Quillgate";
    ensureDirectory(directory);
    return directory;
}

std::optional<Persistence::Stored> Persistence::load()
{
    return load(directory());
}

std::optional<Persistence::Stored> Persistence::load(const fs::path& directory)
{
    std::optional<std::string> text = readSmallFile(directory / kFileName, kMaxFileBytes);
    if (!text)
        return std::nullopt;
    Result<Stored> stored = decode(*text);
    if (!stored)
        return std::nullopt;
    return std::move(stored).value();
}

Status Persistence::save(const Stored& stored)
{
    return save(stored, directory());
}

Status Persistence::save(const Stored& stored, const fs::path& directory)
{
    std::optional<std::string> text = encode(stored);
    if (!text)
        return Error{"a text in them is not valid UTF-8"};
    ensureDirectory(directory);
    // Owner-only: the settings name the hosts and rules of the user's work.
    return writeFileAtomically(
        directory / kFileName, *text, 0600, /*exactMode=*/true, WriteFailureText::pathAndReason);
}

std::optional<std::string> Persistence::encode(const Stored& stored)
{
    // nlohmann::json objects are ordered maps, so every object's keys come out sorted.
    nlohmann::json document{
        {"configuration", toJson(stored.configuration)},
        {"mockRules", toJson(stored.mockRules)},
    };
    try {
        std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        text.push_back('\n');
        return text;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Result<Persistence::Stored> Persistence::decode(std::string_view text)
{
    nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return Error{"not valid JSON"};
    if (!document.is_object())
        return Error{"value: not an object"};
    Stored stored;
    auto configuration = document.find("configuration");
    if (configuration == document.end())
        return Error{"configuration: missing"};
    auto rules = document.find("mockRules");
    if (rules == document.end())
        return Error{"mockRules: missing"};
    auto readConfiguration = configurationFromJson(*configuration, "configuration");
    if (!readConfiguration)
        return readConfiguration.error();
    auto readRules = mockRulesFromJson(*rules, "mockRules");
    if (!readRules)
        return readRules.error();
    stored.configuration = std::move(readConfiguration).value();
    stored.mockRules = std::move(readRules).value();
    return stored;
}

} // namespace qg
