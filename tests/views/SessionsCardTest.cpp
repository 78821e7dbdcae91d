// Setup's sessions card on a real model: the switch and its privacy note, the limits typed as
// the user types them, refusals that keep the typed text, and what reaches the state file.

#include "Views/setup/SessionsCard.h"

#include "AppModelFixture.h"
#include "SectionScenes.h"
#include "Views/setup/SetupView.h"
#include "Views/setup/StepCard.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

using namespace qg;
using namespace qgtest;

namespace {

// Sizes are binary: 10 * kMB is 10,485,760 bytes, which is what the card shows as "10 MB".
constexpr std::int64_t kMB = std::int64_t{1} << 20;
// The 64-bit operand matters, because 5 * kGB is 5,368,709,120 and does not fit in a 32-bit int.
constexpr std::int64_t kGB = std::int64_t{1} << 30;

// Members are destroyed in reverse order, so the view goes first, while the model it was built on
// still exists, and the setup goes last.
struct Fixture
{
    ModelSetup setup;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<SetupView> view;

    // Ends with the window exposed, since isVisible() is true only for a widget whose window is
    // shown, and typing needs a field that can take the focus.
    Fixture()
    {
        model = setup.makeModel();
        SetupView::Hooks hooks;
        // A fixed address and an empty settings hook keep the result independent of this machine's
        // network and keep any settings window from opening.
        hooks.localIPv4 = [] { return std::optional<QString>(QStringLiteral("192.168.1.23")); };
        hooks.openNetworkSettings = [] {};
        view = std::make_unique<SetupView>(*model, hooks);
        view->resize(900, 1400);
        view->show();
        (void)QTest::qWaitForWindowExposed(view.get());
    }
    // Dereferences the card without a check, so it relies on the view having a sessions card. It
    // is looked up on each call and not kept.
    SessionsCard& card() { return *view->sessionsCard(); }
    const ProxyConfiguration& configuration() { return model->settings().configuration(); }

    // Types into a field and leaves it, as the user does.
    void type(QLineEdit* field, const QString& text)
    {
        field->setFocus();
        field->selectAll();
        // Backspace on the selection empties the field by itself. The case that types "" depends
        // on this, because keyClicks sends nothing for an empty text.
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        // Return commits the text. Without it the card would still be in the middle of an edit
        // when the checks run.
        QTest::keyClick(field, Qt::Key_Return);
    }
};

} // namespace

// Each test builds its own Fixture, so no setting made in one test is seen by the next.
class SessionsCardTest final : public QObject
{
    Q_OBJECT

  private slots:
    // Step 6, on by default, with its note about what a session holds beside the switch; every
    // control has a name for assistive technology.
    void theCardShowsTheDefaultsAndSaysWhatASessionHolds()
    {
        Fixture f;
        // Compares pointers: the sixth card of the page must be the very widget the sessions card
        // owns, not one that looks like it.
        QCOMPARE(f.view->card(6), f.card().card());
        QCOMPARE(f.card().card()->title(), QStringLiteral("Sessions"));
        QVERIFY(f.card().keepOnDiskSwitch()->isChecked());
        QCOMPARE(f.card().keepOnDiskSwitch()->text(),
                 QStringLiteral("Keep captured traffic on disk"));
        QVERIFY(f.card().privacyText()->isVisible());
        QVERIFY(f.card().privacyText()->text().contains(QStringLiteral("cookies and tokens")));
        QVERIFY(f.card().privacyText()->text().contains(QStringLiteral("packet capture")));
        QCOMPARE(f.card().maxBytesField()->text(), QString()); // automatic
        QCOMPARE(f.card().maxAgeField()->text(), QStringLiteral("7"));
        QCOMPARE(f.card().bodyLimitField()->text(), QStringLiteral("10 MB"));
        // The element type is spelled out because a check box pointer and line edit pointers have
        // no common type to deduce.
        for (QWidget* control : std::initializer_list<QWidget*>{f.card().keepOnDiskSwitch(),
                                                                f.card().maxBytesField(),
                                                                f.card().maxAgeField(),
                                                                f.card().bodyLimitField()})
            QVERIFY(!control->accessibleName().isEmpty());
        QVERIFY(f.card().errorText()->isHidden());
    }

