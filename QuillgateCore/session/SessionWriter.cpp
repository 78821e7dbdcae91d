#include "QuillgateCore/session/SessionWriter.h"

#include "QuillgateCore/session/BodySegments.h"
#include "QuillgateCore/session/SearchBlocks.h"
#include "QuillgateCore/session/SearchTextWorker.h"
#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SessionRow.h"
#include "QuillgateCore/session/SpoolFiles.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace qg {

namespace {

// What a record holds in memory until it is written: its bodies (the heads are small).
std::uint64_t bodyBytes(const HTTPTransactionEvent& event)
{
    const HTTPTransaction& t = event.transaction;
    return t.request.body.size() + (t.response ? t.response->body.size() : 0);
}

using Clock = std::chrono::steady_clock;

// Names each writer's spool in the StreamedBody records carry; never reused within a process.
std::atomic<std::uint64_t> nextSpoolOwner{1};

// A chunk of a streamed body, or (no bytes) the word that its body is not wanted (drop) or that
// it opens with a known length (opens).
struct SpoolChunk
{
    std::uint64_t number = 0;
    Bytes bytes;
    bool drop = false;
    std::uint64_t opens = 0;
};

// Every column but seq, so an update keeps the row's place (its seq) in insertion order.
constexpr const char* kInsert = R"sql(
INSERT INTO transactions(id, started_at, completed_at, duration, method, scheme, host, port,
    path, has_response, status, reason, kind, mock_rule, state, state_message, request_size,
    response_size, response_truncated, focused, client_address, request_head, response_head,
    request_body, request_extent, response_body, response_extent, protocol, response_trailers)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
    ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29)
)sql";
constexpr const char* kOnConflict = R"sql(
ON CONFLICT(id) DO UPDATE SET started_at=excluded.started_at,
    completed_at=excluded.completed_at, duration=excluded.duration, method=excluded.method,
    scheme=excluded.scheme, host=excluded.host, port=excluded.port, path=excluded.path,
    has_response=excluded.has_response, status=excluded.status, reason=excluded.reason,
    kind=excluded.kind, mock_rule=excluded.mock_rule, state=excluded.state,
    state_message=excluded.state_message, request_size=excluded.request_size,
    response_size=excluded.response_size, response_truncated=excluded.response_truncated,
    focused=excluded.focused, client_address=excluded.client_address,
    request_head=excluded.request_head, response_head=excluded.response_head,
    request_body=excluded.request_body, request_extent=excluded.request_extent,
    response_body=excluded.response_body, response_extent=excluded.response_extent,
    protocol=excluded.protocol, response_trailers=excluded.response_trailers
RETURNING seq
)sql";

void bindBody(SqlStatement& statement, int bytesIndex, const BodyRef& body)
{
    if (body.where == BodyRef::Where::inlined)
        statement.bindBlob(bytesIndex, body.bytes.view());
    else
        statement.bindNull(bytesIndex);
    if (body.where == BodyRef::Where::extent)
        statement.bind(bytesIndex + 1, body.extent);
    else
        statement.bindNull(bytesIndex + 1);
}

} // namespace

struct SessionWriter::Impl
{
    class Spool;
    std::filesystem::path folder;
    SessionWriterOptions options;
    std::unique_ptr<SqliteHandle> db;
    std::unique_ptr<BodySegments> segments;
    std::unique_ptr<SearchBlocks> search;
    std::unique_ptr<SearchTextWorker> texts;
    // A row this writer has not written yet goes in by a plain insert: the upsert's RETURNING
    // fills a temporary table per row, and with the conflict clause it took a fifth of this
    // thread's time per row in a load of small exchanges.
    SqlStatement insert;
    SqlStatement upsert;

    // Bodies already stored for transactions still in flight: the final update carries the
    // same request body buffer again, which then is not hashed and written a second time.
    struct Stored
    {
        Bytes request;
        BodyRef requestRef;
        Bytes response;
        BodyRef responseRef;
    };
    std::unordered_map<Uuid, Stored> inFlight;

