#include "QuillgateCore/proxy/CertificatePage.h"

#include <memory>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qg::CertificatePage {

namespace {

constexpr std::string_view kBeforeFingerprint =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\">\n"
    "<title>Quillgate certificate</title>\n"
    "<style>\n"
    "body{font-family:-apple-system,system-ui,sans-serif;max-width:560px;margin:40px auto;"
    "padding:0 20px;color:#1d1d1f;line-height:1.5}\n"
    "a.btn{display:block;text-align:center;background:#0a84ff;color:#fff;text-decoration:none;"
    "padding:14px;border-radius:12px;font-weight:600;margin:12px 0}\n"
    "code{background:#f2f2f7;padding:2px 6px;border-radius:6px;font-size:13px;word-break:break-"
    "all}\n"
    "ol li{margin-bottom:8px} h2{margin-top:32px}\n"
    "</style></head><body>\n"
    "<h1>Quillgate</h1>\n"
    "<p>Install this certificate on the device so Quillgate can show HTTPS traffic.</p>\n"
    "<a class=\"btn\" href=\"/quillgate-root-ca.cer\">Download certificate</a>\n"
    "<p><small>Fingerprint (SHA-256): <code>";

constexpr std::string_view kBeforeExpiry = "</code><br>Valid until ";

constexpr std::string_view kAfterExpiry =
    "</small></p>\n"
    "<h2>iPhone / iPad</h2>\n"
    "<ol>\n"
    "<li>Tap <b>Download certificate</b>, then <b>Allow</b>.</li>\n"
    "<li>Open <b>Settings &rsaquo; General &rsaquo; VPN &amp; Device Management</b> and install "
    "the profile.</li>\n"
    "<li>Open <b>Settings &rsaquo; General &rsaquo; About &rsaquo; Certificate Trust "
    "Settings</b> and enable full trust for <b>Quillgate Root CA</b>.</li>\n"
    "</ol>\n"
    "<h2>Android</h2>\n"
    "<ol>\n"
    "<li>Download the certificate, then open <b>Settings &rsaquo; Security &rsaquo; Encryption "
    "&amp; credentials &rsaquo; Install a certificate &rsaquo; CA certificate</b>.</li>\n"
    "<li>Apps targeting Android 7+ only trust user certificates if their network security "
    "config allows it (debug builds usually do).</li>\n"
    "</ol>\n"
    "<h2>Mac</h2>\n"
    "<p>Use <b>Setup &rsaquo; Install certificate</b> inside Quillgate, or <a "
    "href=\"/quillgate-root-ca.pem\">download the PEM</a>.</p>\n"
    "</body></html>";

} // namespace

std::string mediumDate(std::chrono::system_clock::time_point when)
{
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    if (!format)
        return {};
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string html(std::string_view fingerprint, std::chrono::system_clock::time_point expires)
{
    const std::string date = mediumDate(expires);
    std::string page;
    page.reserve(kBeforeFingerprint.size() + fingerprint.size() + kBeforeExpiry.size() +
                 date.size() + kAfterExpiry.size());
    page += kBeforeFingerprint;
    page += fingerprint;
    page += kBeforeExpiry;
    page += date;
    page += kAfterExpiry;
    return page;
}

} // namespace qg::CertificatePage
