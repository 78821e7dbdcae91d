// HAR files through the window: the File menu's "Open HAR…" and "Export HAR…", the row menu's
// "Export as HAR…", with the file dialogs replaced by a chooser that names a scratch file. Then
// the search field: red with the reasons for terms it ignores, and values offered after a key.

#include "QuillgateCore/inspect/Har.h"
#include "Shell/QuillgateApp.h"
#include "TrafficScenes.h"
#include "TrafficSection.h"
#include "Views/common/PlatformWords.h"
#include "Views/detail/TransactionDetailView.h"
#include "Views/frame/ContentView.h"
#include "Views/setup/SetupView.h"
#include "Views/traffic/HarFiles.h"
#include "Views/traffic/TrafficFilterBar.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QtTest>

using namespace qg;
using namespace qgtest;

namespace {

// Path of a recorded HAR file below the folder named by QG_TEST_DATA. With the variable unset the
// path starts at /har, so the tests depend on the runner setting it.
QString fixture(const char* name)
{
    return qEnvironmentVariable("QG_TEST_DATA") + QStringLiteral("/har/") + QLatin1String(name);
}

// Every dialog answers with this path; the dialogs it was asked for are counted.
struct ChosenPath
{
    // Read anew for each dialog; an empty path plays the user's cancel.
    QString path;
    QList<harfiles::Dialog> asked;

    // The installed chooser keeps a pointer to this object, so it has to stay where it was built:
    // keep it as a local variable and don't copy it. There is one chooser for the whole process,
    // so two of these can't be in use at once.
    explicit ChosenPath(QString chosen) : path(std::move(chosen))
    {
        harfiles::setChooser([this](QWidget*, harfiles::Dialog dialog, const QString&) {
            asked << dialog;
            return path;
        });
    }
    // Takes the chooser out again, so that no later dialog calls into a destroyed object.
    ~ChosenPath() { harfiles::setChooser({}); }
};

// Reads an exported file with the same reader the import uses. A failed read comes back as a
// default HarImport without an error, so callers have to compare its entry count with what they
// exported.
HarImport readBack(const QString& path)
{
    auto read = Har::readFile(path.toStdString());
    if (!read)
        return {};
    return std::move(read.value());
}

// The schema check the core's suite runs, on one file.
std::pair<bool, QString> validate(const QString& file)
{
    // Gives whether the file passed, and what the script printed, which the caller shows when the
    // check fails.
    QProcess process;
    // Errors go into the same stream as normal output, so the one readAll below returns both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(
        QStringLiteral("/usr/bin/python3"),
        {qEnvironmentVariable("QG_TEST_DATA") + QStringLiteral("/har/validate-har.py"),
         qEnvironmentVariable("QG_SOURCE_DIR") + QStringLiteral("/third_party/har-schema"),
         file});
    // False after a minute, and also when the interpreter could not be started, so this message
    // can mean that python3 is absent.
    if (!process.waitForFinished(60000))
        return {false, QStringLiteral("validator did not finish")};
    // The exit code means something just after a normal exit, hence the test for a crash beside
    // it.
    return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
            QString::fromUtf8(process.readAll())};
}

// The recorder's file with the URL of its second entry taken out.
QByteArray damagedEntry(const QString& path)
{
    QFile file(path);
    // An unreadable fixture gives empty content, which then fails the caller's comparison of
    // stored rows.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    // Qt's JSON values are copies, so editing the request changes nothing in root by itself. Each
    // level is taken out on the way down and put back from the inside out: request, entry,
    // entries, log.
    QJsonObject log = root.value(QStringLiteral("log")).toObject();
    QJsonArray entries = log.value(QStringLiteral("entries")).toArray();
    // Index 1 counts from zero, which is why the alert is later expected to name log.entries[1].
    QJsonObject entry = entries.at(1).toObject();
    QJsonObject request = entry.value(QStringLiteral("request")).toObject();
    request.remove(QStringLiteral("url"));
    entry.insert(QStringLiteral("request"), request);
    entries.replace(1, entry);
    log.insert(QStringLiteral("entries"), entries);
    root.insert(QStringLiteral("log"), log);
    return QJsonDocument(root).toJson();
}

