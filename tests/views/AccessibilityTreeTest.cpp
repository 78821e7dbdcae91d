// The real window as a screen reader meets it: every section is walked through the accessibility
// tree (in process, the interfaces the platform bridge hands on) and every control a user can
// operate that is on screen must say what it is.

#include "AppModelFixture.h"
#include "SectionScenes.h"
#include "Shell/QuillgateApp.h"
#include "TrafficScenes.h"
#include "Views/frame/ContentView.h"

#include <QAccessible>
#include <QApplication>
#include <QSet>
#include <QtTest>

using namespace qg;
using namespace qgtest;

Q_DECLARE_METATYPE(qg::SidebarItem)

namespace {

// The roles a user operates or reads item by item.
bool isInteractive(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::EditableText:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
    case QAccessible::List:
    case QAccessible::ListItem:
    case QAccessible::Table:
    case QAccessible::Tree:
    case QAccessible::TreeItem:
        return true;
    default:
        return false;
    }
}

// What a reader announces for the element: its name, or for a picker (whose name on this
// platform is its current value) the label it is linked to.
QString spokenName(QAccessibleInterface* element)
{
    if (element->role() == QAccessible::ComboBox) {
        const auto labels = element->relations(QAccessible::Label);
        for (const auto& [label, relation] : labels) {
            if (label && !label->text(QAccessible::Name).isEmpty())
                return label->text(QAccessible::Name);
        }
        return {};
    }
    return element->text(QAccessible::Name);
}

QString describe(QAccessibleInterface* element)
{
    QString text = QString::number(element->role(), 16);
    if (QObject* object = element->object()) {
        text = QString::fromLatin1(object->metaObject()->className());
        if (!object->objectName().isEmpty())
            text += QLatin1Char('#') + object->objectName();
    }
    return text;
}

struct Finding
{
    QString path;
    QAccessibleInterface* element;
};

// Walks the tree below root depth-first, visiting each element once; the path names the
// ancestors so a failure says where the element sits.
void walk(QAccessibleInterface* root,
          const QString& path,
          QSet<QAccessible::Id>& seen,
          const std::function<void(const Finding&)>& visit)
{
    if (!root || !root->isValid())
        return;
    const QAccessible::Id id = QAccessible::uniqueId(root);
    if (seen.contains(id))
        return;
    seen.insert(id);
    // Hidden parts (the other pages of a stack, a closed popup) are not read; neither is
    // anything below them.
    if (root->state().invisible)
        return;
    const QString here = path + QLatin1Char('/') + describe(root);
    visit({here, root});
    for (int i = 0; i < root->childCount(); ++i)
        walk(root->child(i), here, seen, visit);
}

struct Reading
{
    QStringList unnamed;
    // Buttons that share a name with another button on screen, each with its path.
    QStringList sameNamedButtons;
};

// The whole window for names; the shown section alone for buttons read alike (the toolbar's
// "Stop" and the Proxy card's are one command).
Reading readWindow(ContentView& window)
{
    Reading reading;
    QMultiHash<QString, QString> buttons;
    QSet<QAccessible::Id> seen;
    walk(QAccessible::queryAccessibleInterface(&window), QString(), seen, [&](const Finding& f) {
        const QAccessible::Role role = f.element->role();
        const QString name = spokenName(f.element).trimmed();
        if (isInteractive(role) && name.isEmpty())
            reading.unnamed << f.path;
    });
    seen.clear();
    walk(QAccessible::queryAccessibleInterface(window.sectionView()),
         QString(),
         seen,
         [&](const Finding& f) {
             const QString name = spokenName(f.element).trimmed();
             if (f.element->role() == QAccessible::PushButton && !name.isEmpty())
                 buttons.insert(name, f.path);
         });
    for (const QString& name : buttons.uniqueKeys()) {
        if (buttons.count(name) > 1) {
            for (const QString& path : buttons.values(name))
                reading.sameNamedButtons << name + QStringLiteral(": ") + path;
        }
    }
    return reading;
}

// The first element below root (root included) that has the role and, when name is given, that
// name.
QAccessibleInterface*
findElement(QAccessibleInterface* root, QAccessible::Role role, const QString& name = {})
{
    QAccessibleInterface* found = nullptr;
    QSet<QAccessible::Id> seen;
    walk(root, QString(), seen, [&](const Finding& f) {
        if (!found && f.element->role() == role &&
            (name.isEmpty() || f.element->text(QAccessible::Name) == name))
            found = f.element;
    });
    return found;
}

// The names of the labels linked to the element.
QStringList labelsOf(QAccessibleInterface* element)
{
    QStringList names;
    for (const auto& [label, relation] : element->relations(QAccessible::Label))
        names << label->text(QAccessible::Name);
    return names;
}

} // namespace

class AccessibilityTreeTest final : public QObject
{
    Q_OBJECT

    // One model over a scratch folder with something in every section, and the application's
    // window over it.
    struct Window
    {
        ModelSetup setup;
        std::unique_ptr<AppModel> model = setup.makeModel();
        std::unique_ptr<QuillgateApp> app;

