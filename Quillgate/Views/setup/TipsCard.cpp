/*
 * Builds the fixed tips card, one wrapped label per tip, and leaves its ownership to the host or
 * the layout it is later placed in.
 */
#include "Views/setup/TipsCard.h"

#include "Views/common/SetupText.h"
#include "Views/setup/SetupWidgets.h"
#include "Views/setup/StepCard.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qg {

using namespace setupwidgets;

StepCard* makeTipsCard(QWidget* host)
{
    // The number must match the card's slot in SetupView, where cards_[4] is step 5.
    auto* card = new StepCard(5, QStringLiteral("Tips"), host);
    card->content()->setSpacing(6);
    // The bullet and the arrow take three bytes each in UTF-8, so the literals need fromUtf8() to
    // become single characters.
    for (const char* tip :
         {"\u2022 Keep Focus to the hosts you own. Apps that pin certificates (banking, Apple "
          "services) break when decrypted.",
          "\u2022 Right-click any request \u2192 **Mock this request** to turn a real response "
          "into "
          "an editable local one.",
          "\u2022 Android apps only trust user certificates when their network security config "
          "allows it (debug builds usually do)."})
        card->content()->addWidget(
            calloutText(SetupText::boldMarkup(QString::fromUtf8(tip)), card, true));
    return card;
}

} // namespace qg