// Finds an action by its exact text, the ellipsis character included, among the menu's own actions
// and not inside submenus. Null when there is none, so callers check the result before using it.
QAction* actionNamed(QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// The HAR alert now on screen, or null. Hidden boxes are passed over, because a closed alert may
// still be a child of the window.
QMessageBox* openAlert(QWidget& window)
{
    for (auto* box : window.findChildren<QMessageBox*>(QStringLiteral("harAlert")))
        if (box->isVisible())
            return box;
    return nullptr;
}

// The application with its menus over a real model.
struct Application
{
    // Declared first and so destroyed last: the model is made from it, and the app is built on the
    // model.
    ModelSetup setup;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<QuillgateApp> app;

    Application()
    {
        model = setup.makeModel();
        // The server may be absent. Where there is one, its host list is narrowed to the local
        // machine before the application starts working with the model.
        if (model->server())
            model->server()->setHostAllowList(HostAllowList({"127.0.0.1", "localhost"}));
        app = std::make_unique<QuillgateApp>(*model);
        app->show();
        (void)QTest::qWaitForWindowExposed(&app->window());
    }
    ~Application()
    {
        // The app refers to the model, so it has to go first.
        app.reset();
        model.reset();
    }

    // Null while another section is showing. Ask again after each change of section instead of
    // keeping the pointer, since the view may have been replaced.
    TrafficView* traffic() { return qobject_cast<TrafficView*>(app->window().sectionView()); }
};

} // namespace

// Each test builds its own model, so row counts can be compared exactly. Tests of the menu bar use
// Application, with the whole window; those of the row menu and the search field use the lighter
// TrafficSection. A ChosenPath must be in place before a HAR action is triggered. Opening is
// checked straight after the trigger, while exporting runs in the background and has to be waited
// for.
class HarWindowTest final : public QObject
{
    Q_OBJECT

  private slots:
    // A message shows in the section where its action was taken: a HAR import's in the traffic
    // header, never in Setup's banner; a Setup action's in the banner, never as a traffic note.
    void messagesShowWhereTheActionWasTaken()
    {
        Application application;
        AppModel& model = *application.model;
        // Starting away from the traffic makes the import prove that it switches sections itself.
        model.setSelection(SidebarItem::setup);
        const ChosenPath chosen(fixture("playwright.har"));
        application.app->openHarAction()->trigger();
        QCOMPARE(model.lastActionSection(), SidebarItem::traffic);
        TrafficView* traffic = application.traffic();
        QVERIFY(traffic);
        // Kept so that the same text can be looked for in Setup further down.
        const QString opened = traffic->noteText();
        QVERIFY2(opened.startsWith(QStringLiteral("Opened ")), qPrintable(opened));

        model.setSelection(SidebarItem::setup);
        auto* setup = qobject_cast<SetupView*>(application.app->window().sectionView());
        QVERIFY(setup);
        // Asks whether the banner would show inside the setup view, whatever the state of the
        // windows around it.
        QVERIFY(!setup->banner()->isVisibleTo(setup));
        QVERIFY(!setup->visibleTexts().contains(opened));

        // The system proxy switched from the menu while the traffic list shows: its outcome is
        // Setup's banner's, not a note over the traffic.
        model.setSelection(SidebarItem::traffic);
        // Fetched again, because the section was changed twice since the last pointer was taken.
        traffic = application.traffic();
        QVERIFY(traffic);
        application.app->systemProxyAction()->trigger();
        const QString switched = platformText(PlatformText::Key::systemProxyNowOn);
        // The outcome may arrive after the trigger returns, so this polls. The expected text is
        // wrapped in an optional because both sides of the comparison need the same type.
        QTRY_COMPARE(model.lastActionMessage(), std::optional(switched));
        QCOMPARE(model.lastActionSection(), SidebarItem::setup);
        // Checked while the traffic is still selected, which is when a misplaced note would be
        // visible.
        QVERIFY(traffic->noteText() != switched);
        model.setSelection(SidebarItem::setup);
        setup = qobject_cast<SetupView*>(application.app->window().sectionView());
        QVERIFY(setup);
        QVERIFY(setup->banner()->isVisibleTo(setup));
        QVERIFY(setup->visibleTexts().contains(switched));
    }

