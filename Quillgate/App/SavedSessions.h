#pragma once

#include "QuillgateCore/session/SessionFolder.h"

#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace qg {

// The saved sessions the window offers: the most recent one other than this run's own, read
// once at launch ("Reopen Last Session"), and any folder the user picks ("Open Session…"). It
// only says which folder to open; the window that shows one is the views' (it listens to
// openRequested). Main thread only.
class SavedSessions final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SavedSessions)

  public:
    // root: the sessions folder ($XDG_DATA_HOME/Quillgate/sessions); live: this run's own
    // session folder, never offered.
    SavedSessions(std::filesystem::path root,
                  std::optional<std::filesystem::path> live,
                  QObject* parent = nullptr);
    ~SavedSessions() override;

    // The newest session in listings (oldest first, as sessionFolder::list gives them) that is
    // not live.
    static std::optional<SessionListing>
    mostRecent(const std::vector<SessionListing>& listings,
               const std::optional<std::filesystem::path>& live);

    const std::filesystem::path& root() const noexcept { return root_; }
    // The session "Reopen Last Session" opens, if there is one.
    const std::optional<SessionListing>& lastSession() const noexcept { return last_; }

    void open(const std::filesystem::path& folder);
    // Opens lastSession(); nothing without one.
    void reopenLast();

  signals:
    void openRequested(const QString& folder);

  private:
    std::filesystem::path root_;
    std::optional<SessionListing> last_;
};

} // namespace qg
