#include "App/SavedSession.h"

#include "App/SessionPager.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionSearch.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <thread>
#include <unordered_set>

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
    std::unique_ptr<SessionSearch> search;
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
      worker_(std::make_shared<Worker>()), searchCancel_(std::make_shared<std::atomic<bool>>())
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
            auto search = SessionSearch::open(folder, SessionReader::Mode::saved);
            if (!search) {
                failure = search.error();
            } else {
                worker->reader = std::move(*reader);
                worker->search = std::move(*search);
                worker->pager = std::make_unique<SessionPager>(*worker->reader, *count);
            }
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
    searchCancel_->store(true);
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

void SavedSession::requestSearch(std::uint64_t generation, const QString& query)
{
    // The running search stops at its next block; this one gets a flag of its own.
    searchCancel_->store(true);
    searchCancel_ = std::make_shared<std::atomic<bool>>(false);
    post([worker = worker_, generation, cancel = searchCancel_, query = query.toStdString()](
             QPointer<SavedSession> self) {
        if (!worker->search || cancel->load())
            return;
        SessionSearchQuery q;
        q.text = query;
        q.heads = true;
        q.bodies = false;
        const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        // One more than shown tells whether the limit cut the list.
        auto seqs = worker->search->find(q, kSearchLimit + 1, threads, cancel.get());
        if (cancel->load())
            return;
        Result<std::vector<SessionRowSummary>> rows =
            seqs ? Result<std::vector<SessionRowSummary>>(std::vector<SessionRowSummary>())
                 : Result<std::vector<SessionRowSummary>>(seqs.error());
        bool limitReached = false;
        if (seqs) {
            // A row finished again after a crash sits in two blocks: shown once.
            std::vector<std::int64_t> unique;
            std::unordered_set<std::int64_t> seen;
            for (std::int64_t seq : *seqs)
                if (seen.insert(seq).second)
                    unique.push_back(seq);
            limitReached = unique.size() > kSearchLimit;
            if (limitReached)
                unique.resize(kSearchLimit);
            *seqs = std::move(unique);
            rows = worker->reader->rowsBySeq(*seqs);
        }
        QMetaObject::invokeMethod(
            self,
            [self, generation, rows = std::move(rows), limitReached] {
                if (!self)
                    return;
                if (!rows)
                    Q_EMIT self->readFailed(text(rows.error()));
                else
                    Q_EMIT self->searchReady(generation, *rows, limitReached);
            },
            Qt::QueuedConnection);
    });
}

void SavedSession::cancelSearch()
{
    searchCancel_->store(true);
}

} // namespace qg