    // Both recordings hold twelve entries, though they come from different tools, so the import is
    // tried on two writers' files.
    void openHarAddsImportedRows_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("entries");
        QTest::newRow("chrome-har-capturer") << fixture("chrome-har-capturer.har") << 12;
        QTest::newRow("playwright") << fixture("playwright.har") << 12;
    }
    void openHarAddsImportedRows()
    {
        QFETCH(QString, file);
        QFETCH(int, entries);
        Application application;
        // Opened from another section, the import shows the traffic it adds to.
        application.model->setSelection(SidebarItem::setup);
        const ChosenPath chosen(file);
        application.app->openHarAction()->trigger();
        // Exactly one dialog, and of the open kind; a second prompt would make the list longer.
        QVERIFY(chosen.asked == QList<harfiles::Dialog>{harfiles::Dialog::open});
        SessionStore& store = application.model->session();
        TrafficList& list = application.model->trafficList();
        // No wait here: the rows have to be stored by the time the trigger returns.
        QCOMPARE(store.count(), entries);
        QVERIFY(!openAlert(application.app->window()));
        TrafficView* traffic = application.traffic();
        QVERIFY(traffic);
        QCOMPARE(traffic->noteText(), *application.model->lastActionMessage());
        QVERIFY(traffic->noteText().startsWith(QStringLiteral("Opened %1 requests").arg(entries)));
        // Compared with the filtered list and not with the entry count, since the list's filters
        // may hide rows. The table may catch up a little later, hence the polling.
        QTRY_COMPARE(traffic->content()->tableModel()->rowCount(), int(list.filtered().size()));

        // Every row is marked in the detail header; the mock action and the bodies work, and an
        // imported request can be sent again like a captured one: both menus offer Replay and
        // Edit and Resend, enabled for these plain http entries, and nothing else sends.
        std::optional<TransactionPtr> withBody;
        for (const TransactionPtr& t : store.transactions()) {
            QVERIFY(store.isImported(t->id));
            // Keeps the first transaction whose response has a body, while the loop goes on to
            // check the import mark of the others.
            if (!withBody && t->response && !t->response->body.empty())
                withBody = t;
        }
        QVERIFY(withBody);
        store.setSelectedID((*withBody)->id);
        TransactionDetailView& detail = *traffic->content()->detail();
        // The detail pane follows the selection with a possible delay, and everything below reads
        // from it.
        QTRY_VERIFY(detail.transaction() == *withBody);
        QVERIFY(detail.captionTexts().contains(QStringLiteral("Imported")));
        QVERIFY(detail.showsMessage());
        // Made without a parent, so the test owns the menu and deletes it.
        std::unique_ptr<QMenu> menu(
            TrafficContent::rowMenu(*application.model, *withBody, nullptr));
        QVERIFY(actionNamed(*menu, QStringLiteral("Copy as cURL")));
        const QStringList sending{QStringLiteral("Replay"), QStringLiteral("Edit and Resend…")};
        for (QMenu* m : {menu.get(), detail.actionsMenu()}) {
            QStringList offered;
            for (QAction* action : m->actions()) {
                const QString text = action->text();
                // Picks actions by part of their text, so "Edit and Resend…" is caught by "send".
                // Any further action with such a word would lengthen the list and fail the
                // comparison below, which checks the order too.
                if (text.contains(QStringLiteral("send"), Qt::CaseInsensitive) ||
                    text.contains(QStringLiteral("replay"), Qt::CaseInsensitive)) {
                    offered << text;
                    QVERIFY2(action->isEnabled(), qPrintable(text));
                }
            }
            QCOMPARE(offered, sending);
        }
        // Last: the new rule opens in the mocks section, which replaces the traffic view.
        QVERIFY(detail.mockButton()->isEnabled());
        // Counted before the click, so the check holds whatever rules the model starts with.
        const auto rules = application.model->mocks().mockRules().size();
        detail.mockButton()->click();
        QCOMPARE(application.model->mocks().mockRules().size(), rules + 1);
    }

    void openHarReportsWhatItRefused_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("alertText");
        // Text that can't be parsed stores nothing, and the alert names the file.
        QTest::newRow("not JSON") << QByteArray("{ not json") << 0
                                  << QStringLiteral("Could not open broken.har");
        // One of twelve entries loses its URL, so eleven are stored: a bad entry costs itself and
        // not the rest of the file.
        QTest::newRow("one damaged entry")
            << damagedEntry(fixture("chrome-har-capturer.har")) << 11
            << QStringLiteral("Opened 11 requests from broken.har; 1 of 12 entries refused");
    }
    void openHarReportsWhatItRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, stored);
        QFETCH(QString, alertText);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("broken.har"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closed before the import so that the buffered content is on disk when the file is read.
        file.close();
        Application application;
        const ChosenPath chosen(path);
        application.app->openHarAction()->trigger();
        QCOMPARE(application.model->session().count(), stored);
        QMessageBox* alert = openAlert(application.app->window());
        // The alert can be examined here because it doesn't block the trigger; a modal loop would
        // keep the test from reaching this line.
        QVERIFY(alert);
        QVERIFY2(alert->text().startsWith(alertText), qPrintable(alert->text()));
        // The refused entry is named with its index and field.
        if (stored > 0)
            QVERIFY2(
                alert->informativeText().startsWith(QStringLiteral("log.entries[1].request.url")),
                qPrintable(alert->informativeText()));
        alert->close();
    }

    void exportHarWritesTheFilteredRows()
    {
        Application application;
        SessionStore& store = application.model->session();
        TrafficList& list = application.model->trafficList();
        // Tunnels are left in so that the search term decides what is filtered out.
        list.setHideTunnels(false);
        fillMixedTraffic(store, 120, 3);
        list.setSearchText(QStringLiteral("-method:DELETE"));
        const std::vector<TransactionPtr> shown = list.filtered();
        // Requests still in flight are not exported, so the expected count is that of the filtered
        // rows that have ended.
        std::size_t finished = 0;
        for (const TransactionPtr& t : shown)
            finished += t->state.isInFlight() ? 0 : 1;
        // Guards the test itself: something must be written and something left out, or an export
        // that ignored the filter could pass.
        QVERIFY(finished > 0 && finished < std::size_t(store.count()));

        QTemporaryDir folder;
        const ChosenPath chosen(folder.filePath(QStringLiteral("out.har")));
        application.app->exportHarAction()->trigger();
        QVERIFY(chosen.asked == QList<harfiles::Dialog>{harfiles::Dialog::save});
        // Written in the background, the window busy meanwhile.
        QVERIFY(application.model->work().isBusy());
        QCOMPARE(application.app->window().cursor().shape(), Qt::BusyCursor);
        // Polling runs the event loop, which lets the end of the background work reach the window.
        QTRY_VERIFY(!application.model->work().isBusy());
        QCOMPARE(application.app->window().cursor().shape(), Qt::ArrowCursor);
        QVERIFY(!openAlert(application.app->window()));
        const HarImport back = readBack(chosen.path);
        // Reading the file back shows that the importer accepts it; the schema check below judges
        // it independently of that reader.
        QCOMPARE(back.entryCount, finished);
        QVERIFY(back.refused.empty());
        QVERIFY(application.traffic()->noteText().startsWith(QStringLiteral("Exported ")));
        const auto [valid, output] = validate(chosen.path);
        QVERIFY2(valid, qPrintable(output));
    }

    void exportFailureIsAnAlert()
    {
        Application application;
        fillMixedTraffic(application.model->session(), 10, 1);
        QTemporaryDir folder;
        // The parent folders don't exist, so the write fails although the dialog gave a path.
        const ChosenPath chosen(folder.filePath(QStringLiteral("missing/folder/out.har")));
        application.app->exportHarAction()->trigger();
        QTRY_VERIFY(!application.model->work().isBusy());
        QMessageBox* alert = openAlert(application.app->window());
        QVERIFY(alert);
        QVERIFY2(alert->text().startsWith(QStringLiteral("Could not export out.har")),
                 qPrintable(alert->text()));
        alert->close();
    }

    // Both dialogs are asked and both return an empty path. Neither action may then leave a row, a
    // message or an alert.
    void cancelledDialogDoesNothing()
    {
        Application application;
        const ChosenPath chosen{QString()};
        application.app->openHarAction()->trigger();
        application.app->exportHarAction()->trigger();
        QCOMPARE(chosen.asked.size(), 2);
        QCOMPARE(application.model->session().count(), 0);
        QVERIFY(!application.model->lastActionMessage());
        QVERIFY(!openAlert(application.app->window()));
    }

    void rowMenuExportsOneTransaction()
    {
        TrafficSection section;
        section.list().setHideTunnels(false);
        fillMixedTraffic(section.store(), 60, 2);
        TransactionPtr finished, inFlight;
        // Takes the first completed request that is no tunnel and the first one in flight, the two
        // states in which the export action differs.
        for (const TransactionPtr& t : section.store().transactions()) {
            if (!finished && t->state.isCompleted() && !t->kind.isTunnel())
                finished = t;
            if (!inFlight && t->state.isInFlight())
                inFlight = t;
        }
        QVERIFY(finished && inFlight);

        // The menus are declared after the section, so they are deleted before the view they were
        // made for.
        std::unique_ptr<QMenu> idle(
            TrafficContent::rowMenu(*section.model, inFlight, section.view.get()));
        QAction* disabled = actionNamed(*idle, QStringLiteral("Export as HAR…"));
        QVERIFY(disabled);
        QVERIFY(!disabled->isEnabled());

        QTemporaryDir folder;
        const ChosenPath chosen(folder.filePath(QStringLiteral("one.har")));
        std::unique_ptr<QMenu> menu(
            TrafficContent::rowMenu(*section.model, finished, section.view.get()));
        const QList<QAction*> actions = menu->actions();
        QAction* exportHar = actionNamed(*menu, QStringLiteral("Export as HAR…"));
        QVERIFY(exportHar && exportHar->isEnabled());
        // After the copy actions, set apart by a divider.
        const qsizetype at = actions.indexOf(exportHar);
        // Looks at the action directly before the export, so the export can't be first in the
        // menu.
        QVERIFY(actions.at(at - 1)->isSeparator());
        QVERIFY(actions.indexOf(actionNamed(*menu, QStringLiteral("Copy as cURL"))) < at);
        exportHar->trigger();
        QTRY_VERIFY(!section.model->work().isBusy());
        const HarImport back = readBack(chosen.path);
        QCOMPARE(back.entryCount, std::size_t(1));
        // The count alone would not show that the right row was written, so the URL is compared as
        // well.
        QCOMPARE(QString::fromStdString(back.transactions.at(0).request.urlString()),
                 QString::fromStdString(finished->request.urlString()));
        QCOMPARE(section.view->noteText(), QStringLiteral("Exported 1 request to one.har"));
    }

    // Flagged are values their key can't use, such as "abc" for a status. "4xx" is accepted as a
    // class of codes, and "status abc" has no key at all, so it is searched as plain words.
    void fieldMarksIgnoredTerms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("flagged");
        QTest::newRow("bad status") << QStringLiteral("status-code:abc") << true;
        QTest::newRow("bad size among good terms")
            << QStringLiteral("method:GET larger-than:lots") << true;
        QTest::newRow("fixed") << QStringLiteral("status-code:404") << false;
        QTest::newRow("class") << QStringLiteral("status-code:4xx") << false;
        QTest::newRow("plain words") << QStringLiteral("status abc") << false;
    }
    void fieldMarksIgnoredTerms()
    {
        QFETCH(QString, text);
        QFETCH(bool, flagged);
        TrafficSection section;
        fillMixedTraffic(section.store(), 40, 1);
        TrafficFilterBar& bar = *section.content().filterBar();
        // Remembered while the field is plain, to show at the end that the problem text is gone
        // completely.
        const QString normalTip = bar.searchField()->toolTip();
        bar.searchField()->setFocus();
        // Typed key by key, so the field passes through unfinished terms; what counts is its state
        // after the last key.
        QTest::keyClicks(bar.searchField(), text);
        QCOMPARE(section.list().searchText(), text);
        QCOMPARE(bar.showsProblems(), flagged);
        if (flagged) {
            QCOMPARE(bar.searchField()->toolTip(), section.list().searchFilter().problemText());
            QVERIFY(!bar.searchField()->toolTip().isEmpty());
            // The ignored term filters nothing: only the good ones do.
            QTRY_COMPARE(section.rows().rowCount(), int(section.list().filtered().size()));
            // A bad term that matched nothing would empty the table and still agree with the
            // filtered list, so rows must remain.
            QVERIFY(section.rows().rowCount() > 0);
        }
        // Cleared (from the store, as the clear button does), the field is plain again.
        section.list().setSearchText(QString());
        QVERIFY(!bar.showsProblems());
        QCOMPARE(bar.searchField()->toolTip(), normalTip);
    }

    void completionOffersSeenValues()
    {
        TrafficSection section;
        section.list().setHideTunnels(false);
        fillMixedTraffic(section.store(), 200, 1);
        QString someHost;
        // Ends with the host of the last transaction, a value the completion must have seen.
        for (const TransactionPtr& t : section.store().transactions())
            someHost = QString::fromStdString(t->request.host);
        TrafficFilterBar& bar = *section.content().filterBar();
        QLineEdit* field = bar.searchField();
        field->setFocus();
        // Reads the completer's model on each call, so every check sees the current offer. The
        // cast is unchecked and relies on that model being a string list.
        auto offered = [&bar] {
            return static_cast<QStringListModel*>(bar.completer()->model())->stringList();
        };

        QTest::keyClicks(field, QStringLiteral("method:GET domain"));
        // The key without its colon offers nothing; the colon typed next is what brings up the
        // values.
        QVERIFY(offered().isEmpty());
        QTest::keyClicks(field, QStringLiteral(":"));
        // Offers hold the whole term, key and value, and not the bare host.
        QVERIFY2(offered().contains(QStringLiteral("domain:") + someHost),
                 qPrintable(offered().join(u' ')));
        QVERIFY(bar.completer()->popup()->isVisible());

        // Typing on narrows the values; choosing one replaces only the term being typed.
        QTest::keyClicks(field, someHost.left(3));
        for (const QString& candidate : offered())
            QVERIFY(candidate.contains(someHost.left(3), Qt::CaseInsensitive));
        QVERIFY(bar.completer()->popup()->isVisible());
        QAbstractItemView* popup = bar.completer()->popup();
        // The row in the string list is used as the row in the popup, so both must hold the same
        // entries in the same order.
        const int row = int(offered().indexOf(QStringLiteral("domain:") + someHost));
        QVERIFY(row >= 0);
        popup->setCurrentIndex(popup->model()->index(row, 0));
        // Sent to the popup and not to the field, as accepting the highlighted entry is the
        // popup's part.
        QTest::keyClick(popup, Qt::Key_Return);
        // The earlier "method:GET" is still there, and the next check shows that the list's search
        // followed the completed text.
        QCOMPARE(field->text(), QStringLiteral("method:GET domain:") + someHost);
        QCOMPARE(section.list().searchText(), field->text());
        bar.completer()->popup()->hide();

        // A plain word offers nothing.
        field->clear();
        QTest::keyClicks(field, QStringLiteral("items"));
        QVERIFY(offered().isEmpty());
    }
};

// Supplies main with the application object that widgets need. The moc output is included below
// because the test class is declared in this source file.
QTEST_MAIN(HarWindowTest)
#include "HarWindowTest.moc"
