// SPDX-License-Identifier: Apache-2.0
// The beta updater's outside bytes: the release server's manifest (the bytes as JSON),
// a package's signature trailer and its tar, extracted into a private folder. Nothing
// extracted may land beside that folder, and the folder is removed afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "companion/QXUpdatePackage.h"
#include "foundation/NSJSON.h"

namespace {

// One private root per process, removed at exit; each input extracts into "root/x",
// so that an entry escaping one level shows as a second name in the root.
struct Root {
    std::filesystem::path path;
    Root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qx-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Root() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& root() {
    static const Root instance;
    return instance.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto manifest = ns::jsonToValue(std::string_view(reinterpret_cast<const char*>(data), size), nullptr)) {
        qx::Error error;
        if (!qx::companion::QXValidateManifest(*manifest, &error) && error.domain != qx::companion::kQXUpdateErrorDomain)
            std::abort();
    }

    qx::companion::QXKeyID keyID{};
    (void)qx::companion::QXCheckPackageSignature(data, size, qx::companion::QXUpdateSigningKeys(), &keyID);

    const std::filesystem::path folder = root() / "x";
    std::filesystem::create_directory(folder);
    qx::Error error;
    (void)qx::companion::QXExtractPackage(data, size, folder.string(), 64, 1 << 20, &error);
    std::size_t names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
        (void)entry;
        ++names;
    }
    if (names != 1) std::abort();
    std::filesystem::remove_all(folder);
    return 0;
}
