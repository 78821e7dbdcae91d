#include "App/BackgroundWork.h"

#include "App/BackgroundJob.h"
#include "App/HarActions.h"
#include "QuillgateCore/inspect/BodyDecoder.h"

#include <algorithm>

namespace qg {

BackgroundWork::BackgroundWork(QThreadPool& pool, SessionStore& store, QObject* parent)
    : QObject(parent), pool_(pool), store_(store)
{
}

bool BackgroundWork::isBusy() const noexcept
{
    return std::ranges::any_of(running_, [](bool running) { return running; });
}

void BackgroundWork::setRunning(Kind kind, bool running)
{
    const bool wasBusy = isBusy();
    running_[kind] = running;
    if (isBusy() != wasBusy)
        Q_EMIT busyChanged();
}

template <typename Job> bool BackgroundWork::run(Kind kind, Job job, Done done)
{
    if (running_[kind])
        return false;
    setRunning(kind, true);
    runInBackground(
        pool_, this, std::move(job), [this, kind, done = std::move(done)](QString result) {
            setRunning(kind, false);
            if (done)
                done(result);
        });
    return true;
}

bool BackgroundWork::exportHar(const QString& path,
                               std::vector<TransactionPtr> transactions,
                               Done done)
{
    return run(
        harExport,
        [path, transactions = std::move(transactions), read = readWhole_]() mutable {
            // Summaries kept on disk are exported whole; one that cannot be read is exported
            // as its summary rather than left out.
            if (read)
                for (TransactionPtr& t : transactions)
                    if (isKeptOnDisk(t))
                        if (TransactionPtr whole = read(t->id))
                            t = std::move(whole);
            return HarActions::exportHar(path, transactions);
        },
        [this, done = std::move(done)](const QString& text) {
            Q_EMIT message(text);
            if (done)
                done(text);
        });
}

QStringList BackgroundWork::importHar(const QString& path)
{
    const QStringList lines = HarActions::importHar(path, store_);
    Q_EMIT message(lines.front());
    return lines;
}

bool BackgroundWork::responseBodyText(TransactionPtr transaction, Done done)
{
    return run(
        bodyText,
        [transaction = std::move(transaction), read = readWhole_]() mutable {
            if (read && transaction && isKeptOnDisk(transaction))
                if (TransactionPtr whole = read(transaction->id))
                    transaction = std::move(whole);
            if (!transaction || !transaction->response)
                return QString();
            if (auto released = releasedBodies(transaction); released && released->responseBytes)
                return QString::fromLatin1(kReleasedBodyText);
            const CapturedResponse& response = *transaction->response;
            const DecodedBody decoded = BodyDecoder::decode(response.body, response.headers);
            return QString::fromStdString(
                decoded.prettyText().value_or(decoded.text.value_or(std::string())));
        },
        std::move(done));
}

void BackgroundWork::wholeRecord(TransactionPtr transaction,
                                 std::function<void(TransactionPtr)> done)
{
    if (!transaction || !isKeptOnDisk(transaction) || !readWhole_) {
        done(std::move(transaction));
        return;
    }
    runInBackground(
        pool_,
        this,
        [read = readWhole_, id = transaction->id] { return read(id); },
        [done = std::move(done)](TransactionPtr whole) { done(std::move(whole)); });
}

void BackgroundWork::storedRecord(TransactionPtr summary,
                                  std::function<void(std::optional<StoredRecord>)> done)
{
    if (!summary || !isKeptOnDisk(summary) || !readStored_) {
        done(std::nullopt);
        return;
    }
    runInBackground(
        pool_,
        this,
        [read = readStored_, id = summary->id] { return read(id); },
        [done = std::move(done)](std::optional<StoredRecord> stored) { done(std::move(stored)); });
}

} // namespace qg
