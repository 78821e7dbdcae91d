#include "App/SessionRecords.h"

#include "QuillgateCore/session/SessionReader.h"

#include <algorithm>

namespace qg {

SessionRecords::SessionRecords() = default;
SessionRecords::~SessionRecords() = default;

std::variant<SessionRecords::Record, std::monostate, std::string>
SessionRecords::read(const Uuid& id)
{
    const std::lock_guard lock(mutex_);
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        auto& reader = readers_[*folder];
        if (!reader) {
            auto opened = SessionReader::open(*folder, SessionReader::Mode::live);
            if (!opened) {
                readers_.erase(*folder);
                return opened.error().description();
            }
            reader = std::move(opened).value();
        }
        auto found = reader->record(id, kWholeBodyCap);
        if (!found)
            return found.error().description();
        if (!*found)
            continue;
        Record record{std::move((*found)->transaction), {}, {}};
        // The hook for reading large bodies by window: their extents stay in the session.
        if ((*found)->requestBody.length > kWholeBodyCap)
            record.largeRequestBody = (*found)->requestBody.length;
        if ((*found)->responseBody.length > kWholeBodyCap)
            record.largeResponseBody = (*found)->responseBody.length;
        return record;
    }
    return std::monostate{};
}

void SessionRecords::setFolders(std::vector<std::filesystem::path> folders)
{
    const std::lock_guard lock(mutex_);
    folders_ = std::move(folders);
    std::erase_if(readers_, [this](const auto& reader) {
        return std::find(folders_.begin(), folders_.end(), reader.first) == folders_.end();
    });
}

} // namespace qg
