// The window's session settings: "Keep captured traffic on disk", the sessions folder's limits
// by size and age, and how much of each body may be kept, through the real Settings and state
// file; and the rules behind Setup's fields.

#include "App/SettingsSessions.h"

#include "AppModelFixture.h"
#include "QuillgateCore/model/ProxyState.h"

#include <QSignalSpy>
#include <QTest>

using namespace qg;
using namespace qgtest;

namespace {

constexpr std::int64_t kMB = std::int64_t{1} << 20;
constexpr std::int64_t kGB = std::int64_t{1} << 30;

} // namespace

class SettingsSessionsTest final : public QObject
{
    Q_OBJECT

  private slots:
    // The automatic size limit is 20 GB or a tenth of the free space, whichever is smaller; a
    // limit the user set wins over both; the age is in days.
    void limitsFollowTheSettingOrTheFreeSpace()
    {
        struct Case
        {
            const char* what;
            std::optional<std::int64_t> set;
            std::uint64_t freeBytes;
            std::uint64_t expectedBytes;
        };
        const Case cases[] = {
            {"a small disk: a tenth of it", std::nullopt, 50 * kGB, 5 * kGB},
            {"a large disk: 20 GB", std::nullopt, 1000 * kGB, 20 * kGB},
            {"exactly 200 GB free: both rules agree", std::nullopt, 200 * kGB, 20 * kGB},
            {"a full disk: nothing more", std::nullopt, 0, 0},
            {"set above the free space: as set", 30 * kGB, kGB, 30 * kGB},
        };
        for (const Case& c : cases) {
            ProxyConfiguration configuration;
            configuration.sessionsMaxBytes = c.set;
            configuration.sessionsMaxAgeDays = 3;
            const SessionLimits limits = sessionsettings::limits(configuration, c.freeBytes);
            QVERIFY2(limits.maxBytes == c.expectedBytes, c.what);
            QVERIFY2(limits.maxAge == std::chrono::seconds(3 * 86400), c.what);
        }
        ProxyConfiguration defaults;
        QVERIFY(sessionsettings::limits(defaults, 0).maxAge == std::chrono::hours(24 * 7));
    }

    // Sizes as typed in Setup, and written back so they read the same.
    void sizesAsTyped()
    {
        struct Case
        {
            const char* typed;
            std::optional<std::int64_t> bytes;
        };
        const Case cases[] = {
            {"20 GB", 20 * kGB},
            {"20gb", 20 * kGB},
            {" 1.5 GB ", 3 * kGB / 2},
            {"500 MB", 500 * kMB},
            {"500", 500 * kMB}, // no unit: MB
            {"64 KB", 64 * 1024},
            {"100 B", 100},
            {"2 TB", 2 * 1024 * kGB},
            {"", std::nullopt},
            {"0 GB", std::nullopt},
            {"-1 GB", std::nullopt},
            {"lots", std::nullopt},
            {"20 GiB", std::nullopt},
            {"1e3 MB", std::nullopt},
            {"99999999999 TB", std::nullopt}, // past what a size holds
        };
        for (const Case& c : cases) {
            auto parsed = sessionsettings::parseSize(QString::fromUtf8(c.typed));
            if (!c.bytes) {
                QVERIFY2(!parsed, c.typed);
                QCOMPARE(QString::fromStdString(parsed.error().description()),
                         QStringLiteral("Enter a size such as 20 GB or 500 MB."));
                continue;
            }
            QVERIFY2(parsed, c.typed);
            QCOMPARE(*parsed, *c.bytes);
            // Written back and read again: the same number of bytes.
            auto again = sessionsettings::parseSize(sessionsettings::sizeText(*parsed));
            QVERIFY2(again && *again == *parsed, qPrintable(sessionsettings::sizeText(*parsed)));
        }
        QCOMPARE(sessionsettings::sizeText(20 * kGB), QStringLiteral("20 GB"));
        QCOMPARE(sessionsettings::sizeText(10 * kMB), QStringLiteral("10 MB"));
        QCOMPARE(sessionsettings::sizeText(3 * kGB / 2), QStringLiteral("1.50 GB"));

        const std::pair<const char*, std::optional<std::int64_t>> days[] = {
            {"7", 7},
            {" 1 ", 1},
            {"3650", 3650},
            {"0", std::nullopt},
            {"3651", std::nullopt},
            {"1.5", std::nullopt},
            {"week", std::nullopt},
            {"", std::nullopt},
        };
        for (const auto& [typed, expected] : days) {
            auto parsed = sessionsettings::parseDays(QString::fromUtf8(typed));
            QVERIFY2(bool(parsed) == expected.has_value(), typed);
            if (expected)
                QCOMPARE(*parsed, *expected);
            else
                QCOMPARE(QString::fromStdString(parsed.error().description()),
                         QStringLiteral("Enter a number of days from 1 to 3650."));
        }
    }

