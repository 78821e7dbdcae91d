/*
 * A bare widget that keeps the model reference and titles itself Traffic.
 */
#include "Views/TrafficView.h"

#include "App/AppModel.h"

namespace qg {

TrafficView::TrafficView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Traffic"));
}

TrafficView::~TrafficView() = default;

} // namespace qg
