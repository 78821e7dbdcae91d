#pragma once

#include <QMetaObject>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>
#include <type_traits>
#include <utility>

namespace qg {

// Runs job on the global pool and done(result) on a later turn of the context's event loop,
// never once the context is gone. Qt runs a continuation at once when the job finished before
// it was attached; landing on a later turn instead means a result is never presented from
// inside the call that asked for it. The job must hold what it reads (it may outlive context).
template <typename Job, typename Done> void runThenLater(QObject* context, Job job, Done done)
{
    using Result = std::invoke_result_t<Job>;
    QtConcurrent::run(std::move(job)).then(context, [context, done](Result result) {
        QMetaObject::invokeMethod(
            context, [done, result]() mutable { done(std::move(result)); }, Qt::QueuedConnection);
    });
}

} // namespace qg
