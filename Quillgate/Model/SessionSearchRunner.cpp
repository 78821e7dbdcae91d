/*
 * Runs a filter's text terms as searches on one worker thread and brings the answers back to the
 * main thread through a shared outbox. The worker appends rows and progress with post(), and a
 * queued flush() takes what has gathered and emits it. A generation number, raised by each
 * start(), travels with the posted batches and queued calls, so leftovers of an earlier search are
 * recognised and dropped. The cancel flag is shared with the worker and replaced at each start().
 */
#include "Model/SessionSearchRunner.h"

#include "QuillgateCore/session/SessionSearch.h"

#include <QMetaObject>
#include <algorithm>
#include <limits>
#include <sched.h>
#include <unordered_set>

namespace qg {

namespace {

// Maps a term's field to the parts to read: a header term reads heads only and just their header
// lines, a body term reads bodies only, and a term with another field reads both.
SessionSearchQuery queryOf(const TrafficFilter::TextTerm& term, bool deep)
{
    using Field = TrafficFilter::TextTerm::Field;
    SessionSearchQuery query;
    query.text = term.text;
    query.heads = term.field != Field::body;
    query.bodies = term.field != Field::header;
    query.headerLinesOnly = term.field == Field::header;
    query.deep = deep;
    return query;
}

unsigned usableCores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The affinity mask counts the cores this process is allowed, so one confined to 2 cores of 16
    // gets 2 threads. If the call fails, the hardware count stands in, and since that may be 0
    // when unknown, it is raised to 1.
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

SessionSearchRunner::SessionSearchRunner(QObject* parent) : QObject(parent) {}

SessionSearchRunner::~SessionSearchRunner()
{
    // Cancel comes before join, or the join would wait for the whole search. The worker uses this
    // object's members, so it must have ended before they are destroyed.
    cancel();
    join();
}

void SessionSearchRunner::cancel()
{
    // Null until the first start() that reaches the flag's creation.
    if (cancel_)
        cancel_->store(true);
}

void SessionSearchRunner::join()
{
    if (worker_.joinable())
        worker_.join();
}

void SessionSearchRunner::start(const TrafficFilter& filter,
                                const QString& folder,
                                Session session,
                                unsigned threads)
{
    cancel();
    join();
    const std::uint64_t generation = ++generation_;
    {
        std::lock_guard lock(mutex_);
        outbox_ = {};
        outboxGeneration_ = generation;
    }
    // A new flag, not the old one reset: a finished call still queued from the previous search
    // holds its own flag and must keep seeing it as cancelled.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    running_ = true;
    Q_EMIT started();

    // Positive terms first: the first one streams, the others (and the negated ones) are read
    // whole before it and filter its batches.
    std::vector<TrafficFilter::TextTerm> terms = filter.textTerms();
    std::stable_partition(
        terms.begin(), terms.end(), [](const auto& term) { return !term.negated; });
    // After the partition a negated term can be in front only if there is no positive one.
    excludes_ = !terms.empty() && terms.front().negated;
    if (terms.empty()) {
        running_ = false;
        // Queued, so that finished() arrives after start() has returned, as it does for a real
        // search. A start() made in between raises the generation and silences this one.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == generation_)
                    Q_EMIT finished(false, QString());
            },
            Qt::QueuedConnection);
        return;
    }
    if (threads == 0)
        threads = usableCores();

