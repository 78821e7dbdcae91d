#pragma once

// The states of the Focus, Mocks and Setup sections worth a picture, built on a real model over
// a scratch data folder, and the rendering of a section to an image in the light or the dark
// scheme (the application's own style and palettes). Shared by the section suites and the
// screenshot program. Main thread only.

#include "AppModelFixture.h"

#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

namespace qgtest::scenes {

// One picture: how the setup routines answer and whether this is the store build (before the
// model exists), what the model holds, and the section made over it.
struct Scene
{
    QString name;
    std::function<void(ModelSetup&)> prepare;
    std::function<void(qg::AppModel&)> populate;
    std::function<std::unique_ptr<QWidget>(qg::AppModel&)> build;
    // The detail column of the 1280 by 800 window; the setup page is shown whole instead.
    QSize size = QSize(1060, 800);
};

std::vector<Scene> focusScenes();
std::vector<Scene> mocksScenes();
std::vector<Scene> setupScenes();

// Transactions to a handful of hosts: some tunnelled, some decrypted, different counts.
void addSeenTraffic(qg::AppModel& model);
// A short list of rules in the shapes a user makes: enabled, disabled, unnamed.
std::vector<qg::MockRule> sampleRules();
// One finished transaction to host, as the proxy reports it.
qg::HTTPTransaction transaction(const std::string& host, bool tunnel, std::int64_t status = 200);

// The application's style and the light or the dark palette for the whole application.
void useScheme(bool dark);
// Lays the widget out at the size (a detail column of the 1280 by 800 window), lets the model's
// queued work land, and grabs it.
QImage render(QWidget& widget, QSize size = QSize(1060, 800));
// Where pictures go when someone asked for them (QG_SCREENSHOT_DIR); empty otherwise.
QString screenshotDirectory();
// Builds the scene in a fresh model, renders it in the scheme, saves it when asked; the image.
QImage shoot(const Scene& scene, bool dark);
// Distinct colours in the image (a blank or one-colour picture has one or two).
int colourCount(const QImage& image);

// A data-driven picture test: addRows in its _data function adds one row per scene and scheme;
// shootRow in the test shoots the row's scene and checks the picture is whole and not blank.
void addRows(const std::vector<Scene>& all);
void shootRow(const std::vector<Scene>& all);

// Runs one status refresh and waits for its results.
bool refreshStatus(qg::AppModel& model);

} // namespace qgtest::scenes
