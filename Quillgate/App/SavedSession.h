#pragma once

#include "QuillgateCore/model/HTTPTransaction.h"
#include "QuillgateCore/session/SessionRow.h"
#include "QuillgateCore/session/StoredBodySource.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qg {

class TrafficFilter;

// The orders a saved session's rows come in: the reader's keys.
enum class SavedSessionOrder {
    startedAt,
    method,
    host,
    path,
    statusCode,
    duration,
    responseSize,
};

// One saved session folder opened read-only for a window: a worker thread of its own holds the
// reader (a one-thread object), and every question goes to it as a
// queued job whose answer comes back as a signal on the main thread, so the window never waits
// on the disk. Nothing in the folder is changed, not even for a session that crashed.
//
// Main thread only. Answers carry the generation the caller gave; an answer for an older
// generation (a sort or search that was replaced meanwhile) is the caller's to drop. Destruction
// waits for the job running, if any; answers not yet delivered are dropped with the object.
class SavedSession final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SavedSession)

  public:
    static constexpr int kPageRows = 200;
    // A body up to this size is read whole for the detail pane; of a larger one this much is
    // shown, marked as cut, and the body viewer reads the rest by window.
    static constexpr std::uint64_t kShownBodyBytes = std::uint64_t{16} << 20;
    // A search shows at most this many matching rows.
    static constexpr std::size_t kSearchLimit = 10000;
    // Rows a scan job reads before it lets other jobs run.
    static constexpr int kScanRowsPerJob = 2000;

    struct StoredRecord
    {
        SessionRecord record;
        std::shared_ptr<SessionBodyReader> bodies;
    };

    // Starts opening the folder on the worker; then either opened() or failed() follows.
    explicit SavedSession(std::filesystem::path folder, QObject* parent = nullptr);
    ~SavedSession() override;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    // From the folder's name; nothing for a folder not named as a session is.
    const std::optional<std::chrono::system_clock::time_point>& startedAt() const noexcept
    {
        return startedAt_;
    }
    // After opened(): the rows the session holds.
    std::int64_t rowCount() const noexcept { return rowCount_; }

    // Page index of the rows in that order (kPageRows a page); answered by pageReady.
    void requestPage(std::uint64_t generation,
                     SavedSessionOrder order,
                     bool descending,
                     std::int64_t index);
    // The whole record (bodies up to kShownBodyBytes); answered by recordReady.
    void requestRecord(const Uuid& id);
    // The part of a search (SavedSessionSearch) that reads rows. The filter is a copy matched on
    // the worker; only its terms other than its text terms are tested (a session search answers
    // those), from the rows' summaries, and from their heads when a term reads them.
    // The rows with these seqs that pass, in the order given; answered by matchesReady.
    void requestMatches(std::uint64_t generation,
                        const TrafficFilter& filter,
                        std::vector<std::int64_t> seqs);
    // Every row, newest first, that passes and whose seq is not in `excluded` (may be null), in
    // batches answered by scanned(): a few pages per job, so that page and record requests are
    // answered between them. Ends (done) at the last row, or soon after `stop` is set.
    void requestScan(std::uint64_t generation,
                     const TrafficFilter& filter,
                     std::shared_ptr<const std::unordered_set<std::int64_t>> excluded,
                     std::shared_ptr<std::atomic<bool>> stop);

    // What the table and the filter read of a row known by its summary: no heads, no bodies.
    static std::shared_ptr<HTTPTransaction> transactionOf(const SessionRowSummary& summary);

  signals:
    void opened();
    // The reader's own text, naming the file ("… is not a Quillgate session").
    void failed(const QString& message);
    void pageReady(std::uint64_t generation,
                   std::int64_t index,
                   const std::vector<qg::SessionRowSummary>& rows);
    // Nothing when the session holds no such id. stored: for a record with a body above
    // kShownBodyBytes, the record as read (that body left out) with a reader of the folder,
    // for the body viewer to page the whole body; null otherwise.
    void recordReady(const qg::Uuid& id,
                     const std::shared_ptr<const qg::HTTPTransaction>& transaction,
                     const std::shared_ptr<const qg::SavedSession::StoredRecord>& stored);
    void matchesReady(std::uint64_t generation, const std::vector<qg::SessionRowSummary>& rows);
    // fraction: the share of the session's rows read so far.
    void scanned(std::uint64_t generation,
                 const std::vector<qg::SessionRowSummary>& rows,
                 double fraction,
                 bool done);
    // A read failed after opening (the folder was removed or damaged meanwhile).
    void readFailed(const QString& message);

  private:
    struct Worker;
    struct Scan;
    template <typename Job> void post(Job job);
    static void scanStep(QPointer<SavedSession> self,
                         const std::shared_ptr<Worker>& worker,
                         const std::shared_ptr<Scan>& scan);

    std::filesystem::path folder_;
    std::optional<std::chrono::system_clock::time_point> startedAt_;
    std::int64_t rowCount_ = 0;
    QThread thread_;
    // Lives on thread_; deleted when the thread ends.
    QObject* context_ = nullptr;
    std::shared_ptr<Worker> worker_;
};

} // namespace qg
