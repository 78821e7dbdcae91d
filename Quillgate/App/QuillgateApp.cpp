#include "App/QuillgateApp.h"

#include "App/AppModel.h"

namespace qg {

QuillgateApp::QuillgateApp(AppModel& model, QObject* parent) : QObject(parent), model_(model) {}

QuillgateApp::~QuillgateApp() = default;

void QuillgateApp::show() {}

} // namespace qg
