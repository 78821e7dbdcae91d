/*
 * Drives the Focus section as a user would, by typing, clicking and reading rows, and checks that
 * the view, the stored settings and the proxy's state agree. Each test builds its own Fixture, so
 * no hosts, traffic or refusals carry over between tests. Changes go both ways: through the
 * widgets into the settings, and from the settings, the session and the refusal counts back into
 * the lists. The list of seen hosts catches up on a later turn of the event loop, so tests either
 * refresh its model by hand or wait with QTRY_ macros.
 */
#include "Views/focus/FocusView.h"

#include "AppModelFixture.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "SectionScenes.h"
#include "Views/common/EmptyRowListView.h"
#include "Views/focus/FocusContent.h"
#include "Views/focus/models/SeenHostsModel.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;

// The Focus section on a real model over a scratch data folder.
class FocusViewTest final : public QObject
{
    Q_OBJECT

  private:
    // Member order matters: the view is built on the model and the tester on the view's list
    // model, and destruction runs the other way, so neither outlives what it refers to.
    struct Fixture
    {
        ModelSetup setup;
        std::unique_ptr<AppModel> model = setup.makeModel();
        std::unique_ptr<FocusView> view = std::make_unique<FocusView>(*model);
        // Watches the seen-hosts model for the whole test. In Fatal mode a wrong row signal or an
        // inconsistent index ends the program at the change that caused it, so every test here
        // also checks the model's own bookkeeping.
        QAbstractItemModelTester tester{view->content()->seenHostsModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal};
        FocusContent& content() const { return *view->content(); }
        std::vector<std::string> hosts() const
        {
            return model->settings().configuration().focusHosts;
        }
        // Reads the list as the user sees it. Host rows carry their host in Qt::UserRole; the
        // placeholder row has no such data, so its item text is taken instead.
        QStringList focusRows() const
        {
            QStringList rows;
            QListWidget* list = content().focusList();
            for (int i = 0; i < list->count(); ++i) {
                QListWidgetItem* item = list->item(i);
                rows << (item->data(Qt::UserRole).isValid() ? item->data(Qt::UserRole).toString()
                                                            : item->text());
            }
            return rows;
        }
        // Puts one started transaction into the session, as traffic would, then refreshes the
        // model directly so that the caller can read the rows at once without running the event
        // loop.
        void seen(const std::string& host, bool tunnel)
        {
            model->session().apply(
                HTTPTransactionEvent::started(scenes::transaction(host, tunnel)));
            content().seenHostsModel()->refresh();
        }
        // Finds a host by its text because rows move as counts change. An unknown host gives an
        // invalid index, whose data reads as false or as an empty string. Look the row up again
        // after each change instead of keeping the index.
        QModelIndex seenRow(const QString& host) const
        {
            SeenHostsModel* m = content().seenHostsModel();
            for (int i = 0; i < m->rowCount(); ++i) {
                if (m->index(i).data().toString() == host)
                    return m->index(i);
            }
            return {};
        }
    };

  private slots:
    void initTestCase() { scenes::useScheme(false); }

