/*
 * A bare widget that keeps the model reference and titles itself Mocks.
 */
#include "Views/MocksView.h"

#include "App/AppModel.h"

namespace qg {

MocksView::MocksView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Mocks"));
}

MocksView::~MocksView() = default;

} // namespace qg