        Window()
        {
            model->settings().addFocusHost(QStringLiteral("shop.example"));
            model->settings().addFocusHost(QStringLiteral("*.cdn.example"));
            scenes::addSeenTraffic(*model);
            const auto rules = scenes::sampleRules();
            model->mocks().setMockRules(rules);
            model->mocks().setSelectedMockID(rules.front().id);
            TransactionShape shape;
            shape.host = "api.shop.example";
            const HTTPTransaction shown = makeTransaction(shape);
            model->session().apply(HTTPTransactionEvent::started(startedVersion(shown)));
            model->session().apply(HTTPTransactionEvent::updated(shown));
            model->session().setSelectedID(shown.id);
            app = std::make_unique<QuillgateApp>(*model);
            app->window().resize(1600, 1000);
        }
        ~Window()
        {
            app.reset();
            model.reset();
        }
        ContentView& window() { return app->window(); }
        void show(SidebarItem section)
        {
            model->setSelection(section);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
        }
    };

  private slots:
    void initTestCase() { scenes::useScheme(false); }

    void everyControlIsNamed_data()
    {
        QTest::addColumn<SidebarItem>("section");
        for (SidebarItem item : kAllSidebarItems)
            QTest::newRow(rawValue(item).data()) << item;
    }
    // A control with no name is read as "button" or "list item" and nothing more.
    void everyControlIsNamed()
    {
        QFETCH(SidebarItem, section);
        Window w;
        w.app->show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window()));
        w.show(section);
        const Reading reading = readWindow(w.window());
        QVERIFY2(reading.unnamed.isEmpty(),
                 qPrintable(QStringLiteral("unnamed:\n  ") + reading.unnamed.join("\n  ")));
        // Two buttons read alike leave the listener guessing which one does what.
        QVERIFY2(
            reading.sameNamedButtons.isEmpty(),
            qPrintable(QStringLiteral("read alike:\n  ") + reading.sameNamedButtons.join("\n  ")));
    }
    // The focus list reads as a list of its hosts, and each row holds its "Remove" button, which
    // a reader can press.
    void focusRowsReadAsHostsWithTheirButtons()
    {
        Window w;
        w.app->show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window()));
        w.show(SidebarItem::focus);
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&w.window());
        QAccessibleInterface* list =
            findElement(window, QAccessible::List, QStringLiteral("Focused hosts"));
        QVERIFY(list);
        QStringList rows;
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface* row = list->child(i);
            QCOMPARE(row->role(), QAccessible::ListItem);
            QCOMPARE(row->parent()->object(), list->object());
            QCOMPARE(list->indexOfChild(row), i);
            rows << row->text(QAccessible::Name);
            QVERIFY2(findElement(row,
                                 QAccessible::PushButton,
                                 QStringLiteral("Remove ") + row->text(QAccessible::Name)),
                     qPrintable(row->text(QAccessible::Name)));
        }
        QCOMPARE(rows, (QStringList{"shop.example", "*.cdn.example"}));

        QAccessibleInterface* remove =
            findElement(list, QAccessible::PushButton, QStringLiteral("Remove shop.example"));
        QVERIFY(remove && remove->actionInterface());
        remove->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(w.model->settings().configuration().focusHosts,
                 std::vector<std::string>{"*.cdn.example"});

        // With no hosts left the list says what the placeholder row says.
        w.model->settings().removeFocusHost(QStringLiteral("*.cdn.example"));
        list = findElement(window, QAccessible::List, QStringLiteral("Focused hosts"));
        QVERIFY(list);
        QCOMPARE(list->childCount(), 0);
        QVERIFY(list->text(QAccessible::Description).startsWith(QStringLiteral("No hosts yet.")));
    }

    void fieldsAreLinkedToTheirLabels_data()
    {
        QTest::addColumn<SidebarItem>("section");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("label"); // the linked label's text
        QTest::addColumn<QString>("name");  // what the element reads as
        QTest::newRow("focus host field") << SidebarItem::focus << int(QAccessible::EditableText)
                                          << "Base URLs to decrypt and highlight"
                                          << "Base URLs to decrypt and highlight";
        QTest::newRow("mock name field")
            << SidebarItem::mocks << int(QAccessible::EditableText) << "Name"
            << "Name";
        QTest::newRow("mock URL field")
            << SidebarItem::mocks << int(QAccessible::EditableText) << "Match"
            << "Match";
        // Read by its value ("GET"), so the label is what names it.
        QTest::newRow("method picker")
            << SidebarItem::mocks << int(QAccessible::ComboBox) << "Method"
            << "GET";
    }
    void fieldsAreLinkedToTheirLabels()
    {
        QFETCH(SidebarItem, section);
        QFETCH(int, role);
        QFETCH(QString, label);
        QFETCH(QString, name);
        Window w;
        w.app->show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window()));
        w.show(section);
        QAccessibleInterface* element =
            findElement(QAccessible::queryAccessibleInterface(w.window().sectionView()),
                        QAccessible::Role(role),
                        name);
        QVERIFY(element);
        QVERIFY2(labelsOf(element).contains(label), qPrintable(labelsOf(element).join(", ")));
    }

    // Every step card's badge says which step it is, and whether it is done.
    void stepBadgesAreNamed()
    {
        Window w;
        w.app->show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window()));
        QTRY_VERIFY(w.model->proxy().isRunning());
        w.show(SidebarItem::setup);
        QStringList names;
        for (QWidget* badge : w.window().sectionView()->findChildren<QWidget*>("stepBadge"))
            names << QAccessible::queryAccessibleInterface(badge)->text(QAccessible::Name);
        QCOMPARE(names,
                 (QStringList{"Step 1, done", "Step 2", "Step 3", "Step 4", "Step 5", "Step 6"}));
    }
};

QTEST_MAIN(AccessibilityTreeTest)
#include "AccessibilityTreeTest.moc"
