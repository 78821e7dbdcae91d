#include "App/SessionRecording.h"

#include "QuillgateCore/proxy/EventSink.h"
#include "QuillgateCore/session/SessionWriter.h"

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace qg {

namespace fs = std::filesystem;

// One session folder and the thread that writes it. The queue, the end and the counters are
// guarded by mutex; the writer belongs to the thread alone.
struct SessionRecording::Live
{
    enum class End {
        none,
        finish,  // write what is queued, then close
        discard, // drop what is queued, close, remove the folder
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SessionStore::SharedEvent> queue;
    End end = End::none;
    std::uint64_t flushesAsked = 0;
    std::uint64_t flushesDone = 0;
    bool done = false;
    // Set on the main thread by discard(): what the thread still reports is dropped there.
    bool discarded = false;
    // A write failed (or the folder could not be made): events are no longer copied for it.
    std::atomic<bool> failed{false};
    // Folders of earlier sessions of this run removed with this one's (Clear), after it closed.
    std::vector<fs::path> alsoRemove;
    std::thread thread;
};

namespace {

constexpr std::uint64_t kMaxSessionsBytes = 20'000'000'000;
constexpr std::chrono::seconds kMaxSessionsAge{7 * 24 * 3600};
// Tries of a record the writer's hand-off refused as full, each waiting up to its maxWait (20 ms):
// about two seconds of a disk that takes nothing.
constexpr int kFullRetries = 100;

// The nearest folder that exists on the way up to root, for the free space of its file system.
fs::path existingAncestor(fs::path path)
{
    std::error_code ec;
    while (!path.empty() && !fs::exists(path, ec)) {
        if (path == path.parent_path())
            break;
        path = path.parent_path();
    }
    return path.empty() ? fs::path(".") : path;
}

// The writer's words for a failure, for one that happens before it runs.
QString failureText(const std::string& reason)
{
    return QString::fromStdString("Could not write the session: " + reason +
                                  ". New traffic is kept in memory only.");
}

template <typename Call> void postTo(QObject* owner, Call call)
{
    QMetaObject::invokeMethod(owner, std::move(call), Qt::QueuedConnection);
}

} // namespace

SessionLimits SessionRecording::defaultLimits(const fs::path& root)
{
    SessionLimits limits;
    limits.maxAge = kMaxSessionsAge;
    std::error_code ec;
    const fs::space_info space = fs::space(existingAncestor(root), ec);
    limits.maxBytes = ec ? kMaxSessionsBytes : std::min(kMaxSessionsBytes, space.available / 10);
    return limits;
}

SessionRecording::SessionRecording(fs::path root, QObject* parent)
    : QObject(parent), root_(std::move(root)), limits_(defaultLimits(root_))
{
}

SessionRecording::~SessionRecording()
{
    close();
}

void SessionRecording::close()
{
    if (live_)
        retire(false);
    for (auto& retired : retired_)
        retired->thread.join();
    retired_.clear();
}

void SessionRecording::start()
{
    if (live_)
        retire(false);
    launch(true);
}

void SessionRecording::launch(bool record)
{
    auto live = std::make_shared<Live>();
    // The session before, if still finishing: its removal and these limits must not race.
    std::shared_ptr<Live> previous = retired_.empty() ? nullptr : retired_.back();
    // The thread posts to this object, which outlives it (the destructor joins every session
    // thread); a report of a session discarded since is dropped on arrival.
    std::weak_ptr<Live> weak = live;
    auto report = [self = this, weak](auto call) {
        postTo(self, [self, weak, call = std::move(call)]() mutable {
            auto live = weak.lock();
            if (!live || live->discarded)
                return;
            call(*self, *live);
        });
    };
    live->thread = std::thread([live = live.get(),
                                previous = std::move(previous),
                                root = root_,
                                limits = limits_,
                                events = bodiesFrom_,
                                record,
                                report]() mutable {
        if (previous) {
            std::unique_lock lock(previous->mutex);
            previous->changed.wait(lock, [&] { return previous->done; });
        }
        previous.reset();

        std::unique_ptr<SessionWriter> writer;
        std::optional<fs::path> folder;
        auto refuse = [&](const std::string& reason) {
            live->failed = true;
            report([text = failureText(reason)](SessionRecording& r, Live&) {
                Q_EMIT r.failed(text);
            });
        };
        if (record) {
            // A limit that cannot be applied (a folder not ours to remove) leaves the new
            // session to be made all the same: recording matters more than tidying.
            (void)sessionFolder::applyLimits(root, limits, std::nullopt);
            if (auto made = sessionFolder::create(root); !made) {
                refuse(made.error().description());
            } else {
                folder = *made;
                SessionWriterOptions options;
                // The writer's own message, already in the words the banner shows.
                options.onFailure = [report, live](const std::string& message) {
                    live->failed = true;
                    report([text = QString::fromStdString(message)](SessionRecording& r, Live&) {
                        Q_EMIT r.failed(text);
                    });
                };
                if (auto opened = SessionWriter::open(*folder, std::move(options))) {
                    writer = std::move(opened).value();
                    // The session before cleared its spool before it let this thread go on.
                    if (events)
                        events->setBodySpool(writer->bodySpool());
                    report([f = *folder](SessionRecording& r, Live& from) {
                        r.folders_.push_back(f);
                        if (&from == r.live_.get())
                            r.folder_ = f;
                        Q_EMIT r.opened(f);
                    });
                } else {
                    refuse(opened.error().description());
                }
            }
        }

        std::vector<SessionStore::SharedEvent> batch;
        for (;;) {
            std::uint64_t flushTo = 0;
            bool flushAsked = false;
            Live::End end = Live::End::none;
            {
                std::unique_lock lock(live->mutex);
                live->changed.wait(lock, [&] {
                    return !live->queue.empty() || live->end != Live::End::none ||
                           live->flushesAsked > live->flushesDone;
                });
                end = live->end;
                if (end != Live::End::discard)
                    batch.assign(std::make_move_iterator(live->queue.begin()),
                                 std::make_move_iterator(live->queue.end()));
                live->queue.clear();
                flushTo = live->flushesAsked;
                flushAsked = flushTo > live->flushesDone;
            }
            // submit() may wait up to the writer's maxWait for room: here, never on the main
            // thread.
            std::vector<Uuid> finished;
            const bool submitting = !batch.empty();
            for (const SessionStore::SharedEvent& shared : batch) {
                if (!writer)
                    break;
                // The writer's copy of the record, made here rather than on the main thread.
                const HTTPTransactionEvent event{shared.type, *shared.transaction};
                const bool isFinished = !event.transaction.state.isInFlight();
                const Uuid id = event.transaction.id;
                // A full hand-off is the disk falling behind: this thread may wait for it (the
                // main thread goes on; what queues meanwhile waits here in memory), up to a
                // bound past which the record is given up as lost to the disk.
                auto submitted = writer->submit(event);
                for (int tries = 1;
                     submitted == SessionWriter::Submitted::full && tries < kFullRetries;
                     ++tries)
                    submitted = writer->submit(event);
                if (submitted == SessionWriter::Submitted::full)
                    if (const auto& response = event.transaction.response;
                        response && response->streamed)
                        writer->giveUp(*response->streamed);
                if (submitted == SessionWriter::Submitted::stopped)
                    break;
                if (isFinished && submitted == SessionWriter::Submitted::queued)
                    finished.push_back(id);
            }
            batch.clear();
            // One commit per turn of this loop: whatever queued up meanwhile goes in the next,
            // so the pace follows the disk. The writer names every row it commits, in-flight
            // ones too, and merges a transaction's events within a batch, so its report cannot
            // tell which value of a row became durable; a flush after the submits can.
            if (writer && (submitting || flushAsked)) {
                writer->flush();
                if (!writer->failed() && !finished.empty())
                    report([ids = std::move(finished)](SessionRecording& r, Live& from) {
                        if (&from == r.live_.get())
                            Q_EMIT r.durable(ids);
                    });
            }
            {
                const std::lock_guard lock(live->mutex);
                live->flushesDone = std::max(live->flushesDone, flushTo);
            }
            live->changed.notify_all();
            if (end != Live::End::none)
                break;
        }
        std::vector<fs::path> removals;
        {
            const std::lock_guard lock(live->mutex);
            if (live->end == Live::End::discard) {
                removals = std::move(live->alsoRemove);
                if (folder)
                    removals.push_back(*folder);
            }
        }
        // New bodies stay in their records from here; those streaming now are refused by the
        // writer once it has gone.
        if (events && writer)
            events->setBodySpool(nullptr);
        writer.reset(); // commits what it holds, then joins its own thread
        for (const fs::path& removal : removals) {
            std::error_code ignored;
            fs::remove_all(removal, ignored);
        }
        {
            const std::lock_guard lock(live->mutex);
            live->done = true;
        }
        live->changed.notify_all();
    });
    live_ = std::move(live);
    folder_.reset();
}

void SessionRecording::stop()
{
    if (live_)
        retire(false);
}

void SessionRecording::discard()
{
    // Stopped sessions' folders go too: the list they filled is being emptied. Without a
    // running session a thread is started only to remove them, in turn after the last one.
    if (!live_) {
        if (folders_.empty())
            return;
        launch(false);
    }
    std::vector<fs::path> earlier = std::move(folders_);
    folders_.clear();
    if (folder_)
        std::erase(earlier, *folder_);
    {
        const std::lock_guard lock(live_->mutex);
        live_->alsoRemove = std::move(earlier);
    }
    retire(true);
}

void SessionRecording::retire(bool removeFolder)
{
    {
        const std::lock_guard lock(live_->mutex);
        live_->end = removeFolder ? Live::End::discard : Live::End::finish;
        live_->discarded = removeFolder;
    }
    live_->changed.notify_all();
    retired_.push_back(std::move(live_));
    live_.reset();
    folder_.reset();
    reap();
}

void SessionRecording::reap()
{
    // Joins the sessions that have finished, all but the newest: the next start() waits on it.
    for (auto it = retired_.begin(); it != retired_.end() && std::next(it) != retired_.end();) {
        bool done = false;
        {
            const std::lock_guard lock((*it)->mutex);
            done = (*it)->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        it = retired_.erase(it);
    }
}

void SessionRecording::submit(const std::vector<SessionStore::SharedEvent>& batch)
{
    if (!live_ || live_->failed || batch.empty())
        return;
    {
        const std::lock_guard lock(live_->mutex);
        live_->queue.insert(live_->queue.end(), batch.begin(), batch.end());
    }
    live_->changed.notify_one();
}

void SessionRecording::flush()
{
    if (!live_)
        return;
    std::unique_lock lock(live_->mutex);
    const std::uint64_t asked = ++live_->flushesAsked;
    live_->changed.notify_all();
    live_->changed.wait(lock, [&] { return live_->flushesDone >= asked || live_->done; });
}

} // namespace qg
