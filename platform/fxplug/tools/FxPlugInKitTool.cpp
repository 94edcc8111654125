// SPDX-License-Identifier: Apache-2.0
// quilo-color-pluginkit: the plug-in registry tool.
//
//   quilo-color-pluginkit -a <bundle path>        registers the plug-in bundle
//   quilo-color-pluginkit -m [-v] [-i <identifier>] lists the registered plug-ins
//
// The listing prints one line per registered copy: with -v
// "+    <identifier>(<version>)\t<uuid>\t<date>\t<path>", without it only the first
// field. Errors go to standard error with exit status 1; bad usage exits with 64.
#include <cstdio>
#include <string>
#include <string_view>

#include "fxplug/FxPlugInRegistry.h"

namespace {

int usage() {
    std::fputs("usage: quilo-color-pluginkit -a <path> | -m [-v] [-i <identifier>]\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::string add;
    std::string identifier;
    bool match = false;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-a" && i + 1 < argc) add = argv[++i];
        else if (argument == "-i" && i + 1 < argc) identifier = argv[++i];
        else if (argument == "-m") match = true;
        else if (argument == "-v") verbose = true;
        else return usage();
    }
    if (add.empty() == !match) return usage();

    qx::Error error;
    if (!add.empty()) {
        if (!fx::registerPlugIn(add, &error)) {
            std::fprintf(stderr, "quilo-color-pluginkit: %s\n", error.localizedDescription.c_str());
            return 1;
        }
        return 0;
    }
    const auto records = fx::readPlugInRegistry(&error);
    if (!records) {
        std::fprintf(stderr, "quilo-color-pluginkit: %s\n", error.localizedDescription.c_str());
        return 1;
    }
    for (const auto& record : *records) {
        if (!identifier.empty() && record.identifier != identifier) continue;
        std::printf("%s\n", fx::plugInListingLine(record, verbose).c_str());
    }
    return 0;
}
