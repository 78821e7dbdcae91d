#pragma once

class QWidget;

namespace qg {

class StepCard;

// Step 5 of the setup page: the tips, fixed texts, so nothing to refresh; never done. Built on
// host, which the setup view places it from. Main thread only.
StepCard* makeTipsCard(QWidget* host);

} // namespace qg
