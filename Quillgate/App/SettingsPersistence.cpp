#include "App/SettingsPersistence.h"

#include "Support/Persistence.h"

namespace qg {

SettingsPersistence::SettingsPersistence(std::filesystem::path dataDirectory, QObject* parent)
    : QObject(parent), dataDirectory_(std::move(dataDirectory))
{
    // The delay is a promise ("0.3 s after the last edit"): a coarse timer may fire up to 5%
    // early.
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kSaveDelayMs);
    connect(&timer_, &QTimer::timeout, this, &SettingsPersistence::saveNow);
}

void SettingsPersistence::schedule(const ProxyConfiguration& configuration,
                                   const std::vector<MockRule>& rules)
{
    pending_.emplace(configuration, rules);
    timer_.start();
}

void SettingsPersistence::saveAtOnce(const ProxyConfiguration& configuration,
                                     const std::vector<MockRule>& rules)
{
    timer_.stop();
    pending_.reset();
    report(Persistence::save(Persistence::Stored{configuration, rules}, dataDirectory_));
}

void SettingsPersistence::saveNow()
{
    timer_.stop();
    if (!pending_)
        return;
    const Status written =
        Persistence::save(Persistence::Stored{pending_->first, pending_->second}, dataDirectory_);
    pending_.reset();
    report(written);
}

void SettingsPersistence::report(const Status& written)
{
    if (!written) {
        // Said where the user looks; the next edit schedules the write again, so it is retried
        // then. saved() stays for writes that happened.
        const QString message = QStringLiteral("Could not save your settings: %1")
                                    .arg(QString::fromStdString(written.error().description()));
        failure_ = message;
        Q_EMIT failed(message);
        return;
    }
    if (failure_) {
        const QString previous = *failure_;
        failure_.reset();
        Q_EMIT recovered(previous);
    }
    Q_EMIT saved();
}

} // namespace qg
