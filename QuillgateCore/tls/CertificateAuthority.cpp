#include "QuillgateCore/tls/CertificateAuthority.h"

#include "QuillgateCore/base/AtomicFile.h"
#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/tls/OpenSslError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qg {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::chrono::seconds kBackdate{3600};
constexpr std::chrono::seconds kRootLifetime{315'360'000}; // 3650 days
constexpr std::chrono::seconds kLeafLifetime{34'300'800};  // 397 days
constexpr std::chrono::seconds kRenewalMargin{2'592'000};  // 30 days
constexpr std::string_view kOrganization = "Quillgate";
// Root files are small; anything larger is not ours and is replaced.
constexpr std::uintmax_t kMaxStoredFileBytes = 1 << 20;

// DER extension values that never vary.
constexpr unsigned char kRootBasicConstraints[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
constexpr unsigned char kRootKeyUsage[] = {0x03, 0x02, 0x01, 0x06}; // keyCertSign, cRLSign
constexpr unsigned char kLeafBasicConstraints[] = {0x30, 0x00};
constexpr unsigned char kLeafKeyUsage[] = {
    0x03, 0x02, 0x05, 0xA0}; // digitalSignature, keyEncipherment
constexpr unsigned char kLeafExtendedKeyUsage[] = {
    0x30, 0x14,                                                  //
    0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01,  // serverAuth
    0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}; // clientAuth

struct BioDeleter
{
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The readable text of the failure, with OpenSSL's reason when it left one.
Error cryptoError(std::string_view what)
{
    return Error{withOpenSslReason(what), ErrorKind::crypto};
}

std::optional<std::string> readSmallFile(const fs::path& path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > kMaxStoredFileBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

std::string pemEncode(std::string_view label, std::string_view der)
{
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                 reinterpret_cast<const unsigned char*>(der.data()),
                                 static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(length));

    std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) {
        pem.append(base64, at, 64);
        pem += '\n';
    }
    pem += "-----END " + std::string(label) + "-----";
    return pem;
}

std::optional<std::string> derOf(X509* certificate)
{
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return std::nullopt;
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::optional<Clock::time_point> toTimePoint(const ASN1_TIME* time)
{
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return std::nullopt;
    return Clock::from_time_t(timegm(&tm));
}

// A random 20-byte serial with leading zero bytes dropped, as a positive INTEGER (DER adds
// the 0x00 in front when the top bit is set).
bool setRandomSerial(X509* certificate)
{
    unsigned char bytes[20];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (number == nullptr)
        return false;
    bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    return ok;
}

// Sets the validity; ASN1_TIME_set picks UTCTime for 1950-2049 and GeneralizedTime otherwise.
bool setValidity(X509* certificate, Clock::time_point issued, std::chrono::seconds lifetime)
{
    auto notBefore = Clock::to_time_t(issued - kBackdate);
    auto notAfter = Clock::to_time_t(issued + lifetime);
    return ASN1_TIME_set(X509_getm_notBefore(certificate), notBefore) != nullptr &&
           ASN1_TIME_set(X509_getm_notAfter(certificate), notAfter) != nullptr;
}

// CN then O, one attribute per RDN, both UTF8String. The value is set as given, without the
// library's length table, so a long host still fits its CN.
bool setSubject(X509* certificate, std::string_view commonName)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    return X509_NAME_add_entry_by_NID(name,
                                      NID_commonName,
                                      V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(commonName.data()),
                                      static_cast<int>(commonName.size()),
                                      -1,
                                      0) == 1 &&
           X509_NAME_add_entry_by_NID(name,
                                      NID_organizationName,
                                      V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(kOrganization.data()),
                                      static_cast<int>(kOrganization.size()),
                                      -1,
                                      0) == 1;
}

bool addExtension(
    X509* certificate, int nid, bool critical, const unsigned char* der, std::size_t length)
{
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (value == nullptr || ASN1_OCTET_STRING_set(value, der, static_cast<int>(length)) != 1) {
        ASN1_OCTET_STRING_free(value);
        return false;
    }
    X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, value);
    ASN1_OCTET_STRING_free(value);
    bool ok = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

template <std::size_t N>
bool addExtension(X509* certificate, int nid, bool critical, const unsigned char (&der)[N])
{
    return addExtension(certificate, nid, critical, der, N);
}

bool addKeyIdentifier(X509* certificate, int nid, const std::array<std::uint8_t, 20>& identifier)
{
    // subjectKeyIdentifier: OCTET STRING; authorityKeyIdentifier: SEQUENCE { [0] keyIdentifier }.
    std::vector<unsigned char> der;
    if (nid == NID_authority_key_identifier)
        der = {0x30, 0x16, 0x80, 0x14};
    else
        der = {0x04, 0x14};
    der.insert(der.end(), identifier.begin(), identifier.end());
    return addExtension(certificate, nid, false, der.data(), der.size());
}

bool addSubjectAltName(X509* certificate, const std::string& host)
{
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* name = GENERAL_NAME_new();
    bool ok = names != nullptr && name != nullptr;
    if (ok) {
        if (auto ip = CertificateAuthority::ipv4Bytes(host)) {
            ASN1_OCTET_STRING* address = ASN1_OCTET_STRING_new();
            ok = address != nullptr && ASN1_OCTET_STRING_set(address, ip->data(), 4) == 1;
            if (ok)
                GENERAL_NAME_set0_value(name, GEN_IPADD, address);
            else
                ASN1_OCTET_STRING_free(address);
        } else {
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ok = dns != nullptr &&
                 ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) == 1;
            if (ok)
                GENERAL_NAME_set0_value(name, GEN_DNS, dns);
            else
                ASN1_IA5STRING_free(dns);
        }
    }
    if (ok) {
        ok = sk_GENERAL_NAME_push(names, name) > 0;
        if (ok)
            name = nullptr;
    }
    ok = ok &&
         X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_APPEND) == 1;
    GENERAL_NAME_free(name);
    GENERAL_NAMES_free(names);
    return ok;
}

