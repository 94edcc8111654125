// SPDX-License-Identifier: Apache-2.0
// Writes default.metallib: the names of every function registered in this
// program (the build links each function library whole into it). Two functions
// registered under one name fail the build.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "metal/MTLLibrary.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx_metallib_manifest OUTPUT\n");
        return 2;
    }
    const std::vector<std::string> refused = mtl::refusedFunctionNames();
    for (const std::string& name : refused)
        std::fprintf(stderr, "qx_metallib_manifest: two functions are registered as %s\n", name.c_str());
    if (!refused.empty()) return 1;
    const std::string temporary = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << mtl::libraryManifest(mtl::registeredFunctionNames());
        if (!out) return 1;
    }
    return std::rename(temporary.c_str(), argv[1]) == 0 ? 0 : 1;
}