    std::mutex mutex;
    std::condition_variable wake;    // the writer: records, a flush or the end
    std::condition_variable room;    // submitters waiting for the queue to shrink
    std::condition_variable durable; // flush() callers
    std::deque<HTTPTransactionEvent> queue;
    // Streamed bodies' chunks, taken before the records queued with them (see the class).
    std::deque<SpoolChunk> chunks;
    std::uint64_t held = 0; // body bytes of the queue, the chunks and the batch being written
    std::uint64_t submitted = 0;
    std::uint64_t taken = 0;
    std::uint64_t committed = 0;
    bool flushWanted = false;
    bool stopping = false;
    bool stopped = false;
    std::thread thread;

    // Writer thread only.
    std::unordered_map<Uuid, std::size_t> latest; // per batch: the last event of each id
    bool transactionOpen = false;
    std::vector<Uuid> uncommitted;
    // Finished rows' search texts, handed to the worker once per batch (and before a commit).
    std::vector<std::pair<std::int64_t, HTTPTransaction>> pendingTexts;

    // Checkpoints run on a connection and a thread of their own, so that copying the WAL back
    // into the database (and its sync) never holds up the rows; the writer's connection does
    // none. Woken after each commit.
    std::unique_ptr<SqliteHandle> checkpointDb;
    std::thread checkpointer;
    std::mutex checkpointMutex;
    std::condition_variable checkpointWake;
    bool checkpointWanted = false;
    bool checkpointStopping = false;
    void runCheckpoints();

    // The engine's way in (bodySpool()), cut off from this object before it goes.
    std::shared_ptr<Spool> spool;
    std::uint64_t spoolOwner = nextSpoolOwner.fetch_add(1);
    std::unique_ptr<SpoolFiles> spools; // writer thread only
    bool submitChunk(SpoolChunk chunk);
    // The final record of a streamed body this writer holds, with that body: false when it
    // names one this writer does not have.
    bool holds(const StreamedBody& streamed) const;

    // May move the record out of event: its search text takes it.
    Status apply(HTTPTransactionEvent& event);
    Result<BodyRef> storeBody(const Bytes& body, const Bytes* earlier, const BodyRef& earlierRef);
    Status commit();
    void fail(const Error& error);
    void run();
};

// The loops call it while the writer may be closing: the lock keeps the writer there for the
// length of one chunk's hand-off, and once it is gone every chunk is refused.
class SessionWriter::Impl::Spool final : public BodySpool
{
  public:
    Spool(Impl* impl, std::uint64_t owner) : impl_(impl), owner_(owner) {}
    std::uint64_t owner() const noexcept override { return owner_; }
    std::uint64_t open(std::uint64_t expectedSize) override
    {
        const auto number = next_.fetch_add(1, std::memory_order_relaxed);
        // Its room in a segment is taken on the writer's thread, before its first chunk.
        if (expectedSize > 0) {
            std::shared_lock lock(gate_);
            if (impl_)
                impl_->submitChunk({number, Bytes(), false, expectedSize});
        }
        return number;
    }
    bool append(std::uint64_t spool, Bytes chunk) override
    {
        std::shared_lock lock(gate_);
        return impl_ && impl_->submitChunk({spool, std::move(chunk), false});
    }
    void drop(std::uint64_t spool) override
    {
        std::shared_lock lock(gate_);
        if (impl_)
            impl_->submitChunk({spool, Bytes(), true});
    }
    void cutOff()
    {
        std::unique_lock lock(gate_);
        impl_ = nullptr;
    }

  private:
    std::shared_mutex gate_;
    Impl* impl_;
    const std::uint64_t owner_;
    std::atomic<std::uint64_t> next_{1};
};

bool SessionWriter::Impl::submitChunk(SpoolChunk chunk)
{
    const std::uint64_t bytes = chunk.bytes.size();
    std::unique_lock lock(mutex);
    if (stopped)
        return false;
    auto fits = [&] { return held == 0 || held + bytes <= options.heldBodyBytes; };
    // A drop or an open is a few bytes: never refused.
    if (!chunk.drop && chunk.opens == 0 && !fits() &&
        (options.maxWait.count() <= 0 ||
         !room.wait_for(lock, options.maxWait, [&] { return fits() || stopped; }))) {
        // The body goes whole: what it had sent is of no use without this chunk.
        chunks.push_back({chunk.number, Bytes(), true});
        lock.unlock();
        wake.notify_one();
        return false;
    }
    if (stopped)
        return false;
    held += bytes;
    chunks.push_back(std::move(chunk));
    const bool first = chunks.size() == 1 && queue.empty();
    lock.unlock();
    if (first)
        wake.notify_one();
    return true;
}