std::array<std::uint8_t, 20> subjectKeyIdentifierOf(X509* certificate)
{
    std::array<std::uint8_t, 20> identifier{};
    const ASN1_BIT_STRING* publicKey = X509_get0_pubkey_bitstr(certificate);
    if (publicKey != nullptr)
        SHA1(publicKey->data, static_cast<std::size_t>(publicKey->length), identifier.data());
    return identifier;
}

int refusePassword(char*, int, int, void*)
{
    return -1;
}

bool isP256(EVP_PKEY* key)
{
    if (key == nullptr || !EVP_PKEY_is_a(key, "EC"))
        return false;
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
           std::string_view(group, length) == SN_X9_62_prime256v1;
}

Result<std::string> pkcs8Pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return cryptoError("Could not encode the private key");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(length));
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return pem;
}

struct StoredRoot
{
    EvpPkeyPtr key;
    X509Ptr certificate;
};

// The stored pair when every file reads and parses and the root outlives the renewal margin.
std::optional<StoredRoot>
loadStoredRoot(const fs::path& keyPath, const fs::path& certificatePath, Clock::time_point now)
{
    auto keyText = readSmallFile(keyPath);
    if (!keyText || !isValidUtf8(*keyText))
        return std::nullopt;
    auto certificateText = readSmallFile(certificatePath);
    if (!certificateText || !isValidUtf8(*certificateText)) {
        OPENSSL_cleanse(keyText->data(), keyText->size());
        return std::nullopt;
    }

    BioPtr keyBio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
    EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassword, nullptr)
                          : nullptr);
    OPENSSL_cleanse(keyText->data(), keyText->size());
    if (!isP256(key.get())) {
        ERR_clear_error();
        return std::nullopt;
    }

    BioPtr certificateBio(
        BIO_new_mem_buf(certificateText->data(), static_cast<int>(certificateText->size())));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long derLength = 0;
    X509Ptr certificate;
    // The file must be one PEM document: a second BEGIN line makes it something we did not write.
    static constexpr std::string_view kBegin = "-----BEGIN ";
    const std::size_t firstBegin = certificateText->find(kBegin);
    const bool oneDocument = firstBegin != std::string::npos &&
                             certificateText->find(kBegin, firstBegin + 1) == std::string::npos;
    if (certificateBio && oneDocument &&
        PEM_read_bio(certificateBio.get(), &label, &header, &der, &derLength) == 1) {
        if (std::string_view(label) == "CERTIFICATE") {
            const unsigned char* p = der;
            certificate.reset(d2i_X509(nullptr, &p, derLength));
            if (certificate && p != der + derLength)
                certificate.reset();
        }
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(der);
    ERR_clear_error();
    if (!certificate)
        return std::nullopt;
    // A key that is not the root's own would sign leaves no client can verify against the root
    // the user installed, for as long as the root lives: such a pair (left by an interrupted
    // replacement, say) is replaced like any other unusable one.
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }

    auto notAfter = toTimePoint(X509_get0_notAfter(certificate.get()));
    if (!notAfter || !(*notAfter > now + kRenewalMargin))
        return std::nullopt;
    return StoredRoot{std::move(key), std::move(certificate)};
}

