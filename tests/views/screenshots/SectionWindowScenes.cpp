#include "App/AppModel.h"
#include "Scenes.h"
#include "SectionScenes.h"
#include "Views/frame/ContentView.h"

#include <deque>
#include <string>

namespace qgshot {

namespace {

// The sections' own scenes shown in the whole window: the same preparation and contents, with
// the window making the section view as it does when the user opens it.
void addFromSections(std::vector<Scene>& out,
                     const std::vector<qgtest::scenes::Scene>& scenes,
                     qg::SidebarItem section)
{
    for (const auto& scene : scenes) {
        static std::deque<std::string>
            names; // the Scene keeps a plain pointer; a deque never moves it
        names.push_back("window-" + scene.name.toStdString());
        out.push_back({names.back().c_str(), [scene, section](Stage& stage) {
                           if (scene.prepare)
                               scene.prepare(stage.setup);
                           stage.open();
                           if (scene.populate)
                               scene.populate(*stage.model);
                           stage.model->setSelection(section);
                           Stage::settle(250);
                       }});
    }
}

} // namespace

std::vector<Scene> sectionWindowScenes()
{
    std::vector<Scene> scenes;
    addFromSections(scenes, qgtest::scenes::focusScenes(), qg::SidebarItem::focus);
    addFromSections(scenes, qgtest::scenes::mocksScenes(), qg::SidebarItem::mocks);
    addFromSections(scenes, qgtest::scenes::setupScenes(), qg::SidebarItem::setup);
    // Setup on a 1600 by 1000 screen: the cards grow to their readable width and stop there.
    scenes.push_back({"window-setup-1600", [](Stage& stage) {
                          stage.open();
                          stage.app->window().resize(1600, 1000);
                          stage.model->setSelection(qg::SidebarItem::setup);
                          Stage::settle(250);
                      }});
    return scenes;
}

} // namespace qgshot
