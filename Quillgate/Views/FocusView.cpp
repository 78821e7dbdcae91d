/*
 * A bare widget that keeps the model reference and titles itself Focus.
 */
#include "Views/FocusView.h"

#include "App/AppModel.h"

namespace qg {

FocusView::FocusView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Focus"));
}

FocusView::~FocusView() = default;

} // namespace qg
