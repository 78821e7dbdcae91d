// The real quillgate binary on a virtual X display, read as a screen reader reads it: over AT-SPI
// on the accessibility bus. Every section is chosen through the sidebar's own action, as a reader
// would choose it, and every button, field, list, list item, check box and picker that is
// showing must have a name (a picker, read by its value, a linked label).
//
// The window runs in a private network namespace (unshare -rn), so its proxy listens on that
// namespace's loopback only. Where Xvfb, the session bus, the accessibility bus launcher or the
// namespace is missing, the test is skipped.

#include "AppModelFixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>

using namespace qgtest;
namespace fs = std::filesystem;

// An object on the accessibility bus: the service that holds it and its path.
struct AccessibleRef
{
    QString service;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(AccessibleRef)
using AccessibleRefs = QList<AccessibleRef>;
Q_DECLARE_METATYPE(AccessibleRefs)

QDBusArgument& operator<<(QDBusArgument& out, const AccessibleRef& ref)
{
    out.beginStructure();
    out << ref.service << ref.path;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, AccessibleRef& ref)
{
    in.beginStructure();
    in >> ref.service >> ref.path;
    in.endStructure();
    return in;
}

// One relation of an object: its kind and the objects on the other end.
struct AccessibleRelation
{
    uint kind = 0;
    AccessibleRefs targets;
};
Q_DECLARE_METATYPE(AccessibleRelation)
using AccessibleRelations = QList<AccessibleRelation>;
Q_DECLARE_METATYPE(AccessibleRelations)

QDBusArgument& operator<<(QDBusArgument& out, const AccessibleRelation& relation)
{
    out.beginStructure();
    out << relation.kind << relation.targets;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, AccessibleRelation& relation)
{
    in.beginStructure();
    in >> relation.kind >> relation.targets;
    in.endStructure();
    return in;
}

namespace {

// From the AT-SPI interface definitions.
constexpr uint kStateSelected = 23;
constexpr uint kStateShowing = 25;
constexpr uint kRelationLabelledBy = 2;
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

// The role names a reader speaks for the controls a user operates or reads item by item.
const QStringList kInteractiveRoles = {
    QStringLiteral("push button"),
    QStringLiteral("toggle button"),
    QStringLiteral("check box"),
    QStringLiteral("radio button"),
    QStringLiteral("text"),
    QStringLiteral("entry"),
    QStringLiteral("combo box"),
    QStringLiteral("spin button"),
    QStringLiteral("list"),
    QStringLiteral("list item"),
    QStringLiteral("table"),
    QStringLiteral("tree"),
};

// A client of the accessibility bus.
class Reader
{
  public:
    explicit Reader(QDBusConnection bus) : bus_(std::move(bus)) {}

