// Renders every scene of the window in the light and the dark scheme, under the offscreen
// platform (or the one QT_QPA_PLATFORM names), into the folder given on the command line:
//   views_screenshots [--sizes WxH[,WxH…]] OUT_DIR [scene…]
// A scene is pictured at the size it sets (1280 by 800 unless it says otherwise), named
// {scene}-{light|dark}.png; with --sizes, each scene is also resized to every size given once it
// has played and pictured again as {scene}-{W}x{H}-{light|dark}.png, so every state can be seen
// on a large and a small screen. Not a test: the pictures are for people.

#include "Scenes.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"
#include "Views/frame/ContentView.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QSize>
#include <QStyleFactory>
#include <QTest>
#include <cstdio>
#include <cstring>

namespace qgshot {

void Stage::open()
{
    model = setup.makeModel();
    app = std::make_unique<qg::QuillgateApp>(*model);
    app->window().resize(1280, 800);
    app->show();
    (void)QTest::qWaitFor(
        [&] { return model->proxy().isRunning() || model->proxy().startupError().has_value(); },
        5000);
    settle();
}

void Stage::settle(int milliseconds)
{
    QTest::qWait(milliseconds);
    QCoreApplication::processEvents();
}

Stage::~Stage()
{
    app.reset();
    model.reset();
}

namespace {

// All scenes, section by section.
std::vector<Scene> allScenes()
{
    std::vector<Scene> scenes;
    for (auto provider : {frameScenes,
                          trafficWindowScenes,
                          sectionWindowScenes,
                          keyboardScenes,
                          sessionScenes,
                          replayScenes,
                          breakpointScenes,
                          rewriteScenes}) {
        auto more = provider();
        scenes.insert(scenes.end(), more.begin(), more.end());
    }
    return scenes;
}

// The window as a person sees it: an open menu where it dropped down, and a dialog centred
// over the window, the way the window manager would put it.
QImage picture(QWidget& window)
{
    QImage image = window.grab().toImage();
    QPainter painter(&image);
    for (QMenu* menu : window.findChildren<QMenu*>()) {
        if (!menu->isVisible())
            continue;
        const QPoint at = window.mapFromGlobal(menu->mapToGlobal(QPoint(0, 0)));
        painter.fillRect(QRect(at + QPoint(2, 3), menu->size()), QColor(0, 0, 0, 50));
        painter.drawPixmap(at, menu->grab());
    }
    for (QDialog* dialog : window.findChildren<QDialog*>()) {
        if (!dialog->isVisible())
            continue;
        const QPixmap shown = dialog->grab();
        const QPoint at((image.width() / int(image.devicePixelRatio()) - shown.width()) / 2,
                        (image.height() / int(image.devicePixelRatio()) - shown.height()) / 3);
        painter.fillRect(QRect(at + QPoint(0, 2), shown.size()), QColor(0, 0, 0, 60));
        painter.drawPixmap(at, shown);
        painter.setPen(window.palette().color(QPalette::Mid));
        painter.drawRect(QRect(at, shown.size()).adjusted(0, 0, -1, -1));
    }
    // A tooltip a scene opened, where it appeared.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || !top->inherits("QTipLabel"))
            continue;
        painter.drawPixmap(window.mapFromGlobal(top->pos()), top->grab());
    }
    return image;
}

} // namespace
} // namespace qgshot

int main(int argc, char** argv)
{
    // Offscreen unless a platform is asked for (QT_QPA_PLATFORM=xcb under Xvfb shows the same
    // scenes through a real X server).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QList<QSize> sizes;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--sizes") == 0) {
        for (const QString& size : QString::fromLatin1(argv[2]).split(QLatin1Char(','))) {
            const QStringList wh = size.split(QLatin1Char('x'));
            bool okW = false;
            bool okH = false;
            const QSize parsed =
                wh.size() == 2 ? QSize(wh[0].toInt(&okW), wh[1].toInt(&okH)) : QSize();
            if (!okW || !okH || parsed.width() < 200 || parsed.height() < 200) {
                std::fprintf(stderr, "not a size: %s (WxH, each at least 200)\n", qPrintable(size));
                return 2;
            }
            sizes << parsed;
        }
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr,
                     "usage: views_screenshots [--sizes WxH[,WxH...]] OUT_DIR [scene...]\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[first]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    QStringList only;
    for (int i = first + 1; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);

    QApplication::setApplicationDisplayName(QStringLiteral("Quillgate"));
    QApplication::setWindowIcon(qg::symbols::applicationIcon());
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    int written = 0;
    for (const char* scheme : {"light", "dark"}) {
        qg::theme::applyScheme(std::strcmp(scheme, "dark") == 0);
        for (const auto& scene : qgshot::allScenes()) {
            if (!only.isEmpty() && !only.contains(QString::fromLatin1(scene.name)))
                continue;
            qgshot::Stage stage;
            scene.play(stage);
            const QString file = out.filePath(QStringLiteral("%1-%2.png").arg(scene.name, scheme));
            QWidget* pictured = stage.subject ? stage.subject
                                : stage.app   ? &stage.app->window()
                                              : nullptr;
            if (!pictured || !qgshot::picture(*pictured).save(file)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(file));
                return 1;
            }
            std::printf("%s\n", qPrintable(file));
            ++written;
            for (const QSize& size : sizes) {
                stage.app->window().resize(size);
                qgshot::Stage::settle();
                const QString sized = out.filePath(QStringLiteral("%1-%2x%3-%4.png")
                                                       .arg(QString::fromLatin1(scene.name))
                                                       .arg(size.width())
                                                       .arg(size.height())
                                                       .arg(QString::fromLatin1(scheme)));
                if (!qgshot::picture(stage.subject ? *stage.subject : stage.app->window())
                         .save(sized)) {
                    std::fprintf(stderr, "could not write %s\n", qPrintable(sized));
                    return 1;
                }
                std::printf("%s\n", qPrintable(sized));
            }
        }
    }
    return written > 0 ? 0 : 1;
}