bool SessionWriter::Impl::holds(const StreamedBody& streamed) const
{
    if (!streamed.kept || streamed.owner != spoolOwner)
        return false;
    auto gathered = spools->gathered(streamed.spool);
    return gathered && gathered->length == streamed.size;
}

Result<BodyRef>
SessionWriter::Impl::storeBody(const Bytes& body, const Bytes* earlier, const BodyRef& earlierRef)
{
    if (earlier && *earlier == body)
        return earlierRef;
    // What stays in its row shares the record's buffer: no stream, no hash, no copy.
    if (body.size() <= sessionFormat::kInlineBodyLimit) {
        BodyRef ref;
        if (!body.empty()) {
            ref.where = BodyRef::Where::inlined;
            ref.bytes = body;
        }
        return ref;
    }
    return segments->store(body.view());
}

Status SessionWriter::Impl::apply(HTTPTransactionEvent& event)
{
    const HTTPTransaction& t = event.transaction;
    if (t.response && t.response->streamed && t.response->streamed->kept &&
        !holds(*t.response->streamed)) {
        // Its body is not here: the row keeps the first bytes the record carries, marked.
        HTTPTransactionEvent without = event;
        CapturedResponse& response = *without.transaction.response;
        auto streamed = std::make_shared<StreamedBody>(*response.streamed);
        streamed->kept = false;
        response.streamed = std::move(streamed);
        response.bodyTruncated = true;
        return apply(without);
    }
    auto known = inFlight.find(t.id);
    const Stored* earlier = known == inFlight.end() ? nullptr : &known->second;

    auto request = storeBody(t.request.body,
                             earlier ? &earlier->request : nullptr,
                             earlier ? earlier->requestRef : BodyRef{});
    if (!request)
        return request.error();
    BodyRef response;
    if (t.response && t.response->streamed && t.response->streamed->kept) {
        const auto number = t.response->streamed->spool;
        auto gathered = spools->gathered(number);
        auto adopted =
            gathered->inPlace
                ? segments->keepReserved(
                      *gathered->inPlace, gathered->length, gathered->reserved, gathered->hash)
                : segments->adopt(gathered->fd, gathered->length, gathered->hash);
        // The room in place is the extent's now (or was released); a file goes.
        spools->forget(number);
        if (!adopted)
            return adopted.error();
        response = std::move(*adopted);
    } else if (t.response) {
        auto stored = storeBody(t.response->body,
                                earlier ? &earlier->response : nullptr,
                                earlier ? earlier->responseRef : BodyRef{});
        if (!stored)
            return stored.error();
        response = std::move(*stored);
    }

    auto bind = [&](SqlStatement& statement) {
        sessionRow::bindSummary(statement, t);
        bindBody(statement, 24, *request);
        bindBody(statement, 26, response);
    };
    std::int64_t seq = 0;
    // Not in flight here: most likely new. A row written before all the same (a record given
    // again) fails the insert on its id, and the upsert replaces it.
    bool inserted = false;
    if (known == inFlight.end()) {
        bind(insert);
        if (insert.run()) {
            inserted = true;
            seq = db->lastInsertRowId();
        }
    }
    if (!inserted) {
        bind(upsert);
        auto row = upsert.step();
        if (!row)
            return row.error();
        seq = upsert.int64(0);
        if (auto s = upsert.run(); !s)
            return s;
    }
    uncommitted.push_back(t.id);
    if (t.state.isInFlight()) {
        inFlight[t.id] =
            Stored{t.request.body, *request, t.response ? t.response->body : Bytes(), response};
        return Ok{};
    }
    if (known != inFlight.end())
        inFlight.erase(known);
    // A search text once the transaction has its final heads and bodies. The record is the
    // batch's, which frees it next: moved, not copied (a copy was a good part of this thread's
    // time per row).
    pendingTexts.emplace_back(seq, std::move(event.transaction));
    return Ok{};
}