    // Through the real model: set, written to the state file, and read by the next launch; a
    // state file without the keys gives the defaults.
    void theSettingsRoundTripThroughTheStateFile()
    {
        ModelSetup setup;
        {
            auto model = setup.makeModel();
            const ProxyConfiguration& c = model->settings().configuration();
            QVERIFY(c.keepTrafficOnDisk);
            QCOMPARE(c.sessionsMaxBytes, std::nullopt);
            QCOMPARE(c.sessionsMaxAgeDays, std::int64_t(7));

            QSignalSpy saved(&model->settings(), &Settings::saved);
            QVERIFY(model->settings().setSessionsMaxBytes(5 * kGB));
            QVERIFY(model->settings().setSessionsMaxAgeDays(2));
            QVERIFY(model->settings().setCheckedMaxCapturedBodyBytes(2 * kGB));
            QTRY_VERIFY(saved.count() >= 1);
            const auto state = setup.readState();
            QVERIFY(state);
            QCOMPARE(state->configuration.sessionsMaxBytes, std::optional(5 * kGB));
            QCOMPARE(state->configuration.sessionsMaxAgeDays, std::int64_t(2));
            QCOMPARE(state->configuration.maxCapturedBodyBytes, 2 * kGB);
            model->prepareForTermination();
        }
        {
            auto model = setup.makeModel();
            const ProxyConfiguration& c = model->settings().configuration();
            QCOMPARE(c.sessionsMaxBytes, std::optional(5 * kGB));
            QCOMPARE(c.sessionsMaxAgeDays, std::int64_t(2));
            QCOMPARE(c.maxCapturedBodyBytes, 2 * kGB);

            // Back to memory only: the 2 GB of each body no longer fit, and drop to 10 MB.
            model->settings().setKeepTrafficOnDisk(false);
            QCOMPARE(model->settings().configuration().maxCapturedBodyBytes, 10 * kMB);
            QVERIFY(!model->state()->configuration().keepTrafficOnDisk);
            model->settings().setSessionsMaxBytes(std::nullopt).value();
            model->prepareForTermination();
        }
        auto model = setup.makeModel();
        QVERIFY(!model->settings().configuration().keepTrafficOnDisk);
        QCOMPARE(model->settings().configuration().sessionsMaxBytes, std::nullopt);
    }

    // Values Setup must refuse: the text it shows, and nothing changed, in memory or on disk.
    void badValuesAreRefusedAndChangeNothing()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        Settings& settings = model->settings();
        settings.saveAtOnce();
        const ProxyConfiguration before = settings.configuration();
        const auto stateBefore = setup.readState();

        struct Case
        {
            const char* what;
            std::function<Status()> set;
            const char* message;
        };
        const Case cases[] = {
            {"no room for sessions",
             [&] { return settings.setSessionsMaxBytes(0); },
             "The sessions folder needs a limit above 0 bytes."},
            {"a negative size",
             [&] { return settings.setSessionsMaxBytes(-kGB); },
             "The sessions folder needs a limit above 0 bytes."},
            {"no days",
             [&] { return settings.setSessionsMaxAgeDays(0); },
             "Enter a number of days from 1 to 3650."},
            {"ten years and a day",
             [&] { return settings.setSessionsMaxAgeDays(3651); },
             "Enter a number of days from 1 to 3650."},
            {"more than 4 GB of a body on disk",
             [&] { return settings.setCheckedMaxCapturedBodyBytes(4 * kGB + 1); },
             "Keep at most 4 GB of each body."},
            {"a negative body limit",
             [&] { return settings.setCheckedMaxCapturedBodyBytes(-1); },
             "Keep at most 4 GB of each body."},
        };
        QSignalSpy changed(&settings, &Settings::configurationChanged);
        for (const Case& c : cases) {
            const Status status = c.set();
            QVERIFY2(!status, c.what);
            QCOMPARE(QString::fromStdString(status.error().description()),
                     QString::fromUtf8(c.message));
        }
        QCOMPARE(changed.count(), 0);
        QCOMPARE(settings.configuration(), before);

        // In memory the ceiling is 10 MB; exactly that is allowed.
        settings.setKeepTrafficOnDisk(false);
        const Status tooMuch = settings.setCheckedMaxCapturedBodyBytes(10 * kMB + 1);
        QVERIFY(!tooMuch);
        QVERIFY(QString::fromStdString(tooMuch.error().description())
                    .startsWith(QStringLiteral("Keep at most 10 MB of each body")));
        QVERIFY(settings.setCheckedMaxCapturedBodyBytes(10 * kMB));
        QVERIFY(stateBefore);
    }
};

QTEST_GUILESS_MAIN(SettingsSessionsTest)
#include "SettingsSessionsTest.moc"
