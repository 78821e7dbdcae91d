#include "App/SavedSession.h"

#include "App/SessionPager.h"
#include "Model/TrafficFilter.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>

namespace qg {

namespace {

SessionSortKey keyOf(SavedSessionOrder order)
{
    switch (order) {
    case SavedSessionOrder::method:
        return SessionSortKey::method;
    case SavedSessionOrder::host:
        return SessionSortKey::host;
    case SavedSessionOrder::path:
        return SessionSortKey::path;
    case SavedSessionOrder::statusCode:
        return SessionSortKey::statusCode;
    case SavedSessionOrder::duration:
        return SessionSortKey::duration;
    case SavedSessionOrder::responseSize:
        return SessionSortKey::responseSize;
    case SavedSessionOrder::startedAt:
        break;
    }
    return SessionSortKey::startedAt;
}

QString text(const Error& error)
{
    return QString::fromStdString(error.description());
}

} // namespace

// What only the worker thread touches.
struct SavedSession::Worker
{
    std::unique_ptr<SessionReader> reader;
    // A second reader for the body viewer's windows, read on the pool; made on the first large
    // body shown.
    std::shared_ptr<SessionBodyReader> bodies;
    std::unique_ptr<SessionPager> pager;
    std::optional<std::pair<SavedSessionOrder, bool>> order;
};

template <typename Job> void SavedSession::post(Job job)
{
    QMetaObject::invokeMethod(
        context_,
        [job = std::move(job), self = QPointer<SavedSession>(this)]() mutable { job(self); },
        Qt::QueuedConnection);
}

SavedSession::SavedSession(std::filesystem::path folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)),
      startedAt_(sessionFolder::startTime(folder_.filename().string())),
      worker_(std::make_shared<Worker>())
{
    thread_.setObjectName(QStringLiteral("saved session"));
    context_ = new QObject;
    context_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();

    post([worker = worker_, folder = folder_](QPointer<SavedSession> self) {
        auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
        Result<std::int64_t> count = reader ? (*reader)->count() : reader.error();
        std::optional<Error> failure;
        if (!reader)
            failure = reader.error();
        else if (!count)
            failure = count.error();
        if (!failure) {
            worker->reader = std::move(*reader);
            worker->pager = std::make_unique<SessionPager>(*worker->reader, *count);
        }
        QMetaObject::invokeMethod(
            self,
            [self, failure, rows = count ? *count : 0] {
                if (!self)
                    return;
                if (failure) {
                    Q_EMIT self->failed(text(*failure));
                    return;
                }
                self->rowCount_ = rows;
                Q_EMIT self->opened();
            },
            Qt::QueuedConnection);
    });
}

SavedSession::~SavedSession()
{
    thread_.quit();
    thread_.wait();
}

void SavedSession::requestPage(std::uint64_t generation,
                               SavedSessionOrder order,
                               bool descending,
                               std::int64_t index)
{
    post([worker = worker_, generation, order, descending, index](QPointer<SavedSession> self) {
        if (!worker->pager)
            return;
        if (worker->order != std::pair(order, descending)) {
            worker->pager->setOrder(keyOf(order), descending);
            worker->order = std::pair(order, descending);
        }
        auto rows = worker->pager->page(index);
        QMetaObject::invokeMethod(
            self,
            [self, generation, index, rows = std::move(rows)] {
                if (!self)
                    return;
                if (!rows)
                    Q_EMIT self->readFailed(text(rows.error()));
                else
                    Q_EMIT self->pageReady(generation, index, *rows);
            },
            Qt::QueuedConnection);
    });
}

void SavedSession::requestRecord(const Uuid& id)
{
    post([worker = worker_, id, folder = folder_](QPointer<SavedSession> self) {
        if (!worker->reader)
            return;
        auto found = worker->reader->record(id, kShownBodyBytes);
        std::shared_ptr<const HTTPTransaction> shown;
        std::shared_ptr<const StoredRecord> paged;
        std::optional<Error> failure;
        if (!found) {
            failure = found.error();
        } else if (*found) {
            SessionRecord& stored = **found;
            if (stored.requestBody.size() > kShownBodyBytes ||
                stored.responseBody.size() > kShownBodyBytes) {
                if (!worker->bodies) {
                    auto opened = SessionReader::open(folder, SessionReader::Mode::saved);
                    if (opened)
                        worker->bodies =
                            std::make_shared<SessionBodyReader>(std::move(opened).value());
                }
                // Without a second reader the first part below is what the pane shows.
                if (worker->bodies)
                    paged =
                        std::make_shared<const StoredRecord>(StoredRecord{stored, worker->bodies});
            }
            HTTPTransaction& t = stored.transaction;
            // Larger bodies: the first kShownBodyBytes, the response marked as cut, as the
            // capture limit marks it.
            auto prefix = [&](const BodyRef& ref, Bytes& into) {
                if (ref.size() <= kShownBodyBytes)
                    return true;
                auto bytes = worker->reader->readBody(ref, 0, kShownBodyBytes);
                if (!bytes) {
                    failure = bytes.error();
                    return false;
                }
                into = std::move(*bytes);
                return true;
            };
            if (prefix(stored.requestBody, t.request.body) && t.response &&
                prefix(stored.responseBody, t.response->body) &&
                stored.responseBody.size() > kShownBodyBytes)
                t.response->bodyTruncated = true;
            if (!failure)
                shown = std::make_shared<const HTTPTransaction>(std::move(t));
        }
        QMetaObject::invokeMethod(
            self,
            [self, id, shown, paged, failure] {
                if (!self)
                    return;
                if (failure)
                    Q_EMIT self->readFailed(text(*failure));
                else
                    Q_EMIT self->recordReady(id, shown, paged);
            },
            Qt::QueuedConnection);
    });
}