Status SessionWriter::Impl::commit()
{
    auto began = Clock::now();
    texts->add(std::exchange(pendingTexts, {}));
    // Bodies and search blocks first: a committed row must never point at bytes a power cut
    // could take.
    for (const auto& block : texts->drain())
        if (auto s = search->write(block); !s)
            return s;
    if (auto s = search->sync(); !s)
        return s;
    if (auto s = segments->sync(); !s)
        return s;
    if (auto s = db->exec("COMMIT"); !s)
        return s;
    transactionOpen = false;
    if (checkpointDb) {
        {
            std::lock_guard lock(checkpointMutex);
            checkpointWanted = true;
        }
        checkpointWake.notify_one();
    }
    if (options.onCommitted)
        options.onCommitted(
            {std::move(uncommitted),
             std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began)});
    uncommitted.clear();
    return Ok{};
}

void SessionWriter::Impl::fail(const Error& error)
{
    if (transactionOpen)
        (void)db->exec("ROLLBACK");
    transactionOpen = false;
    uncommitted.clear();
    inFlight.clear();
    pendingTexts.clear();
    spools->dropAll();
    {
        std::lock_guard lock(mutex);
        stopped = true;
        queue.clear();
        chunks.clear();
        held = 0;
    }
    room.notify_all();
    durable.notify_all();
    if (options.onFailure)
        options.onFailure("Could not write the session: " + error.description() +
                          ". New traffic is kept in memory only.");
}

void SessionWriter::Impl::run()
{
    auto nextCommit = Clock::now() + options.commitInterval;
    while (true) {
        std::deque<HTTPTransactionEvent> batch;
        std::deque<SpoolChunk> chunkBatch;
        std::uint64_t batchBytes = 0;
        bool ending = false, flushing = false;
        std::uint64_t takenNow = 0;
        {
            std::unique_lock lock(mutex);
            if (stopped) {
                // Nothing more is written: flush() callers return at once, and the thread
                // waits only for its end.
                committed = taken;
                durable.notify_all();
                chunks.clear();
                wake.wait(lock, [&] { return stopping || flushWanted; });
                flushWanted = false;
                if (stopping)
                    return;
                continue;
            }
            wake.wait_until(lock, nextCommit, [&] {
                return !queue.empty() || !chunks.empty() || stopping || flushWanted;
            });
            batch.swap(queue);
            // Every chunk of a body queued before its record: taken together, they are
            // written first.
            chunkBatch.swap(chunks);
            for (const auto& chunk : chunkBatch)
                batchBytes += chunk.bytes.size();
            for (const auto& event : batch)
                batchBytes += bodyBytes(event);
            taken += batch.size();
            takenNow = taken;
            ending = stopping;
            flushing = flushWanted;
            flushWanted = false;
        }
        if (!batch.empty())
            room.notify_all();

        Status status = Ok{};
        for (auto& chunk : chunkBatch) {
            if (chunk.drop) {
                spools->drop(chunk.number);
                continue;
            }
            if (chunk.opens > 0) {
                if (status = spools->open(chunk.number, chunk.opens); !status)
                    break;
                continue;
            }
            if (status = spools->append(chunk.number, chunk.bytes.view()); !status)
                break;
            // Its memory goes back to the loops at once, not after the whole batch.
            const std::uint64_t written = chunk.bytes.size();
            chunk.bytes = Bytes();
            {
                std::lock_guard lock(mutex);
                held -= std::min(held, written);
            }
            batchBytes -= written;
            room.notify_all();
        }
        chunkBatch.clear();
        if (!status) {
            fail(status.error());
            continue;
        }

        // The deadline is checked per record, so a long batch (the hand-off filled while the
        // disk was slow) still commits every interval.
        std::uint64_t applied = takenNow - batch.size();
        auto commitNow = [&]() -> Status {
            if (transactionOpen)
                if (auto s = commit(); !s)
                    return s;
            nextCommit = Clock::now() + options.commitInterval;
            std::lock_guard lock(mutex);
            committed = applied;
            durable.notify_all();
            return Ok{};
        };
        // A transaction that started and finished within one batch is written once, as it
        // finished: both versions would have become durable at the same commit (or the later
        // one an interval later), and most exchanges take less than an interval. Halves the
        // row and index writes of the common case.
        latest.clear();
        for (std::size_t i = 0; i < batch.size(); ++i)
            latest[batch[i].transaction.id] = i;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& event = batch[i];
            if (latest[event.transaction.id] != i) {
                ++applied;
                continue;
            }
            if (!transactionOpen) {
                if (status = db->exec("BEGIN"); !status)
                    break;
                transactionOpen = true;
            }
            if (status = apply(event); !status)
                break;
            ++applied;
            if (Clock::now() >= nextCommit)
                if (status = commitNow(); !status)
                    break;
        }
        batch.clear();
        texts->add(std::exchange(pendingTexts, {}));
        if (batchBytes > 0) {
            {
                std::lock_guard lock(mutex);
                held -= std::min(held, batchBytes);
            }
            room.notify_all();
        }
        if (status && (Clock::now() >= nextCommit || ending || flushing))
            status = commitNow();
        if (!status) {
            fail(status.error());
            continue;
        }
        if (ending) {
            std::lock_guard lock(mutex);
            if (queue.empty() && chunks.empty())
                return;
        }
    }
}

