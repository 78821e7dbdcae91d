#include "Persistence.h"

#include "QuillgateCore/model/ModelsJson.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qg {

namespace {

namespace fs = std::filesystem;

void ensureDirectory(const fs::path& directory)
{
    std::error_code ignored;
    fs::create_directories(directory, ignored);
}

std::optional<std::string> readWholeFile(const fs::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > Persistence::kMaxFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || content.size() + static_cast<std::size_t>(n) > Persistence::kMaxFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "{file}: {the system's reason}".
Error writeFailure(const fs::path& file, int reason)
{
    return Error{file.string() + ": " + std::generic_category().message(reason)};
}

// Writes data to a fresh temporary file next to target, forces it to disk and renames it over
// target, so that target is always either the old or the complete new content.
Status replaceAtomically(const fs::path& target, std::string_view data)
{
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return writeFailure(target, errno);
    // The first failing step's reason is the one reported (a full disk, not the close after it).
    int reason = 0;
    errno = 0;
    if (!writeAll(fd, data) || ::fsync(fd) != 0)
        reason = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && reason == 0)
        reason = errno;
    if (reason == 0 && ::rename(pattern.c_str(), target.c_str()) != 0)
        reason = errno;
    if (reason != 0) {
        ::unlink(pattern.c_str());
        return writeFailure(target, reason);
    }
    // Makes the rename itself durable; failing here does not undo a completed replacement.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return Ok{};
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
    std::optional<std::string> text = readWholeFile(directory / kFileName);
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
    return replaceAtomically(directory / kFileName, *text);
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
