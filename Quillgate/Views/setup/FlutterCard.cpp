#include "Views/setup/FlutterCard.h"

#include "App/AppModel.h"
#include "Views/common/SetupText.h"
#include "Views/setup/CommandRow.h"
#include "Views/setup/SetupWidgets.h"
#include "Views/setup/StepCard.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

using namespace setupwidgets;

FlutterCard::FlutterCard(AppModel& model, QWidget* host) : QObject(host), model_(model)
{
    card_ = new StepCard(4, QStringLiteral("Flutter and Dart apps"), host);
    card_->content()->addWidget(calloutText(
        QStringLiteral("Dart's HttpClient ignores the system proxy on every platform, so Flutter "
                       "apps will not show up until you add a proxy override in debug builds."),
        card_));
    snippet_ = new CommandRow(QString(), std::nullopt, card_);
    snippet_->copyButton()->setAccessibleName(QStringLiteral("Copy Flutter snippet"));
    card_->content()->addWidget(snippet_);
}

void FlutterCard::refresh()
{
    card_->setDone(std::nullopt);
    snippet_->setCommand(SetupText::flutterSnippet(model_.settings().configuration().port));
}

} // namespace qg