void SessionWriter::Impl::runCheckpoints()
{
    std::unique_lock lock(checkpointMutex);
    while (true) {
        checkpointWake.wait(lock, [&] { return checkpointWanted || checkpointStopping; });
        if (checkpointStopping)
            return;
        checkpointWanted = false;
        lock.unlock();
        // PASSIVE: copies what no reader still needs and never waits for the writer. A failure
        // leaves the WAL longer, nothing lost; the writer's own writes report a failing disk.
        (void)checkpointDb->exec("PRAGMA wal_checkpoint(PASSIVE)");
        lock.lock();
    }
}

Result<std::unique_ptr<SessionWriter>> SessionWriter::open(const std::filesystem::path& folder,
                                                           SessionWriterOptions options)
{
    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    impl->options = std::move(options);
    auto db = sessionFormat::openExisting(folder, SqliteHandle::Access::write);
    if (!db)
        return db.error();
    impl->db = std::move(*db);
    // A 64 MiB page cache: the sort indexes of a long session outgrow a smaller one, and each
    // miss is a read on the writer thread.
    // FULL: a commit is on the disk when COMMIT returns, so nothing reported committed is lost
    // to a power cut (measured at about 5 % of ingest against NORMAL).
    if (auto s = impl->db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                "PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY");
        !s)
        return s.error();
    auto checkpointDb = sessionFormat::openExisting(folder, SqliteHandle::Access::write);
    if (!checkpointDb)
        return checkpointDb.error();
    if (auto s = (*checkpointDb)->exec("PRAGMA synchronous=FULL"); !s)
        return s.error();
    if (auto s = impl->db->exec("PRAGMA wal_autocheckpoint=0"); !s)
        return s.error();
    impl->checkpointDb = std::move(*checkpointDb);
    auto segments = BodySegments::openForWriting(
        folder, *impl->db, {impl->options.segmentBytes, sessionFormat::kInlineBodyLimit});
    if (!segments)
        return segments.error();
    impl->segments = std::move(*segments);
    auto search = SearchBlocks::openForWriting(folder, *impl->db);
    if (!search)
        return search.error();
    impl->search = std::move(*search);
    impl->texts = std::make_unique<SearchTextWorker>(impl->options.searchBlockBytes,
                                                     impl->options.deepSearchText);
    auto insert = SqlStatement::prepare(*impl->db, kInsert);
    if (!insert)
        return insert.error();
    impl->insert = std::move(*insert);
    auto upsert = SqlStatement::prepare(*impl->db, std::string(kInsert) + kOnConflict);
    if (!upsert)
        return upsert.error();
    impl->upsert = std::move(*upsert);
    impl->spools = std::make_unique<SpoolFiles>(folder, *impl->segments);
    impl->spool = std::make_shared<Impl::Spool>(impl.get(), impl->spoolOwner);
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    impl->checkpointer = std::thread([raw = impl.get()] { raw->runCheckpoints(); });
    return std::unique_ptr<SessionWriter>(new SessionWriter(std::move(impl)));
}

