#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <utility>

namespace qg {

// Runs job on pool and then done(result) on context's thread, through a queued call. The owner
// of pool waits for it (QThreadPool::waitForDone) before context is destroyed, so context is
// alive while the job posts; a result posted to a context that is gone is dropped with it.
template <typename Job, typename Done>
void runInBackground(QThreadPool& pool, QObject* context, Job job, Done done)
{
    pool.start([context, job = std::move(job), done = std::move(done)]() mutable {
        auto result = job();
        QMetaObject::invokeMethod(
            context,
            [done = std::move(done), result = std::move(result)]() mutable {
                done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

} // namespace qg