    worker_ = std::thread([this,
                           generation,
                           terms = std::move(terms),
                           deep = filter.isDeep(),
                           path = std::filesystem::path(folder.toStdString()),
                           mode = session == Session::live ? SessionReader::Mode::live
                                                           : SessionReader::Mode::saved,
                           threads,
                           cancel = cancel_] {
        QString error;
        auto search = SessionSearch::open(path, mode);
        if (!search) {
            error = QString::fromStdString(search.error().description());
        } else {
            constexpr auto kAll = std::numeric_limits<std::size_t>::max();
            // Each term counts for an equal part of the progress. With three terms and a positive
            // one in front, the second term covers 0 to 1/3, the third 1/3 to 2/3, and the
            // streamed first term the rest.
            const double share = 1.0 / static_cast<double>(terms.size());
            // An excluding answer is the union of the (negated) terms' rows, each streamed.
            // Otherwise the sets of the other terms, then the first term streamed through them.
            std::vector<std::unordered_set<std::int64_t>> others;
            std::unordered_set<std::int64_t> streamedOnce;
            const bool excluding = terms.front().negated;
            for (std::size_t i = excluding ? 0 : 1; i < terms.size() && error.isEmpty(); ++i) {
                const double done = static_cast<double>(i - (excluding ? 0 : 1)) * share;
                // Called one at a time (the search's lock), so streamedOnce needs no lock.
                auto found =
                    (*search)->find(queryOf(terms[i], deep),
                                    kAll,
                                    threads,
                                    cancel.get(),
                                    [&](const std::vector<std::int64_t>& rows, double f) {
                                        // Stays empty when the term only builds a filtering set;
                                        // the post then moves the progress alone.
                                        std::vector<std::int64_t> fresh;
                                        if (excluding)
                                            for (auto seq : rows)
                                                if (streamedOnce.insert(seq).second)
                                                    fresh.push_back(seq);
                                        post(generation, std::move(fresh), done + f * share);
                                    });
                if (!found) {
                    error = QString::fromStdString(found.error().description());
                    break;
                }
                if (!excluding)
                    others.emplace_back(found->begin(), found->end());
                // Leaves before the next term is read; the check after the loop likewise keeps the
                // first term from streaming once cancelled.
                if (cancel->load())
                    break;
            }
            if (!excluding && error.isEmpty() && !cancel->load()) {
                const double done = static_cast<double>(terms.size() - 1) * share;
                // others[i] belongs to terms[i + 1], as terms[0] is the one streamed. For the
                // terms a, b and -c, a row of a passes if b's set has it and c's does not; a row
                // found in c's set equals the negated flag there and is refused.
                auto passes = [&](std::int64_t seq) {
                    for (std::size_t i = 0; i < others.size(); ++i)
                        if (others[i].contains(seq) == terms[i + 1].negated)
                            return false;
                    return true;
                };
                auto found = (*search)->find(
                    queryOf(terms.front(), deep),
                    kAll,
                    threads,
                    cancel.get(),
                    [&](const std::vector<std::int64_t>& rows, double f) {
                        std::vector<std::int64_t> kept;
                        std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept), passes);
                        post(generation, std::move(kept), done + f * share);
                    });
                if (!found)
                    error = QString::fromStdString(found.error().description());
            }
        }
        QMetaObject::invokeMethod(
            this,
            [this, generation, cancel, error] {
                if (generation != generation_)
                    return;
                // Empties the outbox first, so the last rows and progress are emitted before
                // finished().
                flush(generation);
                // Cleared before the signal, because a slot may start the next search from inside
                // finished(), as TrafficList does for its next folder, and that must leave
                // running_ true.
                running_ = false;
                // Read here, not when the worker ended: a cancel the user gave while the
                // progress still showed is answered as one, even if the last rows were in.
                Q_EMIT finished(cancel->load(), error);
            },
            Qt::QueuedConnection);
    });
}

void SessionSearchRunner::post(std::uint64_t generation,
                               std::vector<std::int64_t> rows,
                               double fraction)
{
    std::lock_guard lock(mutex_);
    if (generation != outboxGeneration_)
        return;
    outbox_.rows.insert(outbox_.rows.end(), rows.begin(), rows.end());
    // The larger value wins, so a batch reporting less than an earlier one does not move the
    // progress back.
    outbox_.fraction = std::max(outbox_.fraction, fraction);
    outbox_.fractionChanged = true;
    if (outbox_.flushPosted)
        return;
    outbox_.flushPosted = true;
    // One flush on the way at a time: the main thread takes every batch that gathered since.
    QMetaObject::invokeMethod(
        this, [this, generation] { flush(generation); }, Qt::QueuedConnection);
}

void SessionSearchRunner::flush(std::uint64_t generation)
{
    // The outbox is moved out under the lock and the signals are emitted after it is released. A
    // slot that calls start() locks the same mutex, which is not recursive.
    Outbox taken;
    {
        std::lock_guard lock(mutex_);
        if (generation != outboxGeneration_)
            return;
        taken = std::exchange(outbox_, {});
        // The exchange also clears flushPosted, letting the next post() queue a flush. The
        // fraction is carried over so the maximum in post() holds across flushes: after 0.6 was
        // emitted, a later 0.5 still reports 0.6.
        outbox_.fraction = taken.fraction;
    }
    if (generation != generation_)
        return;
    if (!taken.rows.empty())
        Q_EMIT rowsFound(QList<qint64>(taken.rows.begin(), taken.rows.end()));
    if (taken.fractionChanged)
        Q_EMIT progress(taken.fraction);
}

} // namespace qg
