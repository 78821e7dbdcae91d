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
        Record record{std::move((*found)->transaction),
                      {},
                      {},
                      (*found)->requestBody,
                      (*found)->responseBody,
                      nullptr};
        // Larger bodies stay in the session, read by window.
        if (record.requestBody.length > kWholeBodyCap)
            record.largeRequestBody = record.requestBody.length;
        if (record.responseBody.length > kWholeBodyCap)
            record.largeResponseBody = record.responseBody.length;
        if (record.largeRequestBody || record.largeResponseBody) {
            auto& bodies = bodyReaders_[*folder];
            if (!bodies) {
                auto opened = SessionReader::open(*folder, SessionReader::Mode::live);
                if (!opened) {
                    bodyReaders_.erase(*folder);
                    return opened.error().description();
                }
                bodies = std::make_shared<SessionBodyReader>(std::move(opened).value());
            }
            record.bodies = bodies;
        }
        return record;
    }
    return std::monostate{};
}

void SessionRecords::setFolders(std::vector<std::filesystem::path> folders)
{
    const std::lock_guard lock(mutex_);
    folders_ = std::move(folders);
    const auto gone = [this](const auto& reader) {
        return std::find(folders_.begin(), folders_.end(), reader.first) == folders_.end();
    };
    std::erase_if(readers_, gone);
    // A body shown still holds its reader (and the folder's files) until the viewer lets go.
    std::erase_if(bodyReaders_, gone);
}

} // namespace qg
