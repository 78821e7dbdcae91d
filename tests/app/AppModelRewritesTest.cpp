// The rewrite rules in the application model: edits reach the proxy at once and the state file
// later, a pattern that does not compile is refused with nothing changed, the list's own edits
// (add, remove, enable) and selection, and the texts the list and the detail show.

#include "AppModelFixture.h"
#include "QuillgateCore/model/ProxyState.h"

#include <QSignalSpy>
#include <QTest>

using namespace qg;
using namespace qgtest;

namespace {

using Kind = RewriteAction::Kind;

RewriteAction replace(std::string find, bool regex)
{
    RewriteAction action;
    action.kind = Kind::replaceResponseBody;
    action.find = std::move(find);
    action.replacement = "x";
    action.isRegex = regex;
    return action;
}

RewriteRule ruleNamed(std::string name, std::vector<RewriteAction> actions = {replace("a", false)})
{
    return RewriteRule{Uuid::random(), std::move(name), true, "ANY", "*/api/*", std::move(actions)};
}

std::vector<RewriteRule> inForce(AppModel& model)
{
    return model.state()->configurationSnapshot()->rewriteRules.rules();
}

} // namespace

Q_DECLARE_METATYPE(qg::RewriteAction)

class AppModelRewritesTest : public QObject
{
    Q_OBJECT

  private slots:
    void rulesFromTheStateFileAreInForceAtLaunch()
    {
        ModelSetup setup;
        ProxyConfiguration configuration = configurationOnPort(reservedPort());
        const std::vector<RewriteRule> rules{ruleNamed("a"), ruleNamed("b")};
        configuration.rewriteRules = RewriteRuleList::make(rules).value();
        setup.writeState(configuration);
        auto model = setup.makeModel();
        QCOMPARE(model->rewrites().rewriteRules(), rules);
        QCOMPARE(inForce(*model), rules);
    }

