// The detail pane's part of breakpoints: the editor of a paused exchange in place of its
// content, and once it went on, what the breakpoint did, under the header.
#include "App/BreakpointControl.h"
#include "Views/common/Theme.h"
#include "Views/detail/PausedEditing.h"
#include "Views/detail/PausedEditor.h"
#include "Views/detail/TransactionDetailView.h"

#include <QLabel>
#include <QStackedWidget>

namespace qg {

bool TransactionDetailView::showBreakpoint()
{
    const HTTPTransaction& t = *transaction_;
    const bool paused = BreakpointControl::pausedAt(t).has_value();
    const QStringList lines = paused ? QStringList() : PausedEditing::traceLines(t);
    if (breakpointTrace_->accessibleName().isEmpty()) {
        breakpointTrace_->setFont(theme::caption(font()));
        breakpointTrace_->setWordWrap(true);
        breakpointTrace_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        breakpointTrace_->setAccessibleName(QStringLiteral("Breakpoint"));
    }
    breakpointTrace_->setText(lines.join(QLatin1Char('\n')));
    breakpointTrace_->setVisible(!lines.isEmpty());
    if (!paused)
        return false;
    pausedEditor_->setTransaction(transaction_);
    content_->setCurrentWidget(pausedEditor_);
    return true;
}

bool TransactionDetailView::showsPausedEditor() const
{
    return content_->currentWidget() == pausedEditor_;
}

QString TransactionDetailView::breakpointTraceText() const
{
    return breakpointTrace_->isHidden() ? QString() : breakpointTrace_->text();
}

} // namespace qg
