#include "Views/traffic/HarFiles.h"

#include "App/AppModel.h"
#include "Views/common/DialogFolder.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

namespace qg::harfiles {

namespace {

const QString kNameFilters = QStringLiteral("HAR files (*.har);;All files (*)");

Chooser& chooser()
{
    static Chooser instance;
    return instance;
}

QString platformChoice(QWidget* parent, Dialog dialog, const QString& suggestedName)
{
    QFileDialog fileDialog(parent);
    fileDialog.setNameFilter(kNameFilters);
    fileDialog.setDirectory(dialogfolder::start());
    if (dialog == Dialog::save) {
        fileDialog.setWindowTitle(QStringLiteral("Export HAR"));
        fileDialog.setAcceptMode(QFileDialog::AcceptSave);
        fileDialog.setFileMode(QFileDialog::AnyFile);
        // A name typed without an extension still ends up as a .har file.
        fileDialog.setDefaultSuffix(QStringLiteral("har"));
        fileDialog.selectFile(suggestedName);
    } else {
        fileDialog.setWindowTitle(QStringLiteral("Open HAR"));
        fileDialog.setAcceptMode(QFileDialog::AcceptOpen);
        fileDialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (fileDialog.exec() != QDialog::Accepted || fileDialog.selectedFiles().isEmpty())
        return QString();
    dialogfolder::remember(fileDialog.selectedFiles().constFirst());
    return fileDialog.selectedFiles().constFirst();
}

QString choose(QWidget* parent, Dialog dialog, const QString& suggestedName)
{
    if (chooser())
        return chooser()(parent, dialog, suggestedName);
    return platformChoice(parent, dialog, suggestedName);
}

// Window-modal and not waited for, so nothing blocks on it (the tests close it themselves).
void alert(QWidget* parent, const QString& text, const QStringList& details)
{
    auto* box = new QMessageBox(QMessageBox::Warning,
                                QStringLiteral("HAR"),
                                text,
                                QMessageBox::Ok,
                                parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("harAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (!details.isEmpty())
        box->setInformativeText(details.join(u'\n'));
    box->open();
}

// Empties the message first so that the same outcome twice in a row is still announced.
void clearMessage(AppModel& model)
{
    model.setLastActionMessage(std::nullopt);
}

} // namespace

void setChooser(Chooser replacement)
{
    chooser() = std::move(replacement);
}

void exportTransactions(AppModel& model,
                        std::vector<TransactionPtr> transactions,
                        const QString& suggestedName,
                        QWidget* parent)
{
    const QString path = choose(parent, Dialog::save, suggestedName);
    if (path.isEmpty())
        return;
    clearMessage(model);
    // The window may close while the file is written.
    QPointer<QWidget> alertParent(parent);
    model.work().exportHar(path, std::move(transactions), [alertParent](const QString& message) {
        // The model words a written file "Exported …" and anything else "Could not export …".
        if (!message.startsWith(QStringLiteral("Exported ")))
            alert(alertParent, message, {});
    });
}

QStringList importFile(AppModel& model, QWidget* parent)
{
    const QString path = choose(parent, Dialog::open, QString());
    if (path.isEmpty())
        return {};
    clearMessage(model);
    const QStringList lines = model.work().importHar(path);
    // The first line sums up ("Opened …" or "Could not open …"); each further one names a
    // refused entry, which the user should see as well as the count.
    if (lines.size() > 1 || !lines.constFirst().startsWith(QStringLiteral("Opened ")))
        alert(parent, lines.constFirst(), lines.mid(1));
    return lines;
}

} // namespace qg::harfiles
