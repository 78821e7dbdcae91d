// The setup routines from the command line, for the end-to-end scripts: the routine the
// window's "Install & Trust" runs, with this process's environment (HOME decides the NSS
// database) and without the administrator path, so that no script ever changes the system
// store.
//
//   qg-setup-run install-trust DATA_DIR   trust the root kept in DATA_DIR
//   qg-setup-run is-trusted DATA_DIR      print "trusted" or "not trusted"
//   qg-setup-run remove-trust DATA_DIR    take it out again

#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/CertificateInstaller.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: qg-setup-run install-trust|is-trusted|remove-trust DATA_DIR\n";
        return 2;
    }
    const std::string action = argv[1];
    auto ca = qg::CertificateAuthority::loadOrCreate(argv[2], "Quillgate Root CA");
    if (!ca) {
        std::cerr << ca.error().description() << "\n";
        return 1;
    }
    const qg::Bytes pem((*ca)->rootCertificatePEM());
    qg::SetupEnvironment env = qg::SetupEnvironment::current();
    env.pkexec.clear();
    env.osascript.clear();

    if (action == "is-trusted") {
        std::cout << (qg::CertificateInstaller::isTrusted(pem, env) ? "trusted" : "not trusted")
                  << "\n";
        return 0;
    }
    qg::Result<std::string> result =
        action == "install-trust"  ? qg::CertificateInstaller::installAndTrust(pem, env)
        : action == "remove-trust" ? qg::CertificateInstaller::removeTrust(pem, env)
                                   : qg::Result<std::string>(qg::Error{"unknown action"});
    if (!result) {
        std::cerr << result.error().description() << "\n";
        return 1;
    }
    std::cout << *result << "\n";
    return 0;
}
