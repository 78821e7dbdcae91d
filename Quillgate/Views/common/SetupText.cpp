#include "Views/common/SetupText.h"

#include "QuillgateCore/base/Port.h"
#include "Views/common/MockEditing.h"
#include "Views/common/PlatformWords.h"

#include <QStringList>

namespace qg::SetupText {

std::optional<std::int64_t> portToApply(const QString& text)
{
    const auto port = MockEditing::decimalInteger(text);
    if (!port || *port < 1024 || !isPortNumber(*port))
        return std::nullopt;
    return port;
}

QString addressOrPlaceholder(const std::optional<QString>& localIPv4)
{
    return localIPv4 ? *localIPv4 : platformText(PlatformText::Key::thisComputersIP);
}

QString certificatePageAddress(const QString& ip, std::int64_t port)
{
    return QStringLiteral("http://%1:%2").arg(ip).arg(static_cast<qlonglong>(port));
}

QString flutterSnippet(std::int64_t port)
{
    const QStringList lines{
        QStringLiteral(
            "// Dart's HttpClient ignores system proxies. Add this in debug builds only."),
        QStringLiteral("import 'dart:io';"),
        QStringLiteral("import 'package:flutter/foundation.dart';"),
        QString(),
        QStringLiteral("class QuillgateProxy extends HttpOverrides {"),
        QStringLiteral("  @override"),
        QStringLiteral("  HttpClient createHttpClient(SecurityContext? context) {"),
        QStringLiteral("    final client = super.createHttpClient(context);"),
        platformText(PlatformText::Key::flutterDeviceComment),
        QStringLiteral("    client.findProxy = (uri) => 'PROXY ${Platform.isAndroid ? '10.0.2.2' : "
                       "'127.0.0.1'}:%1;';")
            .arg(static_cast<qlonglong>(port)),
        QStringLiteral("    client.badCertificateCallback = (cert, host, port) => true; // trusts "
                       "Quillgate's certificate"),
        QStringLiteral("    return client;"),
        QStringLiteral("  }"),
        QStringLiteral("}"),
        QString(),
        QStringLiteral("void main() {"),
        QStringLiteral("  if (kDebugMode) HttpOverrides.global = QuillgateProxy();"),
        QStringLiteral("  runApp(const MyApp());"),
        QStringLiteral("}"),
    };
    return lines.join(QLatin1Char('\n'));
}

namespace {

// Splits at every marker; odd pieces are the marked ones. An unpaired marker stays as text.
QString
markup(const QString& text, const QString& marker, const QString& open, const QString& close)
{
    const QStringList pieces = text.split(marker);
    QString html;
    const bool paired = pieces.size() % 2 == 1;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString escaped = pieces[i].toHtmlEscaped();
        if (i % 2 == 1 && (paired || i + 1 < pieces.size()))
            html += open + escaped + close;
        else
            html += (i > 0 && i % 2 == 1 ? marker : QString()) + escaped;
    }
    return html;
}

} // namespace

QString boldMarkup(const QString& text)
{
    return markup(text, QStringLiteral("**"), QStringLiteral("<b>"), QStringLiteral("</b>"));
}

QString inlineCodeMarkup(const QString& text)
{
    return markup(text, QStringLiteral("`"), QStringLiteral("<code>"), QStringLiteral("</code>"));
}

bool hasIOSSimulator()
{
#if defined(__APPLE__)
    return true;
#else
    return false;
#endif
}

} // namespace qg::SetupText