// ALPN: "http/1.1" when the client offers it; otherwise carry on without ALPN.
int selectAlpn(SSL*,
               const unsigned char** out,
               unsigned char* outLength,
               const unsigned char* in,
               unsigned int inLength,
               void*)
{
    static constexpr std::string_view kHttp11 = "http/1.1";
    unsigned int at = 0;
    while (at < inLength) {
        unsigned int length = in[at];
        if (length == 0 || length > inLength - at - 1)
            break;
        if (std::string_view(reinterpret_cast<const char*>(in + at + 1), length) == kHttp11) {
            *out = in + at + 1;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

Result<EvpPkeyPtr> CertificateAuthority::generateKey()
{
    EvpPkeyPtr key(EVP_EC_gen(SN_X9_62_prime256v1));
    if (!key)
        return cryptoError("Could not generate a P-256 key");
    return key;
}

Result<X509Ptr> CertificateAuthority::makeRootCertificate(std::string_view commonName,
                                                          EVP_PKEY* key,
                                                          Clock::time_point now)
{
    auto issued = std::chrono::round<std::chrono::seconds>(now);
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        !setRandomSerial(certificate.get()) || !setSubject(certificate.get(), commonName) ||
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) != 1 ||
        !setValidity(certificate.get(), issued, kRootLifetime) ||
        X509_set_pubkey(certificate.get(), key) != 1)
        return cryptoError("Could not build the root certificate");

    if (!addExtension(certificate.get(), NID_basic_constraints, true, kRootBasicConstraints) ||
        !addExtension(certificate.get(), NID_key_usage, true, kRootKeyUsage) ||
        !addKeyIdentifier(certificate.get(),
                          NID_subject_key_identifier,
                          subjectKeyIdentifierOf(certificate.get())))
        return cryptoError("Could not build the root certificate's extensions");

    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0)
        return cryptoError("Could not sign the root certificate");
    return certificate;
}

Result<std::shared_ptr<CertificateAuthority>>
CertificateAuthority::loadOrCreate(const fs::path& directory, std::string_view commonName)
{
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return Error{"Could not create the folder " + directory.string() + ": " + ec.message()};

    const fs::path keyPath = directory / keyFileName;
    const fs::path certificatePath = directory / certificateFileName;
    const auto now = Clock::now();

    if (auto stored = loadStoredRoot(keyPath, certificatePath, now))
        return std::make_shared<CertificateAuthority>(
            std::string(commonName), std::move(stored->key), std::move(stored->certificate));

    auto key = generateKey();
    if (!key)
        return key.error();
    auto certificate = makeRootCertificate(commonName, key->get(), now);
    if (!certificate)
        return certificate.error();

    auto keyPem = pkcs8Pem(key->get());
    if (!keyPem)
        return keyPem.error();
    Status wroteKey = writeFileAtomically(keyPath, *keyPem, 0600, true);
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    if (!wroteKey)
        return wroteKey.error();

    auto der = derOf(certificate->get());
    if (!der)
        return cryptoError("Could not encode the root certificate");
    if (Status wrote =
            writeFileAtomically(certificatePath, pemEncode("CERTIFICATE", *der), 0644, false);
        !wrote)
        return wrote.error();

    return std::make_shared<CertificateAuthority>(
        std::string(commonName), std::move(key).value(), std::move(certificate).value());
}

CertificateAuthority::CertificateAuthority(std::string commonName,
                                           EvpPkeyPtr rootKey,
                                           X509Ptr rootCertificate)
    : commonName_(std::move(commonName)), rootKey_(std::move(rootKey)),
      rootCertificate_(std::move(rootCertificate))
{
    if (auto der = derOf(rootCertificate_.get())) {
        rootCertificatePEM_ = pemEncode("CERTIFICATE", *der);
        rootCertificateDER_ = Bytes(std::move(*der));
    }
    rootNotValidAfter_ =
        toTimePoint(X509_get0_notAfter(rootCertificate_.get())).value_or(Clock::time_point{});
    rootSubjectKeyIdentifier_ = subjectKeyIdentifierOf(rootCertificate_.get());
}

CertificateAuthority::~CertificateAuthority() = default;

std::string CertificateAuthority::rootFingerprint() const
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(rootCertificateDER_.data()),
           rootCertificateDER_.size(),
           digest);
    std::string text;
    text.reserve(3 * sizeof digest);
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        if (i > 0)
            text += ':';
        text += pair;
    }
    return text;
}

std::optional<std::array<std::uint8_t, 4>> CertificateAuthority::ipv4Bytes(std::string_view host)
{
    std::array<std::uint8_t, 4> bytes{};
    std::size_t count = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        std::size_t dot = host.find('.', at);
        if (dot == std::string_view::npos)
            dot = host.size();
        std::string_view piece = host.substr(at, dot - at);
        at = dot + 1;
        if (piece.empty())
            continue;
        if (count == 4)
            return std::nullopt;
        // Leading zeros are plain decimal ("010" is 10); the bound is checked per digit.
        unsigned value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255)
                return std::nullopt;
        }
        bytes[count++] = static_cast<std::uint8_t>(value);
    }
    if (count != 4)
        return std::nullopt;
    return bytes;
}

