#pragma once

#include "App/SavedSession.h"
#include "Model/SessionSearchRunner.h"
#include "Model/TrafficFilter.h"
#include "QuillgateCore/session/SessionRow.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace qg {

// The saved-session window's search: the traffic filter's language (TrafficFilter) over a saved
// session, answered as the live list answers it over its session on disk. The text terms
// (header:, body:, and the plain words of a deep search) go to a SessionSearchRunner over the
// folder; every other term (plain words, method:, status-code:, domain:, mime-type: …) is
// tested by the filter itself on the session's worker, from the rows' summaries. A filter
// whose text terms all exclude ("-body:debug") is answered by a walk of every row less those
// the runner found; one without text terms by a walk of every row.
//
//   started()        from start(), before it returns
//   rowsFound(rows)  rows that pass every term, not given before (at most kLimit in all)
//   progress(f)      the share of the work done, 0 to 1
//   finished(l, e)   the search ended: l when more rows matched than kLimit, e a readable
//                    error or empty; also after cancel(), with what was found kept
//
// Main thread only; the session outlives it. start() again replaces the search running.
class SavedSessionSearch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SavedSessionSearch)

  public:
    static constexpr std::size_t kLimit = SavedSession::kSearchLimit;

    explicit SavedSessionSearch(SavedSession& session, QObject* parent = nullptr);
    ~SavedSessionSearch() override;

    void start(const TrafficFilter& filter);
    void cancel();
    bool isRunning() const noexcept { return running_; }

  signals:
    void started();
    void rowsFound(const std::vector<qg::SessionRowSummary>& rows);
    void progress(double fraction);
    void finished(bool limitReached, const QString& error);

  private:
    // Every row the session holds that passes, less `excluded`; its progress from `from` on.
    void scan(std::shared_ptr<const std::unordered_set<std::int64_t>> excluded, double from);
    void deliver(std::vector<SessionRowSummary> rows);
    void finish(bool limitReached, const QString& error);
    void stopWork();

    SavedSession& session_;
    SessionSearchRunner runner_;
    TrafficFilter filter_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    std::size_t found_ = 0;
    // The runner's answer so far: rows to leave out when its terms exclude.
    std::shared_ptr<std::unordered_set<std::int64_t>> excluded_;
    bool runnerDone_ = false;
    int pendingMatches_ = 0;
    // The share of the progress bar a scan fills, after what came before it.
    double scanFrom_ = 0;
    std::shared_ptr<std::atomic<bool>> stop_;
    QString error_;
};

} // namespace qg
