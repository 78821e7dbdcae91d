#include "App/SavedSessions.h"

#include <system_error>

namespace qg {

namespace {

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ignored;
    return a == b || std::filesystem::equivalent(a, b, ignored);
}

} // namespace

SavedSessions::SavedSessions(std::filesystem::path root,
                             std::optional<std::filesystem::path> live,
                             QObject* parent)
    : QObject(parent), root_(std::move(root))
{
    // A root that cannot be listed offers nothing: the window starts as it always did.
    if (auto listings = sessionFolder::list(root_))
        last_ = mostRecent(*listings, live);
}

SavedSessions::~SavedSessions() = default;

std::optional<SessionListing>
SavedSessions::mostRecent(const std::vector<SessionListing>& listings,
                          const std::optional<std::filesystem::path>& live)
{
    for (auto it = listings.rbegin(); it != listings.rend(); ++it)
        if (!live || !sameFolder(it->folder, *live))
            return *it;
    return std::nullopt;
}

void SavedSessions::open(const std::filesystem::path& folder)
{
    Q_EMIT openRequested(QString::fromStdString(folder.string()));
}

void SavedSessions::reopenLast()
{
    if (last_)
        open(last_->folder);
}

} // namespace qg
