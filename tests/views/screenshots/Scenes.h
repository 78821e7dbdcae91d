#pragma once

// The screenshot program's scenes: each sets up one state of the window on a fresh model (its
// own scratch data folder, the proxy on loopback) and leaves it on screen to be pictured.

#include "AppModelFixture.h"
#include "Shell/QuillgateApp.h"

#include <functional>
#include <memory>
#include <vector>

namespace qgshot {

// One model and the application over it, alive for one picture.
struct Stage
{
    qgtest::ModelSetup setup;
    std::unique_ptr<qg::AppModel> model;
    std::unique_ptr<qg::QuillgateApp> app;
    // Pictured instead of the main window when a scene sets it (a window of its own, such as a
    // saved session's).
    QWidget* subject = nullptr;

    // Makes the model and the window (1280 by 800) and waits until the first start is decided.
    void open();
    // Lets queued work and painting settle.
    static void settle(int milliseconds = 150);

    ~Stage();
};

struct Scene
{
    const char* name;
    std::function<void(Stage&)> play;
};

// The frame's scenes: the sections as the window opens them and the startup alert.
std::vector<Scene> frameScenes();
// The Focus, Mocks and Setup sections' own states, shown in the window.
std::vector<Scene> sectionWindowScenes();
// The traffic list with a few hundred transactions, and the detail of each kind beside it.
std::vector<Scene> trafficWindowScenes();
// Where the keyboard focus is after Tab and the table's keys, and the headers' menu.
std::vector<Scene> keyboardScenes();
// The saved sessions: the reopen offer (File menu, empty hint), a session's window, and Setup's
// sessions card.
std::vector<Scene> sessionScenes();
// Replay and Edit and Resend: the resend editor, a replayed and an edited transaction's detail.
std::vector<Scene> replayScenes();
// Breakpoints: a paused request and a paused response in the detail, and the rule list.
std::vector<Scene> breakpointScenes();
// Rewrite rules: the Rewrites list with its editor, and a rewritten transaction's detail.
std::vector<Scene> rewriteScenes();

} // namespace qgshot
