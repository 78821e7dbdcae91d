#include "Views/focus/FocusView.h"

#include "App/AppModel.h"
#include "Views/focus/FocusContent.h"

#include <QVBoxLayout>

namespace qg {

FocusView::FocusView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Focus"));
    content_ = new FocusContent(model_, newHost_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
}

FocusView::~FocusView() = default;

} // namespace qg
