#pragma once

#include "Model/SessionStore.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/session/SessionFolder.h"

#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qg {

class EventSink;

// The session of this launch on disk: one folder under the sessions root per start, written by
// a SessionWriter that lives on a thread of its own. Everything that touches SQLite or the file
// system (the limits, the folder, the writer's open, its submits that may wait for room, its
// close) happens on that thread; the main thread only hands it copies of the event batches, so
// it never waits on the disk.
//
// stop() and discard() hand the running session to its thread to finish (commit and close;
// discard also removes its folder) and return at once; the next start() waits, on its own
// thread, until the one before has finished, so the limits and the removal never race. The
// destructor waits for every session thread.
//
// Main thread only. committed() and failed() arrive on the main thread through queued calls;
// those of a session stopped since are still told (its rows are on disk), those of a discarded
// one are dropped.
class SessionRecording final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SessionRecording)

  public:
    // 20 GB or a tenth of the free space of the root's file system, whichever is smaller, and
    // seven days.
    static SessionLimits defaultLimits(const std::filesystem::path& root);

    explicit SessionRecording(std::filesystem::path root, QObject* parent = nullptr);
    ~SessionRecording() override;

    const std::filesystem::path& root() const noexcept { return root_; }
    // The engine's sink, whose exchanges then stream large bodies to each session's writer while
    // it is open (EventSink::setBodySpool). Set before start().
    void streamBodiesFrom(std::shared_ptr<EventSink> events) { bodiesFrom_ = std::move(events); }
    // Applied before each new session folder is made.
    void setLimits(const SessionLimits& limits) { limits_ = limits; }
    const SessionLimits& limits() const noexcept { return limits_; }

    // Starts a new session folder (a running one is stopped first).
    void start();
    // Writes what was handed over, closes the writer and keeps the folder.
    void stop();
    // Drops what was not written yet, closes the writer and removes its folder and those of the
    // sessions stopped before (every folder of folders()); recording stays off until start().
    void discard();
    bool isRecording() const noexcept { return live_ != nullptr; }
    // The running session's folder, once its thread has made it.
    const std::optional<std::filesystem::path>& folder() const noexcept { return folder_; }
    // Every folder this object made and did not discard, oldest first: where the records of
    // stopped sessions still are.
    const std::vector<std::filesystem::path>& folders() const noexcept { return folders_; }

    // Each event goes to the running session (the records are shared, immutable: the session's
    // thread makes the writer's copy); nothing without one or after a failure.
    void submit(const std::vector<SessionStore::SharedEvent>& batch);

    // stop(), then waits for every session thread to finish (the quit; it blocks).
    void close();

    // Waits until everything handed over before the call is committed or refused (tests and
    // the bench; it blocks).
    void flush();

  signals:
    // The session's folder exists and its writer is open.
    void opened(const std::filesystem::path& folder);
    // These transactions are durable on disk with their final (finished) value. Those of a
    // session stopped before its flush came back stay whole in memory.
    void durable(const std::vector<qg::Uuid>& ids);
    // The writer's one message ("Could not write the session: …"), or why the session could not
    // be made; nothing more is written.
    void failed(const QString& message);

  private:
    struct Live;
    // A new session thread; without record it makes no folder and only waits to be retired.
    void launch(bool record);
    void retire(bool removeFolder);
    void reap();

    std::filesystem::path root_;
    std::shared_ptr<EventSink> bodiesFrom_;
    SessionLimits limits_;
    std::shared_ptr<Live> live_;
    std::list<std::shared_ptr<Live>> retired_;
    std::optional<std::filesystem::path> folder_;
    std::vector<std::filesystem::path> folders_;
};

} // namespace qg
