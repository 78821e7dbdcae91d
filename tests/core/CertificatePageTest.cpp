// The certificate page and downloads, over real loopback sockets (the proxy's event-loop
// threads serve while the test thread reads; runs under ThreadSanitizer too).

#include "QuillgateCore/proxy/CertificatePage.h"

#include "ProxyServerHarness.h"
#include "RawClient.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string>
#include <unicode/locid.h>

namespace {

using namespace std::chrono_literals;
using qg::test::ProxyServerHarness;
using qg::test::RawClient;

std::chrono::system_clock::time_point date(int year, unsigned month, unsigned day)
{
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + 12h;
}

std::string sha256Fingerprint(std::string_view der)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    std::string out;
    for (unsigned char byte : digest) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        if (!out.empty())
            out += ':';
        out += pair;
    }
    return out;
}

class CertificatePageTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        UErrorCode status = U_ZERO_ERROR;
        previous_ = icu::Locale::getDefault();
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous_, status);
    }

  private:
    icu::Locale previous_;
};

TEST_F(CertificatePageTest, PageTextWithFingerprintAndMediumDate)
{
    const std::string fingerprint(95, 'F');
    const std::string page = qg::CertificatePage::html(fingerprint, date(2036, 12, 18));
    EXPECT_EQ(page.substr(0, 16), "<!doctype html>\n");
    EXPECT_EQ(page.substr(page.size() - 14), "</body></html>")
        << "no line feed after the last line";
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 26) << "27 lines";
    EXPECT_NE(page.find("<p><small>Fingerprint (SHA-256): <code>" + fingerprint +
                        "</code><br>Valid until Dec 18, 2036</small></p>\n"),
              std::string::npos);
    EXPECT_NE(
        page.find("<a class=\"btn\" href=\"/quillgate-root-ca.cer\">Download certificate</a>\n"),
        std::string::npos);
    EXPECT_NE(page.find("<a href=\"/quillgate-root-ca.pem\">download the PEM</a>"),
              std::string::npos);
    EXPECT_NE(page.find("enable full trust for <b>Quillgate Root CA</b>.</li>\n"),
              std::string::npos);

    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    EXPECT_EQ(qg::CertificatePage::mediumDate(date(2036, 12, 18)), "18.12.2036")
        << "the user's locale";
}

TEST_F(CertificatePageTest, EveryAnswerOverTheProxyPort)
{
    ProxyServerHarness proxy;
    const auto& ca = *proxy.authority;
    const std::string pem = ca.rootCertificatePEM();
    const std::string der(ca.rootCertificateDER().view());

    const struct
    {
        const char* name;
        std::string request;
        const char* type;
        std::string body; // empty: the HTML page
        const char* disposition;
        bool headOnly = false;
    } cases[] = {
        {"PEM with a query string",
         "GET /quillgate-root-ca.pem?download=1 HTTP/1.1\r\nHost: 10.0.0.2:9090\r\n\r\n",
         "application/x-pem-file",
         pem,
         "attachment; filename=\"quillgate-root-ca.pem\""},
        {"capital path gets the page",
         "GET /QUILLGATE-ROOT-CA.PEM HTTP/1.1\r\n\r\n",
         "text/html; charset=utf-8",
         "",
         nullptr},
        {"POST for the DER file",
         "POST /quillgate-root-ca.cer HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         "application/x-x509-ca-cert",
         der,
         "attachment; filename=\"quillgate-root-ca.cer\""},
        {"absolute URL to quillgate.local",
         "GET http://quillgate.local/ HTTP/1.1\r\nHost: quillgate.local\r\n\r\n",
         "text/html; charset=utf-8",
         "",
         nullptr},
        {"absolute URL to cert.local for the PEM",
         "GET http://CERT.local/quillgate-root-ca.pem HTTP/1.1\r\n\r\n",
         "application/x-pem-file",
         pem,
         "attachment; filename=\"quillgate-root-ca.pem\""},
        {"HEAD gets the length without the body",
         "HEAD /quillgate-root-ca.cer HTTP/1.1\r\n\r\n",
         "application/x-x509-ca-cert",
         der,
         "attachment; filename=\"quillgate-root-ca.cer\"",
         true},
    };
    RawClient client(proxy.port());
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.request)) << c.name;
        auto response = client.readResponse(c.headOnly);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, 200) << c.name;
        EXPECT_EQ(response->reason, "OK") << c.name;
        EXPECT_EQ(response->header("Content-Type"), c.type) << c.name;
        EXPECT_EQ(response->header("Cache-Control"), "no-store") << c.name;
        EXPECT_EQ(response->header("Content-Disposition"),
                  c.disposition ? std::optional<std::string>(c.disposition) : std::nullopt)
            << c.name;
        const std::string expected =
            c.body.empty() ? qg::CertificatePage::html(ca.rootFingerprint(), ca.rootNotValidAfter())
                           : c.body;
        EXPECT_EQ(response->header("Content-Length"), std::to_string(expected.size())) << c.name;
        if (!c.headOnly) {
            EXPECT_EQ(response->body, expected) << c.name;
        }
        // Header order is fixed.
        EXPECT_EQ(response->headers[0].first, "Content-Type") << c.name;
        EXPECT_EQ(response->headers[1].first, "Content-Length") << c.name;
        EXPECT_EQ(response->headers[2].first, "Cache-Control") << c.name;
    }
    // The page shows the root's own SHA-256 over its DER bytes.
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    auto page = client.readResponse();
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<code>" + sha256Fingerprint(der) + "</code>"), std::string::npos);

    // Not recorded.
    EXPECT_TRUE(proxy.recorder->events().empty());
}

TEST_F(CertificatePageTest, TheCloseWishIsHonoured)
{
    ProxyServerHarness proxy;
    RawClient keeps(proxy.port());
    ASSERT_TRUE(keeps.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(keeps.readResponse());
    ASSERT_TRUE(keeps.send("GET /quillgate-root-ca.pem HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(keeps.readResponse()) << "the connection stayed open";

    RawClient closes(proxy.port());
    ASSERT_TRUE(closes.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    auto response = closes.readResponse();
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->header("Connection")) << "the page adds no header of its own";
    EXPECT_TRUE(closes.waitForClose());
}

} // namespace
