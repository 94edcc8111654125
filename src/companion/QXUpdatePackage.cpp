// SPDX-License-Identifier: Apache-2.0
#include "companion/QXUpdatePackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "companion/QXBundle.h"
#include "companion/QXCommand.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSHash.h"
#include "foundation/NSLog.h"
#include "foundation/NSUUID.h"
#include "telemetry/QXBetaDiagnostics.h"

#ifndef QX_UPDATE_SIGNING_KEYS
// Holds the keys as one string of hexadecimal entries, which hexList splits at commas, semicolons
// and spaces. A value defined by the build takes precedence.
#define QX_UPDATE_SIGNING_KEYS ""
#endif
#ifndef QX_UPDATE_REVOKED_KEYS
// Same list format as the signing keys, but the entries are compared with the key id from the
// trailer. Each must therefore be the SHA-256 of a public key, not the key itself.
#define QX_UPDATE_REVOKED_KEYS ""
#endif
#ifndef QX_UPDATE_SIGNING_TEAM
#define QX_UPDATE_SIGNING_TEAM ""
#endif

namespace qx::companion {

namespace fs = std::filesystem;

namespace {

// 1,048,576 bytes: the buffer QXFileDigest reuses for each read, so hashing a large package takes
// no more memory than hashing a small one.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// Bounds the read of a PackageInfo; 1 MiB also fits the int length that xmlReadMemory takes.
constexpr std::size_t kMaximumPackageInfoBytes = std::size_t{1} << 20;
constexpr const char* kApplicationName = "Quilo调色.app";
// Compared with bare file names during the walk of the extracted tree, so the template may lie in
// any folder of the package.
constexpr const char* kTemplateName = "Quilo调色.moef";
// The final dot is part of the test: "com.quilo.color.installerx" does not match this prefix.
constexpr const char* kInstallerPrefix = "com.quilo.color.installer.";

// Non-empty and made only of the given characters.
bool madeOf(std::string_view text, std::string_view characters) {
    return !text.empty() && text.find_first_not_of(characters) == std::string_view::npos;
}

// Wraps the message in the update domain's error and hands back the result of qx::fail, so a check
// can report and return in one statement.
bool failUpdate(qx::Error* error, std::string message) { return qx::fail(error, QXUpdateError(std::move(message))); }

// Splits at each single separator, so "A, B" gives "A", an empty piece between the comma and the
// space, and "B". Pieces that QXPublicKeyFromHex cannot parse add nothing, which is how the empty
// one disappears.
std::vector<std::array<std::uint8_t, 32>> hexList(std::string_view text) {
    std::vector<std::array<std::uint8_t, 32>> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find_first_of(", ;", start);
        // The last piece has no separator after it; taking the end of the text puts start one past
        // it and ends the loop.
        if (end == std::string_view::npos) end = text.size();
        if (auto key = QXPublicKeyFromHex(text.substr(start, end - start))) out.push_back(*key);
        start = end + 1;
    }
    return out;
}

// Owns one descriptor and closes it on every way out of a scope; a negative value means there is
// none. Copying is deleted because two owners would close the same number twice, and by then it
// could belong to another file.
struct FD {
    int fd = -1;
    explicit FD(int f = -1) : fd(f) {}
    ~FD() {
        if (fd >= 0) close(fd);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
};

// A name inside the package: relative, no ".." component, no empty name; "./" and
// "." components dropped. Nothing when the name is refused.
std::optional<std::vector<std::string>> components(std::string_view name) {
    // An embedded NUL would cut the name short once it is passed on as a C string, so the name
    // checked and the name opened would differ.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With "<=" a trailing slash yields one more, empty piece, which is dropped below: "a/b/"
    // gives {"a", "b"}. A name such as "./" gives an empty list, which stands for the root itself
    // and not for a refusal.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside. The folder walk
        // can therefore take each part as one step down.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Opens (making when missing) the folders of `parts` below `root`, never following a
// link; returns the last folder's descriptor.
int openFolders(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Works on a duplicate because the loop closes the current descriptor at each step, and the
    // caller's root must stay open. With a count of 0 the duplicate itself is the result.
    int current = dup(root);
    for (std::size_t i = 0; i < count && current >= 0; ++i) {
        int next = openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing name is created. A link or a plain file in the way fails with a different
        // error, leaves next negative and ends the walk.
        if (next < 0 && errno == ENOENT && mkdirat(current, parts[i].c_str(), 0755) == 0) {
            // mkdirat returns no descriptor, so the new folder is opened by name, again without
            // following a link that might have taken its place.
            next = openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(current);
        current = next;
    }
    // The caller owns this descriptor; it is negative when a step failed.
    return current;
}

// Where a link leads, resolved inside the extracted tree below `root` as the kernel
// would resolve it: every link met on the way is expanded in place, and ".." after
// a link climbs from the link's target, not from its name. A lexical reading of
// each target alone misses chains ("s" -> ".", "t" -> "s/..", "u" -> "t/..": each
// stays inside on its own text; "t" leads to the parent of the tree). False when
// the walk climbs above `root`, meets an absolute target, or expands more links
// or components than any honest package needs (loops included). A component that
// does not exist, or is not a folder, is kept as a name: it cannot redirect.
bool linkResolvesInside(int root, const std::vector<std::string>& linkParts) {
    constexpr int kMaximumExpansions = 40;  // the kernel's own limit on links in one path
    // At most 65,536 components are walked. The limit on links alone would not bound the work,
    // since one target can hold thousands of components.
    constexpr std::size_t kMaximumSteps = 1 << 16;
    // The names walked so far below root, none of them a link. The link's own parents need no
    // check: openFolders opened them as real folders, and symlinkat cannot replace an existing
    // name. linkParts must not be empty, which the extractor ensures by refusing such links.
    std::vector<std::string> folder(linkParts.begin(), linkParts.end() - 1);
    std::vector<std::string> pending{linkParts.back()};  // components still to walk, last first
    int expansions = 0;
    std::size_t steps = 0;
    // Splits a target and stacks its components in reverse, so that the first one is popped first:
    // "a/b" is stored as "b", "a". Whatever followed the link stays below them and is walked
    // afterwards.
    const auto push = [&](std::string_view text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            parts.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    // The link itself is the first component: expand it rather than stop at it.
    while (!pending.empty()) {
        if (++steps > kMaximumSteps) return false;
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Climbing from root itself would leave the tree. With "s" -> "." and "t" -> "s/..",
            // checking "t" expands it to "s", "..", then "s" to ".", which moves nowhere, and ".."
            // arrives here with folder still empty.
            if (folder.empty()) return false;
            // Dropping the last name equals a real climb only because folder holds no link names.
            // For "d/l" -> "../e", folder goes from {"d"} to {} and then to {"e"}, so the link is
            // accepted.
            folder.pop_back();
            continue;
        }
        std::string relative;
        // AT_SYMLINK_NOFOLLOW protects just the last component of a path. The leading ones come
        // from folder, where links have already been expanded, so the lookup crosses none.
        for (const auto& name : folder) relative += name + "/";
        relative += part;
        struct stat info {};
        const bool found = fstatat(root, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        // Only a name that is not there (or lies below a file) is surely no link; any
        // other failure (a path too long to look at, say) could hide one.
        if (!found && errno != ENOENT && errno != ENOTDIR) return false;
        if (found && S_ISLNK(info.st_mode)) {
            // A loop such as "a" -> "b", "b" -> "a" ends here at the 41st expansion.
            if (++expansions > kMaximumExpansions) return false;
            std::string target(PATH_MAX, '\0');
            const ssize_t n = readlinkat(root, relative.c_str(), target.data(), target.size());
            // readlinkat adds no terminator and cuts a long target silently. A completely filled
            // buffer may hold a shortened target, so it is refused rather than judged on its first
            // part.
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
            target.resize(static_cast<std::size_t>(n));
            if (target.front() == '/') return false;
            // The link's own name is not added to folder: its target is relative to the folder
            // that holds it, which is what folder still names.
            push(target);
            continue;
        }
        folder.push_back(part);
    }
    return true;
}

// Frees the libxml-independent archive handle on each early return of the extractor.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

// The shared answer to a package whose structure is refused, so the message does not tell which
// rule failed.
bool refuse(qx::Error* error) { return failUpdate(error, kUpdateSystemCheck); }

// Removes the folder whatever happens to the checks.
struct FolderGuard {
    // An empty path means there is nothing to remove. QXValidatePackage clears it when mkdir
    // fails, so that a folder it did not make is not deleted.
    std::string path;
    ~FolderGuard() {
        if (path.empty()) return;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the process.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Uses lstat, so a link to a folder does not count as a folder.
bool pathIsRealFolder(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works on the text alone, without looking at the disk. Both sides of the location check pass
// through it, so that "a/./b" and "a/b" compare equal.
std::string normal(const fs::path& path) { return path.lexically_normal().string(); }

// The PackageInfo's root element, parsed with libxml2 without network access,
// entity substitution or DTD loading; a document with a DTD (and so any entity
// declaration) is refused outright.
struct PackageInfo {
    std::string identifier;
    // Stands when the attribute is absent, so such a component is treated as installing at the
    // root of the volume.
    std::string installLocation = "/";
};

// Returns nothing when the file cannot be read or parsed, has a DTD or has no root element. A
// missing identifier is not a failure here: the field stays empty and the caller's prefix test
// turns it down.
std::optional<PackageInfo> readPackageInfo(const std::string& path) {
    static std::once_flag ready;
    // Sets up libxml2's global state a single time, even when several threads validate packages at
    // once.
    std::call_once(ready, [] { xmlInitParser(); });
    ns::ReadOptions options;
    options.maxSize = kMaximumPackageInfoBytes;
    options.noFollow = true;
    const auto bytes = ns::readFile(path, nullptr, options);
    if (!bytes) return std::nullopt;
    const int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(reinterpret_cast<const char*>(bytes->data()), static_cast<int>(bytes->size()), "PackageInfo",
                      nullptr, flags),
        xmlFreeDoc);
    if (!document || document->intSubset || document->extSubset) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root) return std::nullopt;
    PackageInfo info;
    for (const xmlAttr* attribute = root->properties; attribute; attribute = attribute->next) {
        const std::string name = reinterpret_cast<const char*>(attribute->name);
        if (name != "identifier" && name != "install-location") continue;
        // libxml2 returns an allocated string that has to go back through xmlFree, or null when
        // the attribute has no content, which is read as empty text below.
        std::unique_ptr<xmlChar, decltype(xmlFree)> value(xmlNodeListGetString(document.get(), attribute->children, 1),
                                                          xmlFree);
        const std::string text = value ? reinterpret_cast<const char*>(value.get()) : "";
        if (name == "identifier") info.identifier = text;
        else info.installLocation = text;
    }
    return info;
}

// QXRemoveStaleInspections reads the process id back from the second field between dashes, so the
// prefix and the order must change in both places together. The dashes inside the UUID merely add
// fields after it.
std::string uniqueInspectionName() {
    return "inspection-" + std::to_string(getpid()) + "-" + ns::UUID::random().uuidString();
}

}  // namespace

qx::Error QXUpdateError(std::string message) { return qx::Error(kQXUpdateErrorDomain, 1, std::move(message)); }

std::optional<std::string> QXFileDigest(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last component of the path is a link.
    FD file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<std::uint8_t> piece(kPiece);
    for (;;) {
        const ssize_t n = read(file.fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        // A failed read gives no digest at all, so a hash of the first part of a file cannot be
        // taken for that of the whole.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return ns::hexString(digest, length);
}

QXKeyID QXKeyIdentifier(const QXPublicKey& key) { return ns::sha256(key.data(), key.size()); }

std::optional<QXPublicKey> QXPublicKeyFromHex(std::string_view hex) {
    // Two digits for each of the 32 bytes, with no prefix or spaces; the length test also keeps
    // the indexing below in range.
    if (hex.size() != 64) return std::nullopt;
    QXPublicKey key{};
    for (std::size_t i = 0; i < 32; ++i) {
        int value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = hex[2 * i + static_cast<std::size_t>(j)];
            // Accepts both letter cases and marks anything else with -1. For "a7" value becomes
            // 10, then 10 * 16 + 7 = 167.
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        key[i] = static_cast<std::uint8_t>(value);
    }
    return key;
}

std::vector<QXPublicKey> QXUpdateSigningKeys() { return hexList(QX_UPDATE_SIGNING_KEYS); }
std::vector<QXKeyID> QXRevokedUpdateKeys() { return hexList(QX_UPDATE_REVOKED_KEYS); }
std::string QXUpdateSigningTeam() { return QX_UPDATE_SIGNING_TEAM; }

QXSignatureStatus QXCheckPackageSignature(const std::uint8_t* bytes, std::size_t length,
                                          const std::vector<QXPublicKey>& keys, QXKeyID* keyID) {
    // The trailer takes 104 bytes. Without this test the subtraction on the next line would wrap
    // around for shorter input.
    if (length < kQXPackageTrailerSize) return QXSignatureStatus::Unsigned;
    const std::uint8_t* trailer = bytes + length - kQXPackageTrailerSize;
    if (std::memcmp(trailer, kQXPackageMagic.data(), kQXPackageMagic.size()) != 0) return QXSignatureStatus::Unsigned;
    QXKeyID id{};
    // The id sits at offset 8 of the trailer and the signature at offset 40. In a package of 1,000
    // bytes the trailer starts at 896, the id at 904 and the signature at 936, and the first 896
    // bytes are what was signed.
    std::memcpy(id.data(), trailer + 8, id.size());
    // Set before any key is tried, so the caller also gets the id for UnknownKey and Invalid. It
    // is left untouched when there is no trailer.
    if (keyID) *keyID = id;
    const std::uint8_t* signature = trailer + 8 + 32;
    for (const auto& key : keys) {
        // The id merely selects the key; the signature still has to verify with it. The first key
        // that matches decides the result and no other is tried.
        if (QXKeyIdentifier(key) != id) continue;
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // Ed25519 does its own hashing, so the digest argument has to be null, and the message
        // must be given whole to EVP_DigestVerify rather than in pieces.
        if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
            return QXSignatureStatus::Invalid;
        }
        const int verified = EVP_DigestVerify(context.get(), signature, 64, bytes, length - kQXPackageTrailerSize);
        // OpenSSL returns 0 for a signature that does not match and may return a negative number
        // for other errors, so the result is compared with 1 instead of being used as a truth
        // value.
        return verified == 1 ? QXSignatureStatus::Valid : QXSignatureStatus::Invalid;
    }
    return QXSignatureStatus::UnknownKey;
}

bool QXValidateManifest(const ns::Value& manifest, qx::Error* error) {
    if (!manifest.isDictionary()) return failUpdate(error, kManifestMalformed);
    const auto invalid = [&] { return failUpdate(error, kManifestInvalid); };
    // Strings are turned away before the conversion, so a number in quotes is refused. The lower
    // bound of 1 refuses zero as well.
    const auto number = [](const ns::Value& v, long long maximum) {
        return v.isString() ? std::nullopt : QXWholeNumber(v, 1, maximum);
    };
    // The type is tested beside each comparison, so acceptance does not depend on how ns::Value
    // compares values of different kinds.
    if (manifest["bundle_id"] != ns::Value(kApplicationBundleIdentifier) || !manifest["bundle_id"].isString() ||
        manifest["channel"] != ns::Value("beta") || !manifest["channel"].isString() ||
        !manifest["update_available"].isBoolean()) {
        return invalid();
    }
    // An answer without an update is valid as it is. A true result therefore does not promise that
    // the version, size or digest is present; that holds only when update_available is true.
    if (!manifest["update_available"].boolValue()) return true;
    const ns::Value& version = manifest["version"];
    const ns::Value& url = manifest["download_url"];
    // The size may reach 1 GiB, and the version's limit of 32 counts bytes, not characters. The
    // digest must be lower case because it is later compared as text with the output of
    // ns::hexString.
    if (!number(manifest["build"], 999'999'999) || !version.isString() || version.string().empty() ||
        version.string().size() > 32 || !number(manifest["size"], 1'073'741'824) ||
        manifest["package_type"] != ns::Value("pkg") || !manifest["package_type"].isString() ||
        manifest["install_mode"] != ns::Value("pkg_installer") || !manifest["install_mode"].isString() ||
        !manifest["sha256"].isString() || manifest["sha256"].string().size() != 64 ||
        !madeOf(manifest["sha256"].string(), "0123456789abcdef") || !url.isString() ||
        !QXBetaAllowedURL(url.string(), true)) {
        return invalid();
    }
    // The extension of the URL's path: the query and fragment are not part of it.
    std::string path = url.string().substr(0, url.string().find_first_of("?#"));
    // For "x.PKG?v=2" the path is "x.PKG", the extension "PKG" and, after the loop below, "pkg",
    // which passes.
    std::string extension = ns::pathExtension(path);
    // std::tolower is undefined for negative values, which a plain char can have for bytes outside
    // ASCII; hence the detour through unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != "pkg") return invalid();
    return true;
}

QXPackageVerifier QXPackageVerifier::standard() {
    QXPackageVerifier verifier;
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. If it fails,
    // signatureTool stays empty.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        verifier.signatureTool = ns::appendPathComponent(
            ns::deletingLastPathComponent(std::string(buffer, static_cast<std::size_t>(n))), "quilo-color-pkgcheck");
    }
    // Also creates the folder as a side effect, and leaves the field empty when that fails.
    verifier.updateFolder = QXUpdateFolder();
    return verifier;
}

// Each member is created relative to a folder descriptor reached from root, not through a joined
// path. Members are written in archive order and links are judged at the end. A refusal leaves
// what was already written in place, so the caller must remove the folder, as QXValidatePackage
// does through FolderGuard.
bool QXExtractPackage(const std::uint8_t* tar, std::size_t length, const std::string& folder,
                      std::size_t maximumEntries, std::uint64_t maximumBytes, qx::Error* error) {
    FD root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) return refuse(error);
    ArchiveReader reader;
    // Plain tar only: no compression filter, so nothing expands beyond what is stored.
    archive_read_support_format_tar(reader.a);
    if (archive_read_open_memory(reader.a, tar, length) != ARCHIVE_OK) return refuse(error);
    std::size_t entries = 0;
    std::uint64_t written = 0;
    std::vector<std::vector<std::string>> links;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.a, &entry);
        if (status == ARCHIVE_EOF) break;
        // A warning is only about converting names to the current locale; names are
        // read as UTF-8 below.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return refuse(error);
        // Counts each header, "./" included; exactly maximumEntries is still accepted.
        if (++entries > maximumEntries) return failUpdate(error, kUpdateEntryCount);
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name) name = archive_entry_pathname(entry);
        const auto parts = components(name ? name : "");
        if (!parts || archive_entry_hardlink(entry) || archive_entry_sparse_count(entry) > 0) return refuse(error);
        const mode_t type = archive_entry_filetype(entry);
        if (parts->empty()) {
            if (type == AE_IFDIR) continue;  // "./" itself
            return refuse(error);
        }
        if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) return refuse(error);
        // An archive need not list its folders first: for "a/b/c" this opens "a" and "b", making
        // them when missing, and leaves "c" to the code below.
        FD parent(openFolders(root.fd, *parts, parts->size() - 1));
        if (parent.fd < 0) return refuse(error);
        const char* last = parts->back().c_str();
        if (type == AE_IFDIR) {
            // A folder may already exist, because an earlier member needed it as a parent or
            // because it is listed twice. That is accepted only for a real folder: a link of the
            // same name is refused.
            if (mkdirat(parent.fd, last, 0755) != 0) {
                struct stat info {};
                if (errno != EEXIST || fstatat(parent.fd, last, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
                    return refuse(error);
                }
            }
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target) target = archive_entry_symlink(entry);
            // Where it leads is judged once the tree is complete (below).
            if (!target || !*target || symlinkat(target, parent.fd, last) != 0) {
                return refuse(error);
            }
            links.push_back(*parts);
        } else {
            // Any execute bit gives 0755, everything else 0644, before the umask applies: 0700
            // becomes 0755, 0640 becomes 0644, and 04755 becomes 0755 without its set-user-ID bit.
            const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
            // O_EXCL refuses a name that already exists, so a second member cannot overwrite the
            // first or write through a link left there.
            FD file(openat(parent.fd, last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (file.fd < 0) return refuse(error);
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int read = archive_read_data_block(reader.a, &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) return refuse(error);
                // The total runs over all files and is checked before the block is written, so the
                // data on disk does not pass the limit.
                written += size;
                if (written > maximumBytes) return refuse(error);
                // The block goes to the offset the reader reports. A short write, as on a full
                // disk, counts as a failure.
                if (pwrite(file.fd, block, size, offset) != static_cast<ssize_t>(size)) return refuse(error);
            }
        }
    }
    // Links are judged once the tree is complete: a later member can turn a name that
    // an earlier link passes through into a link itself. Nothing is read from the
    // tree before every link is known to lead inside it.
    for (const auto& link : links) {
        if (!linkResolvesInside(root.fd, link)) return refuse(error);
    }
    return true;
}

bool QXValidatePackage(const std::string& path, const ns::Value& manifest, const QXPackageVerifier& verifier,
                       qx::Error* error) {
    // 1. The manifest.
    if (!QXValidateManifest(manifest, error)) return false;
    const auto size = static_cast<std::uint64_t>(QXWholeNumber(manifest["size"], 1, 1'073'741'824).value_or(0));
    const std::string sha256 = manifest["sha256"].string();
    const long long build = QXWholeNumber(manifest["build"], 1, 999'999'999).value_or(0);

    // 2. Size and digest, then the one copy of the bytes every later step uses.
    const auto info = ns::fileInfo(path, nullptr);
    // The tests run from left to right, so the file is hashed only once it is known to be a
    // regular file of the right size.
    if (!info || !info->isRegularFile || info->size != size || QXFileDigest(path) != sha256) {
        return failUpdate(error, kUpdateMismatch);
    }
    ns::ReadOptions options;
    options.maxSize = static_cast<std::size_t>(size);
    options.noFollow = true;
    const auto bytes = ns::readFile(path, nullptr, options);
    // Hashed again because the digest above came from a separate read; the file may have changed
    // in between, and this ties the bytes in memory to the manifest.
    if (!bytes || bytes->size() != size || ns::hexString(ns::sha256(bytes->data(), bytes->size())) != sha256) {
        return failUpdate(error, kUpdateMismatch);
    }

    // 3. The signature: here, then through the signature tool (whose signer line must
    // name the team).
    QXKeyID keyID{};
    const auto signature = QXCheckPackageSignature(bytes->data(), bytes->size(), verifier.trustedKeys, &keyID);
    // No trailer, or a key outside the trusted list, is reported as a wrong team; a trailer from a
    // trusted key that does not verify is reported as a failed integrity check.
    if (signature == QXSignatureStatus::Unsigned || signature == QXSignatureStatus::UnknownKey) {
        return failUpdate(error, kUpdateTeamMismatch);
    }
    if (signature != QXSignatureStatus::Valid) return failUpdate(error, kUpdateSystemCheck);
    std::vector<std::string> arguments{"--check-signature"};
    // The tool gets the same trusted keys as the check above, each as a "--key" option followed by
    // 64 hexadecimal digits.
    for (const auto& key : verifier.trustedKeys) {
        arguments.push_back("--key");
        arguments.push_back(ns::hexString(key.data(), key.size()));
    }
    arguments.push_back(path);
    const CommandResult tool = runCommand(verifier.signatureTool, arguments, verifier.toolLimit);
    if (tool.status == CommandResult::Status::FailedToStart) {
        return failUpdate(error, tool.error.empty() ? kUpdateSystemCheck : tool.error);
    }
    if (tool.status == CommandResult::Status::TimedOut) return failUpdate(error, kUpdateTimeout);
    // Reached once the failed start and the timeout have been given their own messages. The exit
    // status is looked at only after a normal exit.
    if (tool.status != CommandResult::Status::Exited || tool.exitStatus != 0) return failUpdate(error, kUpdateSystemCheck);
    // The parentheses make the match exact: for a team "AB12" the text "(AB123)" does not count.
    // An empty team is refused outright, since it would otherwise match "()".
    if (tool.output.find("Developer ID Installer:") == std::string::npos || verifier.team.empty() ||
        tool.output.find("(" + verifier.team + ")") == std::string::npos) {
        return failUpdate(error, kUpdateTeamMismatch);
    }

    // 4. The key's standing. There is no notarisation service here: a key on the
    // revocation list fails, any other passes, and the pass is logged.
    for (const auto& revoked : verifier.revokedKeys) {
        // keyID came from the trailer whose signature has just verified. Revocation wins over
        // trust: a key on both lists fails.
        if (revoked == keyID) return failUpdate(error, kUpdateSystemCheck);
    }
    // Logs the first 8 bytes of the key id, which makes 16 hexadecimal digits.
    ns::logEvent("quilo_update_assessment status=passed method=revocation_list key=%s",
                 ns::hexString(keyID.data(), 8).c_str());

    // 5. Extraction into a private inspection folder, removed whatever happens.
    if (!ns::createDirectory(verifier.updateFolder, true, nullptr, 0700)) return failUpdate(error, kUpdateSystemCheck);
    FolderGuard inspection{ns::appendPathComponent(verifier.updateFolder, uniqueInspectionName())};
    // mkdir fails when the name exists, so extraction starts in an empty folder made by this call.
    if (mkdir(inspection.path.c_str(), 0700) != 0) {
        inspection.path.clear();
        return failUpdate(error, kUpdateSystemCheck);
    }
    // Some of the filesystem calls below can throw, is_symlink for one. The handler turns that
    // into a refusal, and the guard removes the folder as the function returns.
    try {
        // The trailer is not part of the tar; the subtraction cannot wrap, because a valid
        // signature implies at least 104 bytes. An uncompressed tar holds no more data than its
        // own size, so a 5 MiB package may write at most 5 MiB.
        if (!QXExtractPackage(bytes->data(), bytes->size() - kQXPackageTrailerSize, inspection.path,
                              verifier.maximumEntries, std::min<std::uint64_t>(verifier.maximumBytes, size), error)) {
            return false;
        }

        // 6. Exactly one application, found without following links or descending into it.
        std::vector<std::string> applications;
        std::size_t count = 0;
        std::error_code walkError;
        for (auto it = fs::recursive_directory_iterator(inspection.path, walkError); !walkError && it != fs::end(it);
             it.increment(walkError)) {
            // Counted again because the extractor counts archive members, while folders made for
            // missing parents add to the tree: the single member "a/b/c" leaves three entries.
            if (++count > verifier.maximumEntries) return failUpdate(error, kUpdateEntryCount);
            if (it->path().extension() == ".app") {
                applications.push_back(it->path().string());
                // Keeps applications nested inside this one out of the count, so a bundle with
                // embedded helpers still counts as one.
                it.disable_recursion_pending();
            }
        }
        if (walkError) return failUpdate(error, kUpdateSystemCheck);
        if (applications.size() != 1) return failUpdate(error, kUpdateApplication);
        const std::string application = applications.front();

        // 7. Product and versions.
        const ns::Value appInfo = pathIsRealFolder(application) ? QXReadInfoPlist(application) : ns::Value();
        const ns::Value serviceInfo = QXReadInfoPlist(ns::appendPathComponent(application, QXPluginRelativePath));
        // The application and its embedded service must both carry the manifest's build number. A
        // version that does not convert is an empty optional, which does not equal any number.
        if (appInfo["CFBundleIdentifier"] != ns::Value(kApplicationBundleIdentifier) ||
            QXWholeNumber(appInfo["CFBundleVersion"], 0, LLONG_MAX / 10) != build ||
            !appInfo["CFBundleShortVersionString"].isString() ||
            appInfo["CFBundleShortVersionString"] != manifest["version"] ||
            serviceInfo["CFBundleIdentifier"] != ns::Value(kPluginBundleIdentifier) ||
            QXWholeNumber(serviceInfo["CFBundleVersion"], 0, LLONG_MAX / 10) != build) {
            return failUpdate(error, kUpdateProduct);
        }

        // 8. Every installer component is ours and puts the application where the
        // hosts look; the effect template is there.
        bool located = false;
        bool hasTemplate = false;
        const std::string expected = normal(application);
        // Unlike the first walk, this one also enters the application, so a PackageInfo in there
        // has to pass the same test.
        for (auto it = fs::recursive_directory_iterator(inspection.path, walkError); !walkError && it != fs::end(it);
             it.increment(walkError)) {
            const std::string name = it->path().filename().string();
            if (name == kTemplateName) hasTemplate = true;
            if (name != "PackageInfo") continue;
            // A link named PackageInfo is not followed; it is handled like an unreadable one and
            // refuses the package.
            const auto packageInfo = it->is_symlink() ? std::nullopt : readPackageInfo(it->path().string());
            if (!packageInfo || packageInfo->identifier.rfind(kInstallerPrefix, 0) != 0) {
                return failUpdate(error, kUpdateForeignComponent);
            }
            const fs::path folder = it->path().parent_path();
            std::string place;
            // Works out where the component's payload must hold the application:
            // "Payload/Library/Plug-Ins/FxPlug" for "/", directly in "Payload" for the longer
            // location. Any other location leaves place empty, so that component is allowed but
            // does not count as installing the application.
            if (packageInfo->installLocation == "/") place = normal(folder / "Payload/Library/Plug-Ins/FxPlug" / kApplicationName);
            else if (packageInfo->installLocation == "/Library/Plug-Ins/FxPlug") place = normal(folder / "Payload" / kApplicationName);
            // One component that puts the application in place is enough; the others need only the
            // right prefix.
            if (!place.empty() && place == expected) located = true;
        }
        if (walkError) return failUpdate(error, kUpdateSystemCheck);
        if (!located || !hasTemplate) return failUpdate(error, kUpdateLocation);
    } catch (const std::exception&) {
        return failUpdate(error, kUpdateNotVerified);
    }
    return true;
}

std::string QXUpdateFolder() {
    const std::string folder = ns::appendPathComponent(ns::userCacheDirectory(), "com.quilo.color/Updates");
    if (!ns::createDirectory(folder, true, nullptr, 0700)) return {};
    return folder;
}

void QXRemoveStaleInspections(const std::string& folder, double now) {
    const auto items = ns::contentsOfDirectory(folder, nullptr, true);
    if (!items) return;
    for (const auto& item : *items) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const auto dash = item.name.find('-', start);
            // Splits the name at each dash: "inspection-4321-AB-CD" gives four parts, with the
            // process id as the second.
            parts.push_back(item.name.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
            if (dash == std::string::npos) break;
            start = dash + 1;
        }
        // At most nine digits keep the value below 1,000,000,000, so std::stol cannot overflow and
        // the cast to pid_t loses nothing.
        if (parts.size() < 3 || parts[0] != "inspection" || !madeOf(parts[1], "0123456789") || parts[1].size() > 9) {
            continue;
        }
        const long pid = std::stol(parts[1]);
        // Process id 0 would make kill probe the caller's own process group instead of one
        // process.
        if (pid <= 0) continue;
        // Only a probe that fails because no such process exists counts as dead: a
        // process of another user answers EPERM and is alive.
        const bool gone = kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        // Both conditions must hold, and an age of exactly 600 seconds still keeps the folder.
        if (!gone || now - item.modificationTime <= 600) continue;
        std::error_code ignored;
        // A failed removal is ignored; the folder remains and a later call can try it again.
        fs::remove_all(ns::appendPathComponent(folder, item.name), ignored);
    }
}

}  // namespace qx::companion