    QVariant call(const AccessibleRef& ref,
                  const QString& interface,
                  const QString& method,
                  const QVariantList& arguments = {}) const
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(ref.service, ref.path.path(), interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = bus_.call(message, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().constFirst();
    }
    QString name(const AccessibleRef& ref) const
    {
        const QVariant value = call(ref,
                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"),
                                    {kAccessible, QStringLiteral("Name")});
        return qdbus_cast<QDBusVariant>(value).variant().toString();
    }
    QString role(const AccessibleRef& ref) const
    {
        return call(ref, kAccessible, QStringLiteral("GetRoleName")).toString();
    }
    bool hasState(const AccessibleRef& ref, uint state) const
    {
        const auto words =
            qdbus_cast<QList<uint>>(call(ref, kAccessible, QStringLiteral("GetState")));
        const int word = static_cast<int>(state / 32);
        return word < words.size() && (words[word] >> (state % 32)) & 1u;
    }
    AccessibleRefs children(const AccessibleRef& ref) const
    {
        return qdbus_cast<AccessibleRefs>(call(ref, kAccessible, QStringLiteral("GetChildren")));
    }
    QStringList labels(const AccessibleRef& ref) const
    {
        QStringList names;
        const auto relations = qdbus_cast<AccessibleRelations>(
            call(ref, kAccessible, QStringLiteral("GetRelationSet")));
        for (const AccessibleRelation& relation : relations) {
            if (relation.kind != kRelationLabelledBy)
                continue;
            for (const AccessibleRef& label : relation.targets)
                names << name(label);
        }
        return names;
    }

    // Depth-first below ref, skipping what is not showing; visit gets each element and its
    // path of role names.
    void
    walk(const AccessibleRef& ref,
         const QString& path,
         const std::function<void(const AccessibleRef&, const QString&, const QString&)>& visit,
         int depth = 0) const
    {
        // The depth bound only guards against a cycle a broken tree could have.
        if (depth > 60 || !hasState(ref, kStateShowing))
            return;
        const QString role = this->role(ref);
        const QString here = path + QLatin1Char('/') + role;
        visit(ref, role, here);
        for (const AccessibleRef& child : children(ref))
            walk(child, here, visit, depth + 1);
    }

    // The first showing element below ref with that role and name.
    std::optional<AccessibleRef>
    find(const AccessibleRef& ref, const QString& role, const QString& name) const
    {
        std::optional<AccessibleRef> found;
        walk(ref, QString(), [&](const AccessibleRef& element, const QString& r, const QString&) {
            if (!found && r == role && this->name(element) == name)
                found = element;
        });
        return found;
    }

    const QDBusConnection& bus() const { return bus_; }

  private:
    QDBusConnection bus_;
};

bool runs(const QString& program, const QStringList& arguments)
{
    QProcess probe;
    probe.start(program, arguments);
    return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

} // namespace

class ScreenReaderTest final : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch_;
    QProcess display_;
    QProcess sessionBus_;
    QProcess app_;
    std::unique_ptr<Reader> reader_;
    AccessibleRef window_;

    QString path(const QString& name) const { return QDir(scratch_.path()).filePath(name); }

