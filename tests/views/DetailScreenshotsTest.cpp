// Renders the detail pane in each state that looks different, in the light and the dark
// palette, to PNG files for people to look at (QG_SCREENSHOT_DIR, else screenshots/ in the
// build folder; never the source tree). Checks what a picture alone would not tell: the pane
// is not blank and every icon-only button has a name and a tooltip.

#include "AppModelFixture.h"
#include "DetailScenes.h"
#include "Views/common/Theme.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/TransactionDetailView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QtTest>
#include <functional>

using namespace qg;
namespace scenes = qgtest::scenes;

namespace {

QString outputFolder()
{
    QString folder = qEnvironmentVariable("QG_SCREENSHOT_DIR");
    if (folder.isEmpty())
        folder = qEnvironmentVariable("QG_BINARY_DIR", QDir::currentPath()) + "/screenshots";
    QDir().mkpath(folder);
    return folder;
}

// Distinct colours in a picture: a blank or single-colour pane has one or two.
int colourCount(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    return static_cast<int>(colours.size());
}

} // namespace

class DetailScreenshotsTest final : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        theme::applyScheme(false);
        model_ = setup_.makeModel();
    }

    void render_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("scene");
        for (const char* scheme : {"light", "dark"})
            for (const char* scene : {"json",
                                      "json-raw",
                                      "request",
                                      "long-request",
                                      "image",
                                      "binary",
                                      "grpc",
                                      "tunnel",
                                      "failed",
                                      "inflight"})
                QTest::addRow("%s-%s", scheme, scene) << QString(scheme) << QString(scene);
    }
    void render()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, scene);
        theme::applyScheme(scheme == "dark");

        const std::map<QString, std::function<HTTPTransaction()>> makers{
            {"json", [] { return scenes::jsonResponse(); }},
            {"json-raw", [] { return scenes::jsonResponse(); }},
            {"request", [] { return scenes::inFlight(); }},
            // A URL and a header value far wider than the pane, without spaces to break at.
            {"long-request",
             [] {
                 HTTPTransaction t = scenes::jsonResponse();
                 t.request.path +=
                     "&session=" + std::string(260, 'a') + "&cursor=" + std::string(90, 'z');
                 t.request.headers.push_back(
                     {"Cookie", "sid=" + std::string(300, '0') + "; theme=dark"});
                 return t;
             }},
            {"image", scenes::imageResponse},
            {"binary", scenes::binaryResponse},
            {"grpc", scenes::grpcResponse},
            {"tunnel", [] { return scenes::tunnel(); }},
            {"failed", scenes::failed},
            {"inflight", scenes::inFlight},
        };
        TransactionDetailView view(*model_);
        // The right pane of the 1280 × 800 window beside the traffic table.
        view.resize(620, 740);
        if (scene == "request" || scene == "long-request")
            view.setPane(Pane::request);
        BodyView* body = view.messageView()->bodyView();
        QSignalSpy shown(body, &BodyView::bodyShown);
        view.setTransaction(std::make_shared<const HTTPTransaction>(makers.at(scene)()));
        if (body->content() == BodyView::Content::busy)
            QVERIFY(shown.wait(10000));
        if (scene == "json-raw")
            body->setPretty(false);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCoreApplication::processEvents();

        const QImage image = view.grab().toImage();
        QVERIFY(colourCount(image) > 8);
        const QString file =
            QStringLiteral("%1/detail-%2-%3.png").arg(outputFolder(), scene, scheme);
        QVERIFY(image.save(file));

        for (const QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(&view) || !button->text().isEmpty())
                continue;
            QVERIFY2(!button->accessibleName().isEmpty(), qPrintable(button->objectName()));
            QVERIFY2(!button->toolTip().isEmpty(), qPrintable(button->accessibleName()));
        }
        if (scheme == "light" && scene == "json")
            qInfo() << "pictures in" << outputFolder();
    }

  private:
    qgtest::ModelSetup setup_;
    std::unique_ptr<AppModel> model_;
};

QTEST_MAIN(DetailScreenshotsTest)
#include "DetailScreenshotsTest.moc"