    // Each field: accepted values reach the settings and the state file; refused ones show
    // why, keep the typed text and change nothing.
    void typedValuesAreAppliedOrRefusedWithTheReason()
    {
        // One fixture serves all the cases, so each starts from what the one before left: "a lot"
        // is refused while 5 GB is set, and the empty text then clears those 5 GB.
        Fixture f;
        struct Case
        {
            const char* what;
            // A pointer to the accessor, not to a widget, so the table can be written without a
            // card and is resolved against the fixture's card in the loop.
            QLineEdit* (SessionsCard::*field)() const noexcept;
            const char* typed;
            // Nothing: refused with this message.
            std::function<bool(const ProxyConfiguration&)> applied;
            // Null for accepted cases. It is read only when applied is empty.
            const char* refusal;
        };
        const Case cases[] = {
            {"a size limit",
             &SessionsCard::maxBytesField,
             "5 GB",
             [](const ProxyConfiguration& c) { return c.sessionsMaxBytes == 5 * kGB; },
             nullptr},
            {"a size that is not one",
             &SessionsCard::maxBytesField,
             "a lot",
             nullptr,
             "Enter a size such as 20 GB or 500 MB."},
            {"back to automatic",
             &SessionsCard::maxBytesField,
             "",
             [](const ProxyConfiguration& c) { return !c.sessionsMaxBytes.has_value(); },
             nullptr},
            {"two days",
             &SessionsCard::maxAgeField,
             "2",
             [](const ProxyConfiguration& c) { return c.sessionsMaxAgeDays == 2; },
             nullptr},
            {"no days",
             &SessionsCard::maxAgeField,
             "0",
             nullptr,
             "Enter a number of days from 1 to 3650."},
            {"2 GB of each body on disk",
             &SessionsCard::bodyLimitField,
             "2 GB",
             [](const ProxyConfiguration& c) { return c.maxCapturedBodyBytes == 2 * kGB; },
             nullptr},
            {"more than 4 GB of a body",
             &SessionsCard::bodyLimitField,
             "5 GB",
             nullptr,
             "Keep at most 4 GB of each body."},
        };
        for (const Case& c : cases) {
            QLineEdit* field = (f.card().*c.field)();
            // Must be a copy. configuration() returns a reference to the live settings, and
            // comparing that with itself would pass whatever the card changed.
            const ProxyConfiguration before = f.configuration();
            f.type(field, QString::fromUtf8(c.typed));
            // A std::function made from nullptr tests as false, which sends the case to the
            // refusal checks.
            if (c.applied) {
                QVERIFY2(c.applied(f.configuration()), c.what);
                // After a refused case this also proves that a good value takes the old message
                // away, as "" does after "a lot".
                QVERIFY2(f.card().errorText()->isHidden(), c.what);
            } else {
                QVERIFY2(f.configuration() == before, c.what);
                QVERIFY2(!f.card().errorText()->isHidden(), c.what);
                QCOMPARE(f.card().errorText()->text(), QString::fromUtf8(c.refusal));
                QCOMPARE(field->text(), QString::fromUtf8(c.typed));
            }
        }
        // The spy starts after the last edit and counts only saves signalled from here on. This
        // relies on the settings being written later from the event loop, which QTRY_VERIFY keeps
        // running.
        QSignalSpy saved(&f.model->settings(), &Settings::saved);
        QTRY_VERIFY(saved.count() >= 1);
        const auto state = f.setup.readState();
        QVERIFY(state);
        // What is left after all the cases: 5 GB was cleared again, "0" left the 2 days alone, and
        // the refused "5 GB" left the body limit at 2 GB.
        QCOMPARE(state->configuration.sessionsMaxBytes, std::nullopt);
        QCOMPARE(state->configuration.sessionsMaxAgeDays, std::int64_t(2));
        QCOMPARE(state->configuration.maxCapturedBodyBytes, 2 * kGB);
    }

    // Off: memory only, and each body back within what memory allows; the caption follows.
    void turningTheSwitchOffLowersTheBodyLimit()
    {
        Fixture f;
        // Starts at 1 GB, far above the 10 MB expected after the click, so the lowering cannot be
        // mistaken for the default.
        QVERIFY(f.model->settings().setCheckedMaxCapturedBodyBytes(kGB));
        f.card().keepOnDiskSwitch()->click();
        QVERIFY(!f.configuration().keepTrafficOnDisk);
        QCOMPARE(f.configuration().maxCapturedBodyBytes, 10 * kMB);
        QCOMPARE(f.card().bodyLimitField()->text(), QStringLiteral("10 MB"));
        // 20 MB is under the 4 GB allowed with the disk in use, so its refusal shows that the
        // ceiling itself moved with the switch.
        f.type(f.card().bodyLimitField(), QStringLiteral("20 MB"));
        QVERIFY(f.card().errorText()->text().startsWith(QStringLiteral("Keep at most 10 MB")));
        QCOMPARE(f.configuration().maxCapturedBodyBytes, 10 * kMB);
    }
};

QTEST_MAIN(SessionsCardTest)
#include "SessionsCardTest.moc"
