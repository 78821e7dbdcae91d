/*
 * A bare widget that keeps the model reference and titles itself Setup.
 */
#include "Views/SetupView.h"

#include "App/AppModel.h"

namespace qg {

SetupView::SetupView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Setup"));
}

SetupView::~SetupView() = default;

} // namespace qg
