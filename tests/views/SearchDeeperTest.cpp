// "Search deeper" beside the traffic search field: offered for texts it would change, bound to
// the list's deep search, applied by the memory-only store, and the progress and cancel of a
// real search of a session on disk followed to its end.

#include "Model/SessionSearchRunner.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "TextSearchRows.h"
#include "TrafficSection.h"
#include "Views/traffic/SearchDeeperControls.h"
#include "Views/traffic/TrafficFilterBar.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using namespace qgtest;

class SearchDeeperTest : public QObject
{
    Q_OBJECT

  private slots:
    void offeredForTextsItWouldChange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("offered");

        QTest::newRow("empty") << "" << false;
        QTest::newRow("plain words") << "checkout" << true;
        QTest::newRow("a header term") << "header:gzip" << true;
        QTest::newRow("a body term beside a key") << "method:post body:error" << true;
        QTest::newRow("keys on rows only") << "method:get status:4xx" << false;
        QTest::newRow("an unusable body term only") << "body:" << false;
    }

    void offeredForTextsItWouldChange()
    {
        QFETCH(QString, text);
        QFETCH(bool, offered);
        TrafficSection section;
        SearchDeeperControls& controls = *section.content().filterBar()->searchDeeper();
        QTest::keyClicks(section.content().filterBar()->searchField(), text);
        QCOMPARE(controls.deeperButton()->isVisible(), offered);
        QVERIFY(!controls.progressBar()->isVisible());
        QVERIFY(!controls.cancelButton()->isVisible());
    }

    // The memory-only store applies the deeper filter at once: a word past a body's first 4 KB
    // shows its row only after "Search deeper", and a new text starts shallow again.
    void searchDeeperReachesPastTheFirst4KB()
    {
        TrafficSection section;
        for (const auto& t : texttest::rows())
            section.store().apply(HTTPTransactionEvent::started(t));
        TrafficFilterBar& bar = *section.content().filterBar();
        QToolButton& deeper = *bar.searchDeeper()->deeperButton();
        QCOMPARE(deeper.accessibleName(), QStringLiteral("Search deeper"));
        QTest::keyClicks(bar.searchField(), QStringLiteral("body:late-word"));
        QTRY_COMPARE(section.rows().rowCount(), 0);
        QVERIFY(deeper.isVisible());
        QVERIFY(!deeper.isChecked());
        QTest::mouseClick(&deeper, Qt::LeftButton);
        QVERIFY(section.list().deepSearch());
        QVERIFY(deeper.isChecked());
        QTRY_COMPARE(section.rows().rowCount(), 1);
        QCOMPARE(section.rows().transactionAt(0)->request.path, std::string("/long"));
        // Unchecked: back to the first 4 KB.
        QTest::mouseClick(&deeper, Qt::LeftButton);
        QVERIFY(!section.list().deepSearch());
        QTRY_COMPARE(section.rows().rowCount(), 0);
        QTest::mouseClick(&deeper, Qt::LeftButton);
        QTest::keyClicks(bar.searchField(), QStringLiteral(" "));
        QVERIFY(!section.list().deepSearch());
        QVERIFY(!deeper.isChecked());
    }

    // A search of a session on disk: the bar and the cancel button show while it runs and go
    // when it ends, whether it finished or was cancelled from the bar.
    void followsARunnersProgressAndCancels()
    {
        QTemporaryDir root;
        auto folder = sessionFolder::create(root.path().toStdString());
        QVERIFY(folder);
        {
            SessionWriterOptions options;
            options.searchBlockBytes = 1024;
            auto writer = SessionWriter::open(*folder, options);
            QVERIFY(writer);
            for (int n = 0; n < 300; ++n)
                (*writer)->submit(HTTPTransactionEvent::started(
                    texttest::row(n, "GET", "/n", "text/plain", "a body of text")));
        }
        TrafficSection section;
        SearchDeeperControls& controls = *section.content().filterBar()->searchDeeper();
        QCOMPARE(controls.progressBar()->accessibleName(), QStringLiteral("Search progress"));
        QCOMPARE(controls.cancelButton()->accessibleName(), QStringLiteral("Cancel search"));
        SessionSearchRunner runner;
        controls.follow(runner);
        QSignalSpy finished(&runner, &SessionSearchRunner::finished);
        QSignalSpy progress(&runner, &SessionSearchRunner::progress);
        const QString path = QString::fromStdString(folder->string());

        runner.start(TrafficFilter::parse("body:text"), path, SessionSearchRunner::Session::saved);
        QVERIFY(finished.wait(30000));
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toDouble(), 1.0);
        QVERIFY(!controls.showsProgress());

        // Shown from the start, before any progress arrives.
        runner.start(TrafficFilter::parse("body:text"), path, SessionSearchRunner::Session::saved);
        QVERIFY(controls.progressBar()->isVisible());
        QVERIFY(controls.cancelButton()->isVisible());
        QTest::mouseClick(controls.cancelButton(), Qt::LeftButton);
        QVERIFY(finished.wait(30000));
        QVERIFY(!runner.isRunning());
        QVERIFY(!controls.progressBar()->isVisible());
        QVERIFY(!controls.cancelButton()->isVisible());
    }
};

QTEST_MAIN(SearchDeeperTest)
#include "SearchDeeperTest.moc"
