// SPDX-License-Identifier: Apache-2.0
// quilo-color-pkgcheck: checks the signature of a beta update package.
//
//   quilo-color-pkgcheck --check-signature [--key <hex public key>]... <package>
//
// Verifies the package's Ed25519 trailer against the given keys (the keys this
// build trusts when none are given). A good signature prints the signer line
// "Developer ID Installer: Quilo调色 (<team>)" and exits 0; an unsigned package, a
// foreign key or a bad signature prints the status and exits 1; bad usage exits 64.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "companion/QXUpdatePackage.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSHash.h"

using namespace qx::companion;

int main(int argc, char** argv) {
    std::vector<QXPublicKey> keys;
    std::string package;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--check-signature") {
            check = true;
        } else if (argument == "--key" && i + 1 < argc) {
            const auto key = QXPublicKeyFromHex(argv[++i]);
            if (!key) return 64;
            keys.push_back(*key);
        } else if (package.empty() && !argument.empty() && argument.front() != '-') {
            package = argument;
        } else {
            std::fputs("usage: quilo-color-pkgcheck --check-signature [--key <hex>]... <package>\n", stderr);
            return 64;
        }
    }
    if (!check || package.empty()) return 64;
    if (keys.empty()) keys = QXUpdateSigningKeys();

    ns::ReadOptions options;
    options.maxSize = (std::size_t{1} << 30) + kQXPackageTrailerSize;
    options.noFollow = true;
    qx::Error error;
    const auto bytes = ns::readFile(package, &error, options);
    std::printf("Package \"%s\":\n", ns::lastPathComponent(package).c_str());
    if (!bytes) {
        std::printf("   Status: unreadable (%s)\n", error.localizedDescription.c_str());
        return 1;
    }
    QXKeyID keyID{};
    switch (QXCheckPackageSignature(bytes->data(), bytes->size(), keys, &keyID)) {
    case QXSignatureStatus::Unsigned:
        std::printf("   Status: no signature\n");
        return 1;
    case QXSignatureStatus::UnknownKey:
        std::printf("   Status: signed by an unknown key %s\n", ns::hexString(keyID.data(), keyID.size()).c_str());
        return 1;
    case QXSignatureStatus::Invalid:
        std::printf("   Status: signature does not match the contents\n");
        return 1;
    case QXSignatureStatus::Valid:
        break;
    }
    std::printf("   Status: signed by a trusted update key\n   Signer:\n       Developer ID Installer: Quilo调色 (%s)\n"
                "       Key ID: %s\n",
                QXUpdateSigningTeam().c_str(), ns::hexString(keyID.data(), keyID.size()).c_str());
    return 0;
}
