#include "Views/setup/CommandRow.h"

#include "Views/common/SectionStyle.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

CommandRow::CommandRow(const QString& command, const std::optional<QString>& note, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (note)
        column->addWidget(sectionstyle::label(
            *note, sectionstyle::caption(this), ColorRole::secondary, this, true));
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    block_ = new QLabel(this);
    block_->setTextFormat(Qt::PlainText);
    block_->setFont(sectionstyle::monospaceCaption(this));
    block_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    block_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The page's own background, so the block stands out on the card it sits in.
    block_->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 8px; }")
            .arg(palette().color(QPalette::Window).name()));
    row->addWidget(block_, 1, Qt::AlignTop);
    copy_ =
        sectionstyle::iconButton("doc.on.doc", QStringLiteral("Copy"), ColorRole::secondary, this);
    // Read apart from the page's other "Copy" button.
    copy_->setAccessibleName(QStringLiteral("Copy command"));
    connect(copy_, &QToolButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(command_);
    });
    row->addWidget(copy_, 0, Qt::AlignTop);
    column->addLayout(row);
    setCommand(command);
}

CommandRow::~CommandRow() = default;

void CommandRow::setCommand(const QString& command)
{
    command_ = command;
    block_->setText(command);
}

} // namespace qg
