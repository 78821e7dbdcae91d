#pragma once

#include "Model/TrafficFilter.h"

#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qg {

// Answers a filter's text terms (TrafficFilter::textTerms(): header: and body: terms, and
// plain words when deep) over a session on disk, live or saved, with SessionSearch on a worker
// thread: newest first, in batches, so a list shows the first matches at once and the rest as
// they come. The other terms (method:, status:, plain words of a shallow filter…) are the
// list's own, read from its rows.
//
// How to use it (the live list and the saved-session window):
//   runner.start(list.searchFilter(), folder, SessionSearchRunner::Session::live);
//   started()         at once, from start()
//   rowsFound(seqs)   rows that pass the text terms, not reported before, newest first; the
//                     answer is the union of every batch since start() (a growing set)
//   progress(f)       the share of the session's search text read, 0 to 1
//   finished(c, e)    the search ended: c when cancel() ended it, e a readable error (the file
//                     named) or empty; nothing more comes for this start()
//   cancel()          ends the search soon (between blocks of about 1 MB), keeping what it found
// A filter whose text terms are all negated ("-body:debug") is answered the other way round:
// excludes() is then true and the rows streamed are those that fail, the rest pass. A filter
// without text terms finishes at once with no rows (every row passes them).
//
// start() again cancels the search running, waits for its thread (a block's scan), and drops
// whatever of it was still on the way, so the signals always belong to the latest start().
// Rows finished after start() are not in its answer: start again to see them.
//
// Main thread only; the signals come on the main thread. The destructor cancels and joins.
class SessionSearchRunner final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SessionSearchRunner)

  public:
    // A session still being written (read as it grows) or one closed (read as it is, never
    // changed): the session reader's two modes. Its header is not included here, since it
    // names a type the store's headers name too.
    enum class Session {
        live,
        saved,
    };

    explicit SessionSearchRunner(QObject* parent = nullptr);
    ~SessionSearchRunner() override;

    // threads: the search's threads (0: every core this process may run on).
    void start(const TrafficFilter& filter,
               const QString& folder,
               Session session,
               unsigned threads = 0);
    void cancel();
    bool isRunning() const noexcept { return running_; }
    bool excludes() const noexcept { return excludes_; }

  signals:
    // Emitted by start() itself, before it returns.
    void started();
    void rowsFound(const QList<qint64>& seqs);
    void progress(double fraction);
    void finished(bool cancelled, const QString& error);

  private:
    // What the worker hands to the main thread, under mutex_; one flush is posted at a time.
    struct Outbox
    {
        std::vector<std::int64_t> rows;
        double fraction = 0;
        bool fractionChanged = false;
        bool flushPosted = false;
    };
    void post(std::uint64_t generation, std::vector<std::int64_t> rows, double fraction);
    void flush(std::uint64_t generation);
    void join();

    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::uint64_t generation_ = 0; // main thread: the latest start()
    bool running_ = false;
    bool excludes_ = false;
    std::mutex mutex_;
    Outbox outbox_;
    std::uint64_t outboxGeneration_ = 0; // under mutex_
};

} // namespace qg
