// SPDX-License-Identifier: Apache-2.0
// Update packages for the companion tests: signing keys and packages made by
// make_package.py (Python's tarfile and the openssl command), manifests whose digest
// comes from sha256sum, and a verifier that trusts the test key.
#pragma once

#include <filesystem>
#include <string>

#include "CompanionTestSupport.h"
#include "companion/QXUpdatePackage.h"

namespace qxtest {

namespace fs = std::filesystem;
using namespace qx::companion;

inline const std::string kScript = QX_COMPANION_SOURCE_DIR "/make_package.py";

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// sha256sum's answer: the outside oracle for digests.
inline std::string sha256sum(const std::string& path) {
    return qxtest::runCommand("sha256sum '" + path + "'").substr(0, 64);
}


// Signing keys made once per test process by the openssl command.
struct SigningKey {
    std::string path;
    std::string publicHex;
};

inline const SigningKey& signingKey(int which) {
    static TemporaryFolder folder("qx-keys");
    static SigningKey keys[2];
    if (keys[which].path.empty()) {
        keys[which].path = folder / ("key" + std::to_string(which) + ".pem");
        keys[which].publicHex = trimmed(qxtest::runCommand(qxtest::python() + " " + kScript + " key '" + keys[which].path + "'"));
    }
    return keys[which];
}

// A package set-up: a product tree and a verifier that trusts the first key and
// runs the installed signature tool.
struct PackageFixture {
    TemporaryFolder folder{"qx-package"};
    QXPackageVerifier verifier;

    PackageFixture() {
        verifier.trustedKeys = {*QXPublicKeyFromHex(signingKey(0).publicHex)};
        verifier.revokedKeys = {};
        verifier.signatureTool = QX_BUNDLE_DIR "/quilo-color-pkgcheck";
        verifier.updateFolder = folder / "updates";
        fs::create_directories(verifier.updateFolder);
        writeTree();
    }

    std::string tree() const { return folder / "tree"; }
    std::string app() const { return tree() + "/plugin.pkg/Payload/Quilo调色.app"; }

    void writeTree(const std::string& build = "9", const std::string& location = "/Library/Plug-Ins/FxPlug",
                   const std::string& identifier = "com.quilo.color.installer.plugin") {
        fs::remove_all(tree());
        qxtest::writeText(tree() + "/plugin.pkg/PackageInfo",
                          "<?xml version=\"1.0\"?>\n<pkg-info identifier=\"" + identifier + "\" install-location=\"" +
                              location + "\" version=\"0.9\"><payload/></pkg-info>\n");
        qxtest::writeText(app() + "/Contents/Info.plist", qxtest::infoPlist("com.quilo.color", build, "0.9"));
        qxtest::writeText(app() + "/Contents/PlugIns/Quilo调色 XPC Service.pluginkit/Contents/Info.plist",
                          qxtest::infoPlist("com.quilo.color.XPC", build, "0.9", true));
        qxtest::writeText(app() + "/Contents/Resources/Quilo调色.moef", "template");
        qxtest::writeText(tree() + "/Distribution", "<installer-gui-script/>");
    }

    // Builds and signs the tree (with an unsafe member when `extra` names one); the
    // plain tar lies beside it with ".tar" added.
    std::string package(const std::string& extra = "", int key = 0) {
        const std::string out = folder / "quilo-color-update-9.pkg";
        qxtest::runCommand(qxtest::python() + " " + kScript + " package '" + tree() + "' '" + signingKey(key).path + "' " +
                           signingKey(key).publicHex + " '" + out + "' " + extra);
        return out;
    }

    static ns::Value manifest(const std::string& path, long long build = 9, const std::string& name = "q-9.pkg") {
        return ns::Value(ns::Dictionary{
            {"bundle_id", "com.quilo.color"},
            {"channel", "beta"},
            {"update_available", true},
            {"build", build},
            {"version", "0.9"},
            {"size", static_cast<long long>(fs::file_size(path))},
            {"package_type", "pkg"},
            {"install_mode", "pkg_installer"},
            {"sha256", sha256sum(path)},
            {"download_url", "https://beta.quilocolor.com/wp-content/uploads/quilo-color-beta/updates/" + name},
        });
    }

    bool inspectionLeft() const {
        for (const auto& entry : fs::directory_iterator(verifier.updateFolder)) {
            if (entry.path().filename().string().rfind("inspection-", 0) == 0) return true;
        }
        return false;
    }

    std::string validate(const std::string& path, const ns::Value& manifest) const {
        qx::Error error;
        if (QXValidatePackage(path, manifest, verifier, &error)) return "passed";
        EXPECT_EQ(error.domain, kQXUpdateErrorDomain);
        EXPECT_EQ(error.code, 1);
        return error.localizedDescription;
    }
};

}  // namespace qxtest