    static void stop(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

  private slots:
    void initTestCase()
    {
        const QByteArray binary = qgetenv("QG_APP_BIN");
        if (binary.isEmpty())
            QSKIP("QG_APP_BIN is not set (ctest sets it)");
        for (const char* tool : {"Xvfb", "dbus-daemon", "unshare"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        }
        if (QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                   QStringLiteral("dbus-1/services/org.a11y.Bus.service"))
                .isEmpty())
            QSKIP("the accessibility bus launcher is not installed");
        if (!runs(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")}))
            QSKIP("no private network namespace here; a running proxy would listen on every "
                  "interface");
        QVERIFY(scratch_.isValid());
        QVERIFY(QDir().mkpath(path(QStringLiteral("run"))));
        QFile::setPermissions(path(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);

        // The display picks a free number and writes it on its standard output.
        display_.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"),
                        QStringLiteral("1"),
                        QStringLiteral("-screen"),
                        QStringLiteral("0"),
                        QStringLiteral("1600x1000x24"),
                        QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
        QVERIFY(display_.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(display_.canReadLine() || display_.state() == QProcess::NotRunning,
                                 10000);
        const QString displayName =
            QLatin1Char(':') + QString::fromLatin1(display_.readLine()).trimmed();
        QVERIFY2(displayName.size() > 1, "Xvfb gave no display number");

        // A session bus of our own, at a path (abstract sockets stay outside the namespace);
        // the accessibility bus it starts on demand lives in the scratch folder too.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), scratch_.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), scratch_.path());
        env.insert(QStringLiteral("DISPLAY"), displayName);
        const QString sessionAddress = QStringLiteral("unix:path=") + path(QStringLiteral("bus"));
        sessionBus_.setProcessEnvironment(env);
        sessionBus_.start(QStringLiteral("dbus-daemon"),
                          {QStringLiteral("--session"),
                           QStringLiteral("--nofork"),
                           QStringLiteral("--address=") + sessionAddress});
        QVERIFY(sessionBus_.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path(QStringLiteral("bus"))), 10000);

        // Something in every section: focus hosts and mock rules from the state file, the
        // proxy on the namespace's own default port.
        const fs::path dataDir = fs::path(scratch_.path().toStdString()) / "Quillgate";
        fs::create_directories(dataDir);
        qg::ProxyConfiguration configuration = configurationOnPort(9090);
        configuration.focusHosts = {"shop.example", "*.cdn.example"};
        qg::MockRule rule;
        rule.id = qg::Uuid::random();
        rule.name = "Users";
        rule.method = "GET";
        rule.urlPattern = "*/v1/users";
        QVERIFY(
            qg::Persistence::save(qg::Persistence::Stored{configuration, {rule}}, dataDir).ok());

        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionAddress);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        app_.setProcessEnvironment(env);
        app_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app_.start(QStringLiteral("unshare"),
                   {QStringLiteral("-rn"), QString::fromLocal8Bit(binary)});
        QVERIFY(app_.waitForStarted(5000));

        qDBusRegisterMetaType<AccessibleRef>();
        qDBusRegisterMetaType<AccessibleRefs>();
        qDBusRegisterMetaType<AccessibleRelation>();
        qDBusRegisterMetaType<AccessibleRelations>();
        QDBusConnection session =
            QDBusConnection::connectToBus(sessionAddress, QStringLiteral("qg-session"));
        QVERIFY(session.isConnected());
        const QDBusReply<QString> address =
            session.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"),
                                                        QStringLiteral("/org/a11y/bus"),
                                                        QStringLiteral("org.a11y.Bus"),
                                                        QStringLiteral("GetAddress")));
        QVERIFY2(address.isValid(), qPrintable(address.error().message()));
        QDBusConnection bus =
            QDBusConnection::connectToBus(address.value(), QStringLiteral("qg-a11y"));
        QVERIFY(bus.isConnected());
        reader_ = std::make_unique<Reader>(bus);

        // The application registers its root; its first child is the window.
        const auto findWindow = [this] {
            const QDBusReply<QStringList> names =
                reader_->bus().interface()->registeredServiceNames();
            for (const QString& service : names.value()) {
                if (!service.startsWith(QLatin1Char(':')))
                    continue;
                const AccessibleRef root{
                    service, QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
                if (reader_->name(root) != QStringLiteral("Quillgate"))
                    continue;
                for (const AccessibleRef& child : reader_->children(root)) {
                    if (reader_->role(child) == QStringLiteral("frame")) {
                        window_ = child;
                        return true;
                    }
                }
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(findWindow(), 20000);
    }

    void cleanupTestCase()
    {
        stop(app_);
        stop(sessionBus_);
        stop(display_);
    }

    void everySectionReadsWhole_data()
    {
        QTest::addColumn<QString>("section");
        for (const char* title : {"Traffic", "Focus", "Mocks", "Setup"})
            QTest::newRow(title) << QString::fromLatin1(title);
    }
    // The section is chosen with its sidebar row's own action: afterwards it alone is selected
    // and the window shows it. Then nothing that is showing and operable reads as nothing.
    void everySectionReadsWhole()
    {
        QFETCH(QString, section);
        const Reader& reader = *reader_;
        const auto sidebar =
            reader.find(window_, QStringLiteral("list"), QStringLiteral("Sections"));
        QVERIFY(sidebar);
        std::optional<AccessibleRef> row;
        for (const AccessibleRef& child : reader.children(*sidebar)) {
            if (reader.name(child) == section)
                row = child;
        }
        QVERIFY(row);
        reader.call(*row, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {0});
        QTRY_VERIFY_WITH_TIMEOUT(reader.name(window_).startsWith(section), 5000);
        QStringList selected;
        for (const AccessibleRef& child : reader.children(*sidebar)) {
            if (reader.hasState(child, kStateSelected))
                selected << reader.name(child);
        }
        QCOMPARE(selected, QStringList{section});

        QStringList unnamed;
        reader.walk(window_,
                    QString(),
                    [&](const AccessibleRef& element, const QString& role, const QString& at) {
                        if (!kInteractiveRoles.contains(role))
                            return;
                        const QString name = role == QStringLiteral("combo box")
                                                 ? reader.labels(element).join(QLatin1Char(' '))
                                                 : reader.name(element);
                        if (name.trimmed().isEmpty())
                            unnamed << at;
                    });
        QVERIFY2(unnamed.isEmpty(),
                 qPrintable(QStringLiteral("unnamed:\n  ") + unnamed.join("\n  ")));
    }
};

QTEST_MAIN(ScreenReaderTest)
#include "ScreenReaderTest.moc"
