#include "App/SavedSessionSearch.h"

#include "App/SavedSession.h"

namespace qg {

SavedSessionSearch::SavedSessionSearch(SavedSession& session, QObject* parent)
    : QObject(parent), session_(session)
{
    // The runner's signals belong to its latest start(); the session's answers carry the
    // generation they were asked for.
    connect(&runner_, &SessionSearchRunner::rowsFound, this, [this](const QList<qint64>& seqs) {
        if (!running_)
            return;
        if (runner_.excludes()) {
            excluded_->insert(seqs.begin(), seqs.end());
            return;
        }
        ++pendingMatches_;
        session_.requestMatches(
            generation_, filter_, std::vector<std::int64_t>(seqs.begin(), seqs.end()));
    });
    connect(&runner_, &SessionSearchRunner::progress, this, [this](double fraction) {
        if (running_)
            Q_EMIT progress(runner_.excludes() ? fraction / 2 : fraction);
    });
    connect(&runner_,
            &SessionSearchRunner::finished,
            this,
            [this](bool cancelled, const QString& error) {
                if (!running_ || cancelled)
                    return;
                if (!error.isEmpty()) {
                    finish(false, error);
                    return;
                }
                if (runner_.excludes()) {
                    scan(excluded_, 0.5);
                    return;
                }
                runnerDone_ = true;
                if (pendingMatches_ == 0)
                    finish(false, QString());
            });
    connect(&session_,
            &SavedSession::matchesReady,
            this,
            [this](std::uint64_t generation, const std::vector<SessionRowSummary>& rows) {
                if (generation != generation_ || !running_)
                    return;
                --pendingMatches_;
                deliver(rows);
                if (running_ && runnerDone_ && pendingMatches_ == 0)
                    finish(false, error_);
            });
    connect(&session_,
            &SavedSession::scanned,
            this,
            [this](std::uint64_t generation,
                   const std::vector<SessionRowSummary>& rows,
                   double fraction,
                   bool done) {
                if (generation != generation_ || !running_)
                    return;
                deliver(rows);
                if (!running_)
                    return;
                Q_EMIT progress(scanFrom_ + fraction * (1 - scanFrom_));
                if (done)
                    finish(false, error_);
            });
    connect(&session_, &SavedSession::readFailed, this, [this](const QString& message) {
        if (running_)
            error_ = message;
    });
}

SavedSessionSearch::~SavedSessionSearch()
{
    stopWork();
}

void SavedSessionSearch::start(const TrafficFilter& filter)
{
    stopWork();
    ++generation_;
    filter_ = filter;
    running_ = true;
    found_ = 0;
    excluded_ = std::make_shared<std::unordered_set<std::int64_t>>();
    runnerDone_ = false;
    pendingMatches_ = 0;
    error_.clear();
    Q_EMIT started();
    if (filter_.textTerms().empty()) {
        scan(nullptr, 0);
        return;
    }
    runner_.start(filter_,
                  QString::fromStdString(session_.folder().string()),
                  SessionSearchRunner::Session::saved);
}

void SavedSessionSearch::cancel()
{
    if (!running_)
        return;
    stopWork();
    finish(false, QString());
}

void SavedSessionSearch::stopWork()
{
    runner_.cancel();
    if (stop_)
        stop_->store(true);
    stop_.reset();
}

void SavedSessionSearch::scan(std::shared_ptr<const std::unordered_set<std::int64_t>> excluded,
                              double from)
{
    scanFrom_ = from;
    stop_ = std::make_shared<std::atomic<bool>>(false);
    session_.requestScan(generation_, filter_, std::move(excluded), stop_);
}

void SavedSessionSearch::deliver(std::vector<SessionRowSummary> rows)
{
    if (rows.empty())
        return;
    const std::size_t room = kLimit - found_;
    const bool over = rows.size() > room;
    if (over)
        rows.resize(room);
    found_ += rows.size();
    if (!rows.empty())
        Q_EMIT rowsFound(rows);
    if (over) {
        stopWork();
        finish(true, QString());
    }
}

void SavedSessionSearch::finish(bool limitReached, const QString& error)
{
    running_ = false;
    stop_.reset();
    Q_EMIT finished(limitReached, error);
}

} // namespace qg
