#include "Views/detail/ResendEditor.h"

#include "App/AppModel.h"
#include "QuillgateCore/inspect/JSONPretty.h"
#include "Views/common/DisplayText.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/Theme.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qg {
namespace {

namespace style = sectionstyle;

constexpr std::string_view kIndent = "  ";
// A body read from a file is held in memory like a captured one; past this it is refused.
constexpr qint64 kMaxFileBytes = 64 << 20;

} // namespace

ResendEditor::ResendEditor(AppModel& model, TransactionPtr original, QWidget* parent)
    : QDialog(parent), model_(model), original_(std::move(original)),
      fields_(ResendEditing::fieldsOf(original_->request))
{
    setWindowTitle(QStringLiteral("Edit and Resend"));
    setAccessibleName(QStringLiteral("Edit and Resend"));
    resize(720, 620);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);

    auto* line = new QHBoxLayout;
    method_ = new QComboBox(this);
    method_->setEditable(true);
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"})
        method_->addItem(QString::fromLatin1(m));
    method_->setCurrentText(fields_.method);
    method_->setAccessibleName(QStringLiteral("Method"));
    method_->setMinimumContentsLength(8);
    url_ = new QLineEdit(fields_.url, this);
    url_->setFont(style::monospaceBody(this));
    url_->setAccessibleName(QStringLiteral("URL"));
    line->addWidget(method_);
    line->addWidget(url_, 1);
    column->addLayout(line);

    column->addWidget(style::blockTitle(QStringLiteral("Headers"), this));
    headers_ = style::codeEditor(this);
    headers_->setAccessibleName(QStringLiteral("Headers"));
    headers_->setPlainText(fields_.headers);
    headers_->setPlaceholderText(QStringLiteral("Name: value, one per line"));
    column->addWidget(headers_, 2);

    auto* bodyTitle = new QHBoxLayout;
    bodyTitle->addWidget(style::blockTitle(QStringLiteral("Body"), this));
    bodyTitle->addStretch(1);
    formatJson_ = new QPushButton(QStringLiteral("Format JSON"), this);
    formatJson_->setFont(style::caption(this));
    fromFile_ = new QPushButton(QStringLiteral("Replace from File…"), this);
    fromFile_->setFont(style::caption(this));
    bodyTitle->addWidget(formatJson_);
    bodyTitle->addWidget(fromFile_);
    column->addLayout(bodyTitle);
    body_ = style::codeEditor(this);
    body_->setAccessibleName(QStringLiteral("Body"));
    binaryNote_ = style::label(QString(), style::caption(this), ColorRole::secondary, this, true);
    column->addWidget(body_, 3);
    column->addWidget(binaryNote_);
    if (fields_.body) {
        body_->setPlainText(*fields_.body);
        binaryNote_->hide();
    } else {
        showBinaryNote();
    }
    const auto updateFormat = [this] {
        formatJson_->setEnabled(fields_.body &&
                                JSONPretty::format(body_->toPlainText().toStdString(), kIndent));
    };
    updateFormat();
    connect(body_, &QPlainTextEdit::textChanged, this, updateFormat);
    connect(formatJson_, &QPushButton::clicked, this, [this] {
        if (auto formatted = JSONPretty::format(body_->toPlainText().toStdString(), kIndent))
            body_->setPlainText(QString::fromStdString(*formatted));
    });
    connect(fromFile_, &QPushButton::clicked, this, &ResendEditor::replaceBodyFromFile);

    error_ = style::label(QString(), style::caption(this), ColorRole::red, this, true);
    error_->hide();
    column->addWidget(error_);

    auto* buttons = new QDialogButtonBox(this);
    send_ = buttons->addButton(QStringLiteral("Send"), QDialogButtonBox::AcceptRole);
    send_->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &ResendEditor::send);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
}

void ResendEditor::showBinaryNote()
{
    binaryNote_->setText(
        QStringLiteral("The body is binary (%1): it is sent as captured unless you replace it "
                       "from a file.")
            .arg(ByteText::format(static_cast<std::int64_t>(fields_.bytes.size()))));
    binaryNote_->show();
    body_->hide();
}

void ResendEditor::replaceBodyFromFile()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Replace Body"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) {
        error_->setText(QStringLiteral("The file could not be read, or is over 64 MiB."));
        error_->show();
        return;
    }
    const QByteArray data = file.readAll();
    fields_.body.reset();
    fields_.bytes =
        Bytes(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
    showBinaryNote();
    formatJson_->setEnabled(false);
}

void ResendEditor::send()
{
    ResendEditing::Fields fields = fields_;
    fields.method = method_->currentText();
    fields.url = url_->text();
    fields.headers = headers_->toPlainText();
    if (fields.body)
        fields.body = body_->toPlainText();
    auto made = ResendEditing::request(fields);
    if (auto* why = std::get_if<QString>(&made)) {
        error_->setText(*why);
        error_->show();
        return;
    }
    if (model_.replays().resend(original_->id, std::get<CapturedRequest>(std::move(made))))
        accept();
}

void addReplayActions(QMenu* menu,
                      AppModel& model,
                      TransactionPtr transaction,
                      QWidget* editorParent)
{
    AppModel* target = &model;
    const std::optional<QString> refusal = model.replays().refusal(*transaction);
    QAction* replay = menu->addAction(QStringLiteral("Replay"));
    QObject::connect(replay, &QAction::triggered, menu, [target, transaction] {
        target->replays().replay(transaction->id);
    });
    QAction* resend = menu->addAction(QStringLiteral("Edit and Resend…"));
    QPointer<QWidget> parent(editorParent);
    QObject::connect(resend, &QAction::triggered, menu, [target, transaction, parent] {
        auto* editor = new ResendEditor(*target, transaction, parent ? parent->window() : nullptr);
        editor->setAttribute(Qt::WA_DeleteOnClose);
        editor->open();
    });
    for (QAction* action : {replay, resend}) {
        action->setEnabled(!refusal);
        if (refusal)
            action->setToolTip(*refusal);
    }
    menu->setToolTipsVisible(true);
}

} // namespace qg