    void typedForms_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored"); // empty: nothing added
        QTest::addColumn<bool>("addEnabled");
        // Scheme, port, path and query are dropped and the host is put in lower case, so a pasted
        // base URL becomes a plain host entry.
        QTest::newRow("base URL with scheme and path")
            << "HTTPS://API.Example.com:8443/v1/users?x=1"
            << "api.example.com" << true;
        QTest::newRow("bare host") << "shop.example"
                                   << "shop.example" << true;
        // Blanks around the text are trimmed, but the leading "*." is part of the entry and stays.
        QTest::newRow("wildcard kept") << " *.cdn.example "
                                       << "*.cdn.example" << true;
        QTest::newRow("only spaces") << "   "
                                     << "" << false;
        // Nothing is left once the scheme is taken off, so this counts as empty although the field
        // holds text.
        QTest::newRow("only a scheme") << "https://"
                                       << "" << false;
    }
    // Return adds the text as typed (the model normalises it) and empties the field, even while
    // "Add" is disabled; typing the same again adds nothing.
    void typedForms()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, addEnabled);
        Fixture f;
        QLineEdit* field = f.content().hostField();
        QVERIFY(field->placeholderText().contains(QStringLiteral(" or https://")));
        QVERIFY(!f.content().addButton()->isEnabled());
        QTest::keyClicks(field, typed);
        // newHost() holds the raw text, spaces and capitals included; it is cleaned up only when
        // it is added.
        QCOMPARE(f.view->newHost(), typed);
        QCOMPARE(f.content().addButton()->isEnabled(), addEnabled);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(field->text(), QString());
        QCOMPARE(f.view->newHost(), QString());
        const std::vector<std::string> expected =
            stored.isEmpty() ? std::vector<std::string>{}
                             : std::vector<std::string>{stored.toStdString()};
        QCOMPARE(f.hosts(), expected);
        // The proxy has it at once.
        QCOMPARE(f.model->state()->configuration().focusHosts, expected);

        // The second round adds through the button where it is enabled, so both ways in are
        // covered. A disabled button ignores clicks, so those rows use Return again. The host list
        // must come out unchanged, without a duplicate.
        QTest::keyClicks(field, typed);
        if (addEnabled)
            QTest::mouseClick(f.content().addButton(), Qt::LeftButton);
        else
            QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(f.hosts(), expected);
        QCOMPARE(field->text(), QString());
    }

    void focusListRowsAndRemoval()
    {
        Fixture f;
        const QString empty =
            QStringLiteral("No hosts yet. Add one above or pick from the hosts seen on the right.");
        QCOMPARE(f.focusRows(), QStringList{empty});
        f.model->settings().addFocusHost(QStringLiteral("b.example"));
        f.model->settings().addFocusHost(QStringLiteral("a.example"));
        QCOMPARE(f.focusRows(), (QStringList{"b.example", "a.example"})); // stored order
        // Rows of the earlier list go with the next turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Counting the buttons makes sense only after the deferred deletions have run: a button
        // from the one-row list shown after the first host could otherwise still be found, giving
        // 3 instead of 2.
        auto buttons = f.content().focusList()->findChildren<QToolButton*>();
        QCOMPARE(buttons.size(), 2);
        for (QToolButton* b : buttons)
            QCOMPARE(b->toolTip(), QStringLiteral("Remove"));
        // The first row's button removes exactly that entry.
        QListWidget* list = f.content().focusList();
        // The item and its widget are fetched anew for each click, since a removal changes the
        // rows: b.example is row 0 first, then a.example takes its place.
        list->itemWidget(list->item(0))->findChild<QToolButton*>()->click();
        QCOMPARE(f.hosts(), std::vector<std::string>{"a.example"});
        list->itemWidget(list->item(0))->findChild<QToolButton*>()->click();
        QVERIFY(f.hosts().empty());
        QCOMPARE(f.focusRows(), QStringList{empty});
    }

    void scopeAndWarning()
    {
        Fixture f;
        // isVisible() is true only when all parents are shown too, so without this the later check
        // for a visible warning could not pass.
        f.view->show();
        QLabel* warning = f.content().allHostsWarning();
        QVERIFY(f.content().focusedOnlyChoice()->isChecked());
        QVERIFY(!warning->isVisible());
        QCOMPARE(f.content().allHostsChoice()->text(), QStringLiteral("All hosts"));
        QCOMPARE(f.content().focusedOnlyChoice()->text(),
                 QStringLiteral("Focused hosts only (recommended)"));
        f.content().allHostsChoice()->click();
        // Both copies are checked: the stored settings and the configuration that the proxy's
        // state holds.
        QCOMPARE(f.model->settings().configuration().interceptScope, QuillgateScope::allHosts);
        QCOMPARE(f.model->state()->configuration().interceptScope, QuillgateScope::allHosts);
        QVERIFY(warning->isVisible());
        f.content().focusedOnlyChoice()->click();
        QCOMPARE(f.model->settings().configuration().interceptScope, QuillgateScope::focusedHosts);
        QVERIFY(!warning->isVisible());
    }

    // The HTTP/2 offer: on by default, and the box goes both ways with the settings (which the
    // proxy reads for each new tunnel).
    void http2Offer()
    {
        Fixture f;
        f.view->show();
        QCheckBox* box = f.content().http2Choice();
        QCOMPARE(box->accessibleName(), QStringLiteral("Offer HTTP/2 to apps on decrypted hosts"));
        QVERIFY(box->isChecked());
        box->click();
        QCOMPARE(f.model->settings().configuration().offerHttp2, false);
        QCOMPARE(f.model->state()->configuration().offerHttp2, false);
        // The other direction: the setting is changed behind the view's back, and the box has to
        // follow without a click.
        f.model->settings().setOfferHttp2(true);
        QVERIFY(box->isChecked());
    }

    // A covered subdomain shows the checkmark; removing the covering entry brings the plus
    // button back, and the plus button focuses the host.
    void checkmarkTurnsIntoPlus()
    {
        Fixture f;
        f.view->resize(1000, 600);
        f.view->show();
        // The clicks below aim at rectangles inside the list, so the window must have its size and
        // layout before they are asked for.
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        f.model->settings().addFocusHost(QStringLiteral("shop.example"));
        f.seen("api.shop.example", false);
        f.seen("other.example", false);
        f.content().seenHostsModel()->refresh();
        // FocusedRole means covered by an entry, not listed itself: shop.example covers
        // api.shop.example, while other.example matches nothing.
        QVERIFY(f.seenRow("api.shop.example").data(SeenHostsModel::FocusedRole).toBool());
        QVERIFY(!f.seenRow("other.example").data(SeenHostsModel::FocusedRole).toBool());

        f.model->settings().removeFocusHost(QStringLiteral("shop.example"));
        f.content().seenHostsModel()->refresh();
        // The host stays in the list after its entry is gone, since it comes from the traffic;
        // only its focused mark goes.
        const QModelIndex api = f.seenRow("api.shop.example");
        QVERIFY(!api.data(SeenHostsModel::FocusedRole).toBool());

        // The checkmark of a covered host is not a button: a click there adds nothing.
        QTest::mouseClick(f.content().seenHostsList()->viewport(),
                          Qt::LeftButton,
                          {},
                          f.content().seenHostButtonRect(api.row()).center());
        // With shop.example removed, the row offered the plus button, and the click stored the
        // row's own host. The entry is the subdomain, not the parent that covered it before.
        QCOMPARE(f.hosts(), std::vector<std::string>{"api.shop.example"});
        f.content().seenHostsModel()->refresh();
        QVERIFY(f.seenRow("api.shop.example").data(SeenHostsModel::FocusedRole).toBool());
        // The same place is clicked again, now that the row shows the checkmark; an unchanged
        // count proves that the click neither adds nor removes an entry.
        const int before = int(f.hosts().size());
        QTest::mouseClick(
            f.content().seenHostsList()->viewport(),
            Qt::LeftButton,
            {},
            f.content().seenHostButtonRect(f.seenRow("api.shop.example").row()).center());
        QCOMPARE(int(f.hosts().size()), before);
    }

    void seenHostsRows()
    {
        Fixture f;
        EmptyRowListView* list = f.content().seenHostsList();
        QVERIFY(list->showsEmptyRow());
        QCOMPARE(list->emptyText(),
                 QStringLiteral("Nothing seen yet. Start using the app you want to debug."));
        // pinned.example comes first in time but ends with 2 requests against 3, so the order
        // checked below can only come from the counts.
        f.seen("pinned.example", true);
        f.seen("pinned.example", false); // tunnelled once, later decrypted: stays grey
        f.seen("open.example", false);
        f.seen("open.example", false);
        f.seen("open.example", false);
        QVERIFY(!list->showsEmptyRow());
        SeenHostsModel* m = f.content().seenHostsModel();
        QCOMPARE(m->rowCount(), 2);
        QCOMPARE(m->index(0).data().toString(), QStringLiteral("open.example")); // largest first
        QCOMPARE(m->index(0).data(SeenHostsModel::CountRole).toString(), QStringLiteral("3"));
        QCOMPARE(m->index(0).data(SeenHostsModel::EncryptedRole).toBool(), false);
        // Tunnelled and decrypted requests count together: one of each makes 2. A single tunnel is
        // enough to keep EncryptedRole set.
        QCOMPARE(m->index(1).data(SeenHostsModel::CountRole).toString(), QStringLiteral("2"));
        QCOMPARE(m->index(1).data(SeenHostsModel::EncryptedRole).toBool(), true);

        // New traffic reaches the list on the next turn of the event loop, without a call.
        f.model->session().apply(
            HTTPTransactionEvent::started(scenes::transaction("open.example", false)));
        // The event went straight to the session, without the refresh that seen() does, so the
        // macro has to run the event loop until the count moves from 3 to 4.
        QTRY_COMPARE(m->index(0).data(SeenHostsModel::CountRole).toString(), QStringLiteral("4"));

        f.model->session().clear();
        QTRY_COMPARE(m->rowCount(), 0);
        QVERIFY(list->showsEmptyRow());
    }

    void refusedCertificateNote()
    {
        Fixture f;
        f.view->resize(1000, 600);
        f.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.view.get()));
        // One wildcard covers every host of this test, including those that only refuse, so
        // FocusedRole can be expected in all rows below.
        f.model->settings().addFocusHost(QStringLiteral("*.example"));
        f.seen("busy.example", false);
        f.seen("busy.example", false);
        f.seen("pinned.example", false);
        // The server hands out this object, and the reference stays good for the test because the
        // fixture's model lives that long. Refusals are recorded here, apart from the session's
        // traffic.
        RefusedCertificates& counts = *f.model->server()->refusedCertificates();
        SeenHostsModel* m = f.content().seenHostsModel();
        // Counted on the engine's side; the rows follow on a later turn, without a call.
        counts.record("pinned.example");
        for (int i = 0; i < 3; ++i)
            counts.record("nothing-got-through.example");
        counts.record("once.example");
        // Two hosts have traffic and two only refused, which makes four rows. pinned.example is in
        // both groups but gets a single row.
        QTRY_COMPARE(m->rowCount(), 4);

        struct Row
        {
            const char* host;
            const char* count;
            QString note;
        };
        // The shared end of each note; only the number and "connection" or "connections" in front
        // of it differ.
        const QString tail = QStringLiteral(
            " refused Quillgate's certificate: the app pins its certificate, or the device does "
            "not trust the root yet");
        // Hosts that refused every connection first, most refusals first; then the seen hosts in
        // their order, the one with a refusal marked where it stands.
        const Row rows[] = {
            {"nothing-got-through.example", "0", QStringLiteral("3 connections") + tail},
            {"once.example", "0", QStringLiteral("1 connection") + tail},
            {"busy.example", "2", QString()},
            {"pinned.example", "1", QStringLiteral("1 connection") + tail},
        };
        for (int i = 0; i < 4; ++i) {
            const QModelIndex at = m->index(i);
            QCOMPARE(at.data().toString(), QString::fromLatin1(rows[i].host));
            QCOMPARE(at.data(SeenHostsModel::CountRole).toString(),
                     QString::fromLatin1(rows[i].count));
            QCOMPARE(at.data(SeenHostsModel::RefusedNoteRole).toString(), rows[i].note);
            QVERIFY(at.data(SeenHostsModel::FocusedRole).toBool());
            // The note must also be in the accessible description, so that a screen reader gives
            // the reason and not only the picture.
            if (!rows[i].note.isEmpty())
                QVERIFY(at.data(Qt::AccessibleDescriptionRole).toString().contains(rows[i].note));
        }

        // A row with the note is taller, and the note wraps instead of running off the row.
        EmptyRowListView* list = f.content().seenHostsList();
        // Row 2 is busy.example, the only one without a note, so it gives the plain height to
        // compare with.
        const int plain = list->visualRect(m->index(2)).height();
        const int noted = list->visualRect(m->index(0)).height();
        QVERIFY2(noted > plain, qPrintable(QStringLiteral("%1 vs %2").arg(noted).arg(plain)));
        // At 260 pixels the note needs more lines, so the row must grow beyond its earlier height.
        // The new layout may come on a later turn, hence the waiting check.
        list->resize(260, list->height());
        QTRY_VERIFY(list->visualRect(m->index(0)).height() > noted);

        // More refusals move the count in place.
        counts.record("pinned.example");
        // The row is looked up again on each try, so the check holds even if the update moves or
        // rebuilds rows.
        QTRY_COMPARE(f.seenRow(QStringLiteral("pinned.example"))
                         .data(SeenHostsModel::RefusedNoteRole)
                         .toString(),
                     QStringLiteral("2 connections") + tail);

        // Clearing the session clears the notes, and the rows of hosts that only refused.
        f.model->session().clear();
        // Waiting for zero rows covers both sources: rows from traffic and rows that exist only
        // because of refusals. The counts themselves must be empty too, or the next refresh could
        // bring those rows back.
        QTRY_COMPARE(m->rowCount(), 0);
        QVERIFY(counts.counts().empty());
    }

    void titleAndFreshField()
    {
        Fixture f;
        QCOMPARE(f.view->windowTitle(), QStringLiteral("Focus"));
        // The text is typed but not added, so it lives only in this view. A second view on the
        // same model must start with an empty field, which shows that unfinished input is not kept
        // in the model.
        QTest::keyClicks(f.content().hostField(), QStringLiteral("typed.example"));
        FocusView again(*f.model);
        QCOMPARE(again.content()->hostField()->text(), QString());
    }

    // Both slots take their scenes from focusScenes(), so a scene added there gets its row and its
    // picture without a change here.
    void screenshots_data() { scenes::addRows(scenes::focusScenes()); }
    void screenshots() { scenes::shootRow(scenes::focusScenes()); }
};

QTEST_MAIN(FocusViewTest)
#include "FocusViewTest.moc"
