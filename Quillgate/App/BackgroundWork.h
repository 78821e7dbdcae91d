#pragma once

#include "Model/SessionStore.h"
#include "QuillgateCore/session/StoredBodySource.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace qg {

// The HAR files and the long jobs a view asks for (a HAR file written, a response body decoded
// for the clipboard). Each long job runs on the pool it is given, one at a time per kind, its
// result handed back on the main thread through a queued call, so it never lands inside the call
// that asked for it. Busy while any runs. A HAR outcome's first line goes out through message(),
// which the application model shows. Main thread only; the pool's owner waits for it before this
// object goes.
class BackgroundWork final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackgroundWork)

  public:
    using Done = std::function<void(const QString&)>;

    // Imports go into store, which outlives this object.
    BackgroundWork(QThreadPool& pool, SessionStore& store, QObject* parent = nullptr);

    // While a HAR export or a response body decode runs.
    bool isBusy() const noexcept;
    // Writes the transactions, given in the store's order (newest first, as filtered() lists
    // them), oldest first; in-flight ones are left out. The file is written on the pool; done
    // gets the message on the main thread, after message() has carried it. One export at a
    // time: false, and nothing done, while one runs.
    bool exportHar(const QString& path, std::vector<TransactionPtr> transactions, Done done = {});
    // Adds the file's entries to the store as imported history, in the file's order, at once.
    // The first line sums up (and goes out through message()); one more line names each refused
    // entry, its field and why.
    QStringList importHar(const QString& path);
    // The response body decoded, pretty where it can be, else its text, else the empty text;
    // false, and nothing done, while a decode runs. A transaction without a response gives the
    // empty text.
    bool responseBodyText(TransactionPtr transaction, Done done);

    // Reads the whole record of a summary the session keeps on disk (isKeptOnDisk()); called on
    // the pool's threads, null when it cannot be read. Set once, before any job.
    using ReadWhole = std::function<TransactionPtr(const Uuid& id)>;
    void setReadWhole(ReadWhole read) { readWhole_ = std::move(read); }
    // The whole record for a summary, read on the pool and given to done on the main thread
    // (null when unreadable), every call answered in turn; the caller drops answers it no longer
    // wants. A record that is not a summary is given back at once, as it is.
    // The exports and the body copy above read summaries back the same way.
    void wholeRecord(TransactionPtr transaction, std::function<void(TransactionPtr)> done);

    // A summary's record as the detail pane shows it: the record with its bodies up to the
    // whole-body cap, and for a body left out (a download of gigabytes), the reader of its
    // session folder, through which the body viewer pages it (null when every body is whole).
    struct StoredRecord
    {
        SessionRecord record;
        std::shared_ptr<SessionBodyReader> bodies;
    };
    // Called on the pool's threads; nothing when it cannot be read. Set once, before any job.
    using ReadStored = std::function<std::optional<StoredRecord>(const Uuid& id)>;
    void setReadStored(ReadStored read) { readStored_ = std::move(read); }
    // The stored record of a summary, read on the pool and given to done on the main thread,
    // every call answered in turn; nothing for a record that is not a summary, or unreadable.
    void storedRecord(TransactionPtr summary,
                      std::function<void(std::optional<StoredRecord>)> done);

  signals:
    void busyChanged();
    // A HAR outcome for the user.
    void message(const QString& text);

  private:
    enum Kind {
        harExport,
        bodyText,
        kindCount,
    };
    template <typename Job> bool run(Kind kind, Job job, Done done);
    void setRunning(Kind kind, bool running);

    QThreadPool& pool_;
    SessionStore& store_;
    std::array<bool, kindCount> running_{};
    ReadWhole readWhole_;
    ReadStored readStored_;
};

} // namespace qg