Result<const CertificateAuthority::Leaf*> CertificateAuthority::makeLeaf(const std::string& host)
{
    if (auto found = leafCache_.find(host); found != leafCache_.end())
        return &found->second;

    // A dNSName is an IA5String; control bytes and spaces are no part of a host either.
    if (host.empty())
        return Error{"Cannot issue a certificate for an empty host name"};
    for (unsigned char c : host) {
        if (c > 0x7E || c <= 0x20)
            return Error{"Cannot issue a certificate for \"" + host +
                         "\": the host name is not plain ASCII"};
    }

    auto key = generateKey();
    if (!key)
        return key.error();
    const auto issued = std::chrono::round<std::chrono::seconds>(Clock::now());

    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        !setRandomSerial(certificate.get()) ||
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(rootCertificate_.get())) !=
            1 ||
        !setValidity(certificate.get(), issued, kLeafLifetime) ||
        !setSubject(certificate.get(), host) || X509_set_pubkey(certificate.get(), key->get()) != 1)
        return cryptoError("Could not build the certificate for " + host);

    if (!addExtension(certificate.get(), NID_basic_constraints, true, kLeafBasicConstraints) ||
        !addExtension(certificate.get(), NID_key_usage, true, kLeafKeyUsage) ||
        !addExtension(certificate.get(), NID_ext_key_usage, false, kLeafExtendedKeyUsage) ||
        !addSubjectAltName(certificate.get(), host) ||
        !addKeyIdentifier(
            certificate.get(), NID_authority_key_identifier, rootSubjectKeyIdentifier_))
        return cryptoError("Could not build the certificate extensions for " + host);

    if (X509_sign(certificate.get(), rootKey_.get(), EVP_sha256()) <= 0)
        return cryptoError("Could not sign the certificate for " + host);

    auto [entry, inserted] =
        leafCache_.emplace(host, Leaf{std::move(certificate), std::move(key).value()});
    issuedLeafCount_.fetch_add(1, std::memory_order_relaxed);
    return &entry->second;
}

namespace {

Result<std::shared_ptr<SSL_CTX>>
makeServerContext(X509* certificate, EVP_PKEY* key, const std::string& host)
{
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context)
        return cryptoError("Could not create the TLS context for " + host);
    SSL_CTX* ctx = context.get();
    // The leaf alone: clients hold the root already, and sending it would only cost bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return cryptoError("Could not set up the TLS context for " + host);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    return context;
}

} // namespace

CertificateAuthority::Shard& CertificateAuthority::shardFor(const std::string& host)
{
    return contextCache_[std::hash<std::string>{}(host) % kShardCount];
}

std::shared_ptr<SSL_CTX> CertificateAuthority::cachedContext(Shard& shard, const std::string& host)
{
    std::shared_lock lock(shard.lock);
    auto found = shard.contexts.find(host);
    return found != shard.contexts.end() ? found->second : nullptr;
}

Result<std::shared_ptr<SSL_CTX>> CertificateAuthority::serverContext(std::string_view host)
{
    // Lower-cased like every other host comparison (full Unicode mapping), so a letter that
    // lower-cases to ASCII, such as the Kelvin sign, names the same host as its ASCII form.
    const std::string key = text::toLower(host);
    Shard& shard = shardFor(key);
    if (auto context = cachedContext(shard, key))
        return context;

    {
        std::unique_lock lock(issueLock_);
        issued_.wait(lock, [this] { return !issuing_; });
        issuing_ = true;
    }
    // This thread now holds the issuing turn, and alone touches leafCache_ until it gives the
    // turn back, which it does on every way out.
    struct TurnGuard
    {
        CertificateAuthority& self;
        ~TurnGuard()
        {
            {
                std::lock_guard lock(self.issueLock_);
                self.issuing_ = false;
            }
            self.issued_.notify_all();
        }
    } turn{*this};

    // Whoever held the turn before may have issued this very host.
    if (auto context = cachedContext(shard, key))
        return context;

    auto leaf = makeLeaf(key);
    if (!leaf)
        return leaf.error();
    auto context = makeServerContext((*leaf)->certificate.get(), (*leaf)->key.get(), key);
    if (context) {
        std::unique_lock lock(shard.lock);
        shard.contexts.emplace(key, context.value());
    }
    return context;
}

} // namespace qg
