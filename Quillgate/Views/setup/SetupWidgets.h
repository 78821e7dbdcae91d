#pragma once

#include <QString>
#include <cstdint>

class QHBoxLayout;
class QLabel;
class QWidget;

namespace qg::setupwidgets {

// The small pieces every setup card is built from, so the cards share one look. Main thread only.

QString portString(std::int64_t port);
// A row without margins.
QHBoxLayout* row(int spacing);
// A horizontal rule with 4 points above and below.
QWidget* divider(QWidget* parent);
QLabel* subheading(const QString& text, QWidget* parent);
QLabel* captionText(const QString& text, QWidget* parent);
QLabel* calloutText(const QString& text, QWidget* parent, bool rich = false);
void copyToClipboard(const QString& text);

} // namespace qg::setupwidgets
