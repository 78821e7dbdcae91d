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
        auto reader = readerOf(*folder);
        if (!reader)
            return reader.error().description();
        auto found = (*reader)->record(id, kWholeBodyCap);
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

Result<SessionReader*> SessionRecords::readerOf(const std::filesystem::path& folder)
{
    auto& reader = readers_[folder];
    if (!reader) {
        auto opened = SessionReader::open(folder, SessionReader::Mode::live);
        if (!opened) {
            readers_.erase(folder);
            return opened.error();
        }
        reader = std::move(opened).value();
    }
    return reader.get();
}

Result<std::vector<Uuid>> SessionRecords::idsBySeq(const std::filesystem::path& folder,
                                                   const std::vector<std::int64_t>& seqs)
{
    const std::lock_guard lock(mutex_);
    // A folder no longer named went with a Clear: its rows are no longer listed either.
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end())
        return std::vector<Uuid>{};
    auto reader = readerOf(folder);
    if (!reader)
        return reader.error();
    auto rows = (*reader)->rowsBySeq(seqs);
    if (!rows)
        return rows.error();
    std::vector<Uuid> ids;
    ids.reserve(rows->size());
    for (const SessionRowSummary& row : *rows)
        ids.push_back(row.id);
    return ids;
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
