// Where the window's file dialogs open: the user's home, then the folder last chosen in; never
// the process's working folder. The real dialogs are opened (Qt's own, offscreen) and read.

#include "Views/common/DialogFolder.h"

#include "AppModelFixture.h"
#include "Views/detail/BodyView.h"
#include "Views/setup/SetupHooks.h"
#include "Views/traffic/HarFiles.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

using namespace qg;
using namespace qgtest;

namespace {

// Runs open (which shows a modal file dialog and waits for it) and answers the dialog: with
// the file name in its folder, or cancels when it is empty. Returns the folder it opened in.
QString answerDialog(const std::function<void()>& open, const QString& fileName = {})
{
    QString shownFolder;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll.stop();
        shownFolder = dialog->directory().absolutePath();
        if (fileName.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectFile(fileName);
        // QFileDialog hides its accept(); through QDialog it is the same slot.
        static_cast<QDialog*>(dialog)->accept();
    });
    poll.start();
    open();
    return shownFolder;
}

} // namespace

class DialogFolderTest final : public QObject
{
    Q_OBJECT

    QTemporaryDir home_;
    QTemporaryDir workingFolder_;
    QByteArray savedHome_;
    QString savedWorkingFolder_;

    struct Dialog
    {
        QString name;
        // Opens the dialog; it is answered by answerDialog.
        std::function<void(QWidget* parent)> open;
    };

    std::vector<Dialog> dialogs(AppModel& model, BodyView& body)
    {
        return {
            {QStringLiteral("HAR import"),
             [&model](QWidget* parent) { harfiles::importFile(model, parent); }},
            {QStringLiteral("certificate export"),
             [](QWidget* parent) {
                 SetupHooks::system().chooseExportPath(parent,
                                                       QStringLiteral("quillgate-root-ca.pem"));
             }},
            {QStringLiteral("body save"), [&body](QWidget*) { body.saveButton()->click(); }},
        };
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(home_.isValid() && workingFolder_.isValid());
        savedHome_ = qgetenv("HOME");
        savedWorkingFolder_ = QDir::currentPath();
        qputenv("HOME", home_.path().toLocal8Bit());
        QVERIFY(QDir::setCurrent(workingFolder_.path()));
    }
    void cleanupTestCase()
    {
        qputenv("HOME", savedHome_);
        QDir::setCurrent(savedWorkingFolder_);
    }
    void init() { dialogfolder::reset(); }

    void startFolder()
    {
        QCOMPARE(dialogfolder::start(), QDir::homePath());
        QCOMPARE(dialogfolder::proposed(QStringLiteral("body.bin")),
                 QDir::home().filePath(QStringLiteral("body.bin")));
        QTemporaryDir chosen;
        dialogfolder::remember(QDir(chosen.path()).filePath(QStringLiteral("a.har")));
        QCOMPARE(dialogfolder::start(), chosen.path());
        // A cancelled dialog leaves the folder as it was.
        dialogfolder::remember(QString());
        QCOMPARE(dialogfolder::start(), chosen.path());
        // A folder removed since goes back to home.
        QVERIFY(chosen.remove());
        QCOMPARE(dialogfolder::start(), QDir::homePath());
    }

    // Each dialog opens in home first, not in the working folder; once a file was chosen in a
    // folder, every dialog opens there.
    void dialogsOpenInHomeThenTheLastFolder()
    {
        ModelSetup setup;
        std::unique_ptr<AppModel> model = setup.makeModel();
        QWidget window;
        window.resize(600, 400);
        window.show();
        BodyView body;
        body.setBody(Bytes(std::string("\x01\x02\x03", 3)),
                     HeaderList{{"Content-Type", "application/octet-stream"}},
                     false);
        QTRY_COMPARE(body.content(), BodyView::Content::binary);

        for (const Dialog& dialog : dialogs(*model, body)) {
            dialogfolder::reset();
            QCOMPARE(answerDialog([&] { dialog.open(&window); }), home_.path());
        }

        QTemporaryDir elsewhere;
        const QString saved = QDir(elsewhere.path()).filePath(QStringLiteral("cert.pem"));
        QCOMPARE(answerDialog([&] { dialogs(*model, body)[1].open(&window); }, saved),
                 home_.path());
        for (const Dialog& dialog : dialogs(*model, body))
            QCOMPARE(answerDialog([&] { dialog.open(&window); }), elsewhere.path());
    }
};

QTEST_MAIN(DialogFolderTest)
#include "DialogFolderTest.moc"