    void editsReachTheProxyAtOnceAndTheFileLater()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        QSignalSpy changed(&model->rewrites(), &Rewrites::rewriteRulesChanged);
        QSignalSpy saved(&model->settings(), &Settings::saved);
        const std::vector<RewriteRule> rules{ruleNamed("a"),
                                             ruleNamed("b", {replace("i(d)", true)})};
        QCOMPARE(model->rewrites().setRewriteRules(rules), std::nullopt);
        QCOMPARE(inForce(*model), rules);
        QVERIFY(model->state()->configurationSnapshot()->rewriteRules.regex(1, 0) != nullptr);
        QCOMPARE(changed.count(), 1);
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(setup.readState()->configuration.rewriteRules.rules(), rules);
    }

    // The refusal leaves the proxy, the list and the file as they were.
    void aPatternThatDoesNotCompileIsRefused()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        const std::vector<RewriteRule> good{ruleNamed("a")};
        QCOMPARE(model->rewrites().setRewriteRules(good), std::nullopt);
        QSignalSpy changed(&model->rewrites(), &Rewrites::rewriteRulesChanged);
        const auto refused = model->rewrites().setRewriteRules(
            {ruleNamed("bad", {replace("ok", true), replace("(a", true)})});
        QCOMPARE(refused,
                 std::optional<QString>(QStringLiteral("rules[0].actions[1].find: missing ): (a")));
        QCOMPARE(model->rewrites().rewriteRules(), good);
        QCOMPARE(inForce(*model), good);
        QCOMPARE(changed.count(), 0);
    }

    // A setting changed elsewhere carries the rules along and is no change of them.
    void anotherSettingKeepsTheRules()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        const std::vector<RewriteRule> rules{ruleNamed("a")};
        model->rewrites().setRewriteRules(rules);
        QSignalSpy changed(&model->rewrites(), &Rewrites::rewriteRulesChanged);
        model->settings().setVerifyUpstreamCertificates(false);
        model->settings().addFocusHost(QStringLiteral("api.example.test"));
        QCOMPARE(inForce(*model), rules);
        QCOMPARE(changed.count(), 0);
    }

    void addRemoveAndEnable()
    {
        ModelSetup setup;
        auto model = setup.makeModel();
        Rewrites& rewrites = model->rewrites();
        const RewriteRule first = rewrites.addRewrite();
        const RewriteRule second = rewrites.addRewrite();
        QCOMPARE(rewrites.rewriteRules().size(), std::size_t(2));
        QCOMPARE(rewrites.rewriteRules().front().id, second.id); // new rules go first
        QCOMPARE(rewrites.selectedRewriteID(), std::optional(second.id));
        QCOMPARE(inForce(*model), rewrites.rewriteRules());

        rewrites.setEnabled(first.id, false);
        QVERIFY(!rewrites.rewriteRules().back().isEnabled);
        QVERIFY(!inForce(*model).back().isEnabled);

        rewrites.removeRewrite(second.id);
        QCOMPARE(rewrites.selectedRewriteID(), std::optional(first.id));
        rewrites.removeRewrite(first.id);
        QCOMPARE(rewrites.selectedRewriteID(), std::nullopt);
        QVERIFY(inForce(*model).empty());
    }

    void texts_data()
    {
        QTest::addColumn<RewriteAction>("action");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("error");
        RewriteAction map;
        map.kind = Kind::mapRemote;
        map.scheme = "http";
        map.host = "localhost";
        map.port = 8080;
        QTest::newRow("map remote") << map << "Map remote to http://localhost:8080"
                                    << "";
        RewriteAction portOnly;
        portOnly.kind = Kind::mapRemote;
        portOnly.port = 9000;
        QTest::newRow("map the port only") << portOnly << "Map remote to (same host):9000"
                                           << "";
        RewriteAction ftp = map;
        ftp.scheme = "ftp";
        QTest::newRow("a scheme we do not speak") << ftp << "Map remote to ftp://localhost:8080"
                                                  << "The scheme is http, https or empty (kept)";
        RewriteAction header;
        header.kind = Kind::setRequestHeader;
        header.name = "X-Env";
        header.value = "staging";
        QTest::newRow("set header") << header << "Set request header X-Env: staging"
                                    << "";
        header.kind = Kind::removeResponseHeader;
        QTest::newRow("remove header") << header << "Remove response header X-Env"
                                       << "";
        QTest::newRow("literal replace")
            << replace("(a", false) << "Replace in response body \u201C(a\u201D with \u201Cx\u201D"
            << "";
        QTest::newRow("regex replace")
            << replace("(a", true) << "Replace in response body /(a/ with \u201Cx\u201D"
            << "Not a valid regular expression: missing ): (a";
        RewriteAction status;
        status.kind = Kind::setStatus;
        status.status = 503;
        QTest::newRow("status") << status << "Set status 503"
                                << "";
        status.status = 42;
        QTest::newRow("status out of range") << status << "Set status 42"
                                             << "The status is a number from 100 to 999";
    }

    void texts()
    {
        QFETCH(RewriteAction, action);
        QFETCH(QString, summary);
        QFETCH(QString, error);
        QCOMPARE(Rewrites::actionSummary(action), summary);
        QCOMPARE(Rewrites::actionError(action).value_or(QString()), error);
    }

    void rewrittenByLines()
    {
        HTTPTransaction t;
        QVERIFY(Rewrites::rewrittenByLines(t).isEmpty());
        t.rewrittenBy = {"Staging", "No cache"};
        t.rewriteNote = "Body left unchanged: over 8 MiB";
        QCOMPARE(Rewrites::rewrittenByLines(t),
                 (QStringList{QStringLiteral("Rewritten by Staging"),
                              QStringLiteral("Rewritten by No cache"),
                              QStringLiteral("Body left unchanged: over 8 MiB")}));
    }
};

QTEST_GUILESS_MAIN(AppModelRewritesTest)
#include "AppModelRewritesTest.moc"