std::shared_ptr<HTTPTransaction> SavedSession::transactionOf(const SessionRowSummary& summary)
{
    auto t = std::make_shared<HTTPTransaction>();
    t->id = summary.id;
    t->startedAt = summary.startedAt;
    t->completedAt = summary.completedAt;
    t->request.method = summary.method;
    t->request.scheme = summary.scheme;
    t->request.host = summary.host;
    t->request.port = summary.port;
    t->request.path = summary.path;
    t->kind = summary.kind;
    t->state = summary.state;
    t->clientAddress = summary.clientAddress;
    t->isFocused = summary.isFocused;
    t->protocol = summary.protocol;
    if (summary.statusCode) {
        CapturedResponse response;
        response.statusCode = *summary.statusCode;
        t->response = std::move(response);
    }
    return t;
}

namespace {

// The rows that pass the filter's other terms: their summaries, or their records without the
// bodies when a term reads a head (the body sizes come from the summary either way).
Result<std::vector<SessionRowSummary>> passing(SessionReader& reader,
                                               const TrafficFilter& filter,
                                               std::vector<SessionRowSummary> rows,
                                               const std::unordered_set<std::int64_t>* excluded)
{
    const bool heads = filter.otherTermsReadHeads();
    std::vector<SessionRowSummary> kept;
    for (SessionRowSummary& row : rows) {
        if (excluded && excluded->contains(row.seq))
            continue;
        std::shared_ptr<HTTPTransaction> t = SavedSession::transactionOf(row);
        if (heads) {
            auto record = reader.record(row.id, 0);
            if (!record)
                return record.error();
            if (*record)
                *t = std::move((*record)->transaction);
        }
        if (filter.matches(TrafficFilter::Part::otherTerms,
                           *t,
                           TrafficFilter::searchKeyOf(*t),
                           false,
                           row.responseBodySize))
            kept.push_back(std::move(row));
    }
    return kept;
}

} // namespace

void SavedSession::requestMatches(std::uint64_t generation,
                                  const TrafficFilter& filter,
                                  std::vector<std::int64_t> seqs)
{
    post([worker = worker_, generation, filter, seqs = std::move(seqs)](
             QPointer<SavedSession> self) {
        if (!worker->reader)
            return;
        auto rows = worker->reader->rowsBySeq(seqs);
        if (rows)
            rows = passing(*worker->reader, filter, std::move(*rows), nullptr);
        QMetaObject::invokeMethod(
            self,
            [self, generation, rows = std::move(rows)] {
                if (!self)
                    return;
                // Answered even when the read failed, so the search knows this batch is done.
                if (!rows)
                    Q_EMIT self->readFailed(text(rows.error()));
                Q_EMIT self->matchesReady(generation,
                                          rows ? *rows : std::vector<SessionRowSummary>());
            },
            Qt::QueuedConnection);
    });
}

// One scan of the whole session, continued job after job after the last row the one before read.
// Only the worker touches it once posted.
struct SavedSession::Scan
{
    std::uint64_t generation = 0;
    TrafficFilter filter;
    std::shared_ptr<const std::unordered_set<std::int64_t>> excluded;
    std::shared_ptr<std::atomic<bool>> stop;
    std::int64_t rowCount = 0;
    std::optional<SessionPageCursor> after;
    std::int64_t read = 0;
};

void SavedSession::requestScan(std::uint64_t generation,
                               const TrafficFilter& filter,
                               std::shared_ptr<const std::unordered_set<std::int64_t>> excluded,
                               std::shared_ptr<std::atomic<bool>> stop)
{
    auto scan = std::make_shared<Scan>(
        Scan{generation, filter, std::move(excluded), std::move(stop), rowCount_, std::nullopt, 0});
    post([worker = worker_, scan](QPointer<SavedSession> self) { scanStep(self, worker, scan); });
}

// On the worker. self is alive while a job runs: the destructor waits for the thread.
void SavedSession::scanStep(QPointer<SavedSession> self,
                            const std::shared_ptr<Worker>& worker,
                            const std::shared_ptr<Scan>& scan)
{
    if (!self || !worker->reader)
        return;
    std::vector<SessionRowSummary> found;
    std::optional<QString> failure;
    bool done = scan->stop->load();
    for (int read = 0; !done && read < kScanRowsPerJob; read += kPageRows) {
        auto page = worker->reader->page(SessionSortKey::startedAt, true, scan->after, kPageRows);
        auto kept =
            page ? passing(
                       *worker->reader, scan->filter, std::move(page->rows), scan->excluded.get())
                 : Result<std::vector<SessionRowSummary>>(page.error());
        if (!kept) {
            failure = text(kept.error());
            done = true;
            break;
        }
        scan->read += kPageRows;
        found.insert(found.end(),
                     std::make_move_iterator(kept->begin()),
                     std::make_move_iterator(kept->end()));
        scan->after = page->next;
        done = !page->next || scan->stop->load();
    }
    const double fraction =
        done || scan->rowCount <= 0
            ? 1.0
            : std::min(1.0, static_cast<double>(scan->read) / static_cast<double>(scan->rowCount));
    QMetaObject::invokeMethod(
        self,
        [self, generation = scan->generation, found = std::move(found), fraction, done, failure] {
            if (!self)
                return;
            if (failure)
                Q_EMIT self->readFailed(*failure);
            Q_EMIT self->scanned(generation, found, fraction, done);
        },
        Qt::QueuedConnection);
    if (!done)
        self->post([worker, scan](QPointer<SavedSession> next) { scanStep(next, worker, scan); });
}

} // namespace qg
