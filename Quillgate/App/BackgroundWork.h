#pragma once

#include "Model/SessionStore.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <array>
#include <functional>
#include <vector>

namespace qg {

// The long jobs a view asks for (a HAR file written, a response body decoded for the
// clipboard), each run on the pool it is given, one at a time per kind, its result handed back
// on the main thread through a queued call, so it never lands inside the call that asked for
// it. Busy while any runs. Main thread only; the pool's owner waits for it before this object
// goes.
class BackgroundWork final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackgroundWork)

  public:
    using Done = std::function<void(const QString&)>;

    explicit BackgroundWork(QThreadPool& pool, QObject* parent = nullptr);

    bool isBusy() const noexcept;
    // HarActions::exportHar on the pool; false, and nothing done, while an export runs.
    bool exportHar(const QString& path, std::vector<TransactionPtr> transactions, Done done);
    // The response body decoded, pretty where it can be, else its text, else the empty text;
    // false, and nothing done, while a decode runs. A transaction without a response gives the
    // empty text.
    bool responseBodyText(TransactionPtr transaction, Done done);

  signals:
    void busyChanged();

  private:
    enum Kind {
        harExport,
        bodyText,
        kindCount,
    };
    template <typename Job> bool run(Kind kind, Job job, Done done);
    void setRunning(Kind kind, bool running);

    QThreadPool& pool_;
    std::array<bool, kindCount> running_{};
};

} // namespace qg
