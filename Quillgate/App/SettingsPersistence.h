#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace qg {

// The state file: writes the configuration and the mock rules 0.3 s after the last change, or
// at once on quit, and tells whether the write worked. Main thread only.
class SettingsPersistence final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsPersistence)

  public:
    static constexpr int kSaveDelayMs = 300;

    explicit SettingsPersistence(std::filesystem::path dataDirectory, QObject* parent = nullptr);

    const std::filesystem::path& dataDirectory() const noexcept { return dataDirectory_; }
    // Takes the values now and writes them once no newer change came for kSaveDelayMs.
    void schedule(const ProxyConfiguration& configuration, const std::vector<MockRule>& rules);
    // Drops the pending write and writes these values synchronously.
    void saveAtOnce(const ProxyConfiguration& configuration, const std::vector<MockRule>& rules);
    void stop() { timer_.stop(); }

  signals:
    // After each successful write.
    void saved();
    // A write failed; message is "Could not save your settings: {reason}".
    void failed(const QString& message);
    // A write worked again after failing with previousMessage.
    void recovered(const QString& previousMessage);

  private:
    void saveNow();
    void report(const Status& written);

    std::filesystem::path dataDirectory_;
    QTimer timer_;
    // The values the pending save writes, taken when it was scheduled.
    std::optional<std::pair<ProxyConfiguration, std::vector<MockRule>>> pending_;
    // The message of the last failed write while no later write has worked.
    std::optional<QString> failure_;
};

} // namespace qg
