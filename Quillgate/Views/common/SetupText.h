#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace qg {

// The texts of the setup section that depend on model values, and the port field's rule, as
// pure functions so they are tested as tables without a widget. Any thread.
namespace SetupText {

// The port a Return in the port field assigns: a decimal integer (optional sign, no spaces)
// from 1024 to 65535; nothing when the field is to show the current port again.
std::optional<std::int64_t> portToApply(const QString& text);

// "<this Mac's IP>" in this platform's words when there is no address.
QString addressOrPlaceholder(const std::optional<QString>& localIPv4);
// The proxy's certificate page as typed on a phone: "http://{ip}:{port}".
QString certificatePageAddress(const QString& ip, std::int64_t port);

// The Dart proxy override with the port filled in; no line feed at the end.
QString flutterSnippet(std::int64_t port);

// Rich text for a label: the parts between double asterisks in bold, the rest escaped.
QString boldMarkup(const QString& text);
// Rich text for a label: the parts between back-quotes in a fixed-width font.
QString inlineCodeMarkup(const QString& text);

// Whether this platform can have the iOS Simulator's tools at all.
bool hasIOSSimulator();

} // namespace SetupText
} // namespace qg
