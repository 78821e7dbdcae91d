#include "Views/mocks/BreakpointList.h"

#include "App/BreakpointControl.h"
#include "Views/common/SectionStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {
namespace {

namespace style = sectionstyle;

QString qt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "Requests and responses", "Requests", "Responses" or "Nothing": what the rule pauses.
QString pausesText(const BreakpointRule& rule)
{
    if (rule.pauseRequests && rule.pauseResponses)
        return QStringLiteral("Requests and responses");
    if (rule.pauseRequests)
        return QStringLiteral("Requests");
    if (rule.pauseResponses)
        return QStringLiteral("Responses");
    return QStringLiteral("Nothing");
}

} // namespace

BreakpointList::BreakpointList(BreakpointControl& control, QWidget* parent)
    : QWidget(parent), control_(control), list_(new QListWidget(this)),
      add_(style::iconButton("plus", QStringLiteral("New Breakpoint"), ColorRole::primary, this)),
      remove_(style::iconButton(
          "minus", QStringLiteral("Delete Breakpoint"), ColorRole::primary, this)),
      fields_(new QWidget(this)), name_(new QLineEdit(fields_)), method_(new QComboBox(fields_)),
      pattern_(new QLineEdit(fields_)), enabled_(new QCheckBox(QStringLiteral("Enabled"), fields_)),
      requests_(new QCheckBox(QStringLiteral("Pause requests"), fields_)),
      responses_(new QCheckBox(QStringLiteral("Pause responses"), fields_))
{
    setAccessibleName(QStringLiteral("Breakpoints"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(12, 10, 8, 6);
    titleRow->addWidget(style::blockTitle(QStringLiteral("Breakpoints"), this));
    titleRow->addStretch(1);
    titleRow->addWidget(add_);
    titleRow->addWidget(remove_);
    column->addLayout(titleRow);

    list_->setAccessibleName(QStringLiteral("Breakpoint rules"));
    list_->setAlternatingRowColors(true);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMinimumHeight(72);
    list_->setSpacing(2);
    column->addWidget(list_, 1);

    auto* form = new QFormLayout(fields_);
    form->setContentsMargins(12, 8, 12, 10);
    name_->setAccessibleName(QStringLiteral("Name"));
    method_->setAccessibleName(QStringLiteral("Method"));
    for (std::string_view m : MockRule::methods)
        method_->addItem(QString::fromLatin1(m.data(), static_cast<qsizetype>(m.size())));
    pattern_->setAccessibleName(QStringLiteral("URL"));
    pattern_->setPlaceholderText(QStringLiteral("https://api.example.com/*"));
    enabled_->setAccessibleName(QStringLiteral("Enabled"));
    requests_->setAccessibleName(QStringLiteral("Pause requests"));
    responses_->setAccessibleName(QStringLiteral("Pause responses"));
    form->addRow(QStringLiteral("Name"), name_);
    form->addRow(QStringLiteral("Method"), method_);
    form->addRow(QStringLiteral("URL"), pattern_);
    // One a row: the pane is narrow, and each says what it does in full.
    form->addRow(enabled_);
    auto* pauses = new QHBoxLayout;
    pauses->addWidget(requests_);
    pauses->addWidget(responses_);
    pauses->addStretch(1);
    form->addRow(pauses);
    column->addWidget(fields_);

    connect(add_, &QToolButton::clicked, this, [this] { control_.addRule(); });
    connect(remove_, &QToolButton::clicked, this, [this] {
        if (const auto id = control_.selectedRuleID())
            control_.removeRule(*id);
    });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (following_ || row < 0 || row >= static_cast<int>(control_.rules().size()))
            return;
        control_.setSelectedRuleID(control_.rules()[static_cast<std::size_t>(row)].id);
    });
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        const int row = list_->row(item);
        if (following_ || row < 0 || row >= static_cast<int>(control_.rules().size()))
            return;
        BreakpointRule rule = control_.rules()[static_cast<std::size_t>(row)];
        rule.isEnabled = item->checkState() == Qt::Checked;
        control_.updateRule(rule);
    });
    connect(name_, &QLineEdit::editingFinished, this, &BreakpointList::commitFields);
    connect(pattern_, &QLineEdit::editingFinished, this, &BreakpointList::commitFields);
    connect(method_, &QComboBox::currentIndexChanged, this, &BreakpointList::commitFields);
    for (QCheckBox* box : {enabled_, requests_, responses_})
        connect(box, &QCheckBox::toggled, this, &BreakpointList::commitFields);
    connect(&control_, &BreakpointControl::rulesChanged, this, &BreakpointList::follow);
    connect(&control_, &BreakpointControl::selectedRuleIDChanged, this, &BreakpointList::follow);
    follow();
}

void BreakpointList::follow()
{
    following_ = true;
    const auto& rules = control_.rules();
    const auto& selected = control_.selectedRuleID();
    list_->clear();
    int current = -1;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const BreakpointRule& rule = rules[i];
        auto* item = new QListWidgetItem(
            QStringLiteral("%1\n%2 %3 · %4")
                .arg(rule.name.empty() ? QStringLiteral("Untitled") : qt(rule.name),
                     qt(rule.method),
                     rule.urlPattern.empty() ? QStringLiteral("(no URL)") : qt(rule.urlPattern),
                     pausesText(rule)),
            list_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(rule.isEnabled ? Qt::Checked : Qt::Unchecked);
        if (selected == rule.id)
            current = static_cast<int>(i);
    }
    list_->setCurrentRow(current);
    const BreakpointRule* rule = current >= 0 ? &rules[static_cast<std::size_t>(current)] : nullptr;
    remove_->setEnabled(rule != nullptr);
    fields_->setVisible(rule != nullptr);
    if (rule) {
        name_->setText(qt(rule->name));
        method_->setCurrentText(qt(rule->method));
        pattern_->setText(qt(rule->urlPattern));
        enabled_->setChecked(rule->isEnabled);
        requests_->setChecked(rule->pauseRequests);
        responses_->setChecked(rule->pauseResponses);
    }
    following_ = false;
}

void BreakpointList::commitFields()
{
    if (following_)
        return;
    const auto& selected = control_.selectedRuleID();
    if (!selected)
        return;
    for (BreakpointRule rule : control_.rules()) {
        if (rule.id != *selected)
            continue;
        rule.name = name_->text().toStdString();
        rule.method = method_->currentText().toStdString();
        rule.urlPattern = pattern_->text().trimmed().toStdString();
        rule.isEnabled = enabled_->isChecked();
        rule.pauseRequests = requests_->isChecked();
        rule.pauseResponses = responses_->isChecked();
        control_.updateRule(rule);
        return;
    }
}

} // namespace qg