SessionWriter::SessionWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionWriter::~SessionWriter()
{
    // No loop hands a chunk over from here on; one being handed over is let finish first.
    impl_->spool->cutOff();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->thread.join();
    {
        std::lock_guard lock(impl_->checkpointMutex);
        impl_->checkpointStopping = true;
    }
    impl_->checkpointWake.notify_one();
    impl_->checkpointer.join();
    // Before the writer's connection, whose close then checkpoints what is left.
    impl_->checkpointDb.reset();
}

SessionWriter::Submitted SessionWriter::submit(HTTPTransactionEvent event)
{
    Impl& impl = *impl_;
    // A WebSocket's messages batch holds a copy of the row without its heads: written, it would
    // replace the row with less than it had. The final update carries every message.
    if (event.type == HTTPTransactionEvent::Type::messages)
        return Submitted::queued;
    std::uint64_t bytes = bodyBytes(event);
    const bool started = event.type == HTTPTransactionEvent::Type::started;
    std::unique_lock lock(impl.mutex);
    if (impl.stopped)
        return Submitted::stopped;
    if (started && impl.queue.size() >= std::max<std::size_t>(1, impl.options.queueLimit / 2))
        return Submitted::full;
    auto bytesFit = [&] {
        return impl.held == 0 || impl.held + bytes <= impl.options.heldBodyBytes;
    };
    Submitted taken = Submitted::queued;
    if (!bytesFit() && impl.options.keepRowsWithoutBodies && !started &&
        !event.transaction.state.isInFlight() && event.transaction.response &&
        !event.transaction.response->body.empty()) {
        CapturedResponse& response = *event.transaction.response;
        const std::uint64_t without = bytes - response.body.size();
        if (impl.held == 0 || impl.held + without <= impl.options.heldBodyBytes) {
            // Its streamed body's file goes with the bytes it was for.
            if (response.streamed && response.streamed->kept &&
                response.streamed->owner == impl.spoolOwner)
                impl.chunks.push_back({response.streamed->spool, Bytes(), true});
            response.body = Bytes();
            response.streamed = nullptr;
            response.bodyTruncated = true;
            bytes = without;
            taken = Submitted::queuedWithoutBody;
        }
    }
    auto fits = [&] { return impl.queue.size() < impl.options.queueLimit && bytesFit(); };
    // No wait at all for a zero maxWait: a timed wait whose time is already up still goes to
    // sleep for the timer's slack. The headless drain, which asks for no wait, was found
    // asleep there whenever the writer was full, and the loops' events piled up behind it.
    if (!fits() &&
        (impl.options.maxWait.count() <= 0 ||
         !impl.room.wait_for(lock, impl.options.maxWait, [&] { return fits() || impl.stopped; })))
        return Submitted::full;
    if (impl.stopped)
        return Submitted::stopped;
    impl.held += bytes;
    impl.queue.push_back(std::move(event));
    ++impl.submitted;
    bool first = impl.queue.size() == 1;
    lock.unlock();
    if (first)
        impl.wake.notify_one();
    return taken;
}

void SessionWriter::flush()
{
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    auto target = impl.submitted;
    impl.flushWanted = true;
    impl.wake.notify_one();
    impl.durable.wait(lock, [&] { return impl.committed >= target || impl.stopped; });
}

std::shared_ptr<BodySpool> SessionWriter::bodySpool() const
{
    return impl_->spool;
}

void SessionWriter::giveUp(const StreamedBody& body)
{
    if (body.kept && body.owner == impl_->spoolOwner)
        impl_->submitChunk({body.spool, Bytes(), true});
}

bool SessionWriter::failed() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->stopped;
}

} // namespace qg
