// SPDX-License-Identifier: Apache-2.0
// Functions and libraries. Built-in kernels, vertex and fragment functions are
// C++ functions written against MTLTypes.h and registered by name:
//
//     static void qxCopy(texture2d<float, access::read> src, texture2d<float, access::write> dst, uint2 gid) {
//         dst.write(src.read(gid), gid);
//     }
//     QX_REGISTER_FUNCTION(qxCopy)
//
// The build writes the names into the bundle's default.metallib (a manifest, see
// MTLLibraryManifest); `Device::newLibrary(path)` reads it, and a library finds
// its functions by name (an unknown name gives null, as newFunctionWithName
// returns nil).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/QXError.h"
#include "metal/MTLTypes.h"

namespace mtl {

// Registers one function for the whole process; returns true so that a static
// initialiser can call it. A second function of the same name is refused.
bool registerFunction(const FunctionExport& function);
// The registered function of that name, or null.
const FunctionExport* registeredFunction(const std::string& name);
// All registered names, sorted.
std::vector<std::string> registeredFunctionNames();
// Names a second function tried to register under, in order: two functions under
// one name would leave which one runs to the order of static initialisation.
std::vector<std::string> refusedFunctionNames();

class Function {
public:
    Function(const FunctionExport* function, std::shared_ptr<const void> keepAlive)
        : m_function(function), m_keepAlive(std::move(keepAlive)) {}
    std::string name() const { return m_function->name; }
    FunctionType functionType() const { return m_function->type; }
    const FunctionExport& entry() const { return *m_function; }

private:
    const FunctionExport* m_function;
    std::shared_ptr<const void> m_keepAlive;  // the loaded program, for compiled functions
};

class Library {
public:
    Library(std::vector<const FunctionExport*> functions, std::shared_ptr<const void> keepAlive)
        : m_functions(std::move(functions)), m_keepAlive(std::move(keepAlive)) {}
    std::vector<std::string> functionNames() const;
    // Null when the library has no function of that name.
    std::shared_ptr<Function> newFunction(const std::string& name) const;

private:
    std::vector<const FunctionExport*> m_functions;
    std::shared_ptr<const void> m_keepAlive;
};

// The manifest format of default.metallib: a first line "qx-metallib 1", then one
// function name per line.
std::string libraryManifest(const std::vector<std::string>& names);
bool parseLibraryManifest(const std::string& text, std::vector<std::string>* names, qx::Error* error);

}  // namespace mtl

#define QX_REGISTER_FUNCTION_AS(name, fn) \
    [[maybe_unused]] static const bool qx_registered_##name = ::mtl::registerFunction(::mtl::abi::Adapter<&fn>::describe(#name));
#define QX_REGISTER_FUNCTION(fn) QX_REGISTER_FUNCTION_AS(fn, fn)
#define QX_REGISTER_KERNEL(name, fn) QX_REGISTER_FUNCTION_AS(name, fn)
