// SPDX-License-Identifier: Apache-2.0
// Beta update packages and their verification.
//
// A package is a POSIX tar (the trees the checks walk: the PackageInfo files, the
// payload application with its Info.plist and embedded service, the effect
// template) followed by a 104-byte trailer: the magic "QXUPDSIG", the key id (the
// SHA-256 of the signer's raw Ed25519 public key) and the Ed25519 signature over
// every byte before the trailer. The manifest's size and SHA-256 cover the whole
// file, trailer included.
//
// Verification keeps its steps in order and stops at the first failure: the
// manifest, size and SHA-256, the signature (in process against the trusted keys,
// then the signature tool whose signer line names the team), the key's standing
// (the revocation list: the platform's notarisation has no counterpart here),
// extraction into a private inspection folder and the product checks on the
// extracted trees. The signed bytes are read into memory once and everything after
// the size check works on that copy, so a file changed on disk meanwhile cannot
// slip past.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NSValue.h"
#include "foundation/QXError.h"

namespace qx::companion {

using QXPublicKey = std::array<std::uint8_t, 32>;  // raw Ed25519 public key
using QXKeyID = std::array<std::uint8_t, 32>;      // SHA-256 of the public key

inline constexpr std::string_view kQXPackageMagic = "QXUPDSIG";
inline constexpr std::size_t kQXPackageTrailerSize = 8 + 32 + 64;

inline constexpr const char* kQXUpdateErrorDomain = "com.quilo.color.update";
// The error of the update domain (code 1) with a message the card shows as it is.
qx::Error QXUpdateError(std::string message);

inline constexpr const char* kUpdateMismatch = "更新包大小或 SHA-256 不匹配，未打开安装程序。";
inline constexpr const char* kUpdateTeamMismatch = "更新包签名团队不匹配。";
inline constexpr const char* kUpdateTimeout = "更新包验证超时，请稍后重试。";
inline constexpr const char* kUpdateSystemCheck = "更新包未通过系统签名或完整性验证。";
inline constexpr const char* kUpdateEntryCount = "更新包文件数量异常。";
inline constexpr const char* kUpdateApplication = "更新包必须包含一个完整的Quilo调色 APP。";
inline constexpr const char* kUpdateProduct = "更新包产品或版本与清单不一致。";
inline constexpr const char* kUpdateForeignComponent = "更新包含不属于本产品的安装组件。";
inline constexpr const char* kUpdateLocation = "更新包缺少正确的插件安装位置或 FCP 模板。";
inline constexpr const char* kUpdateNotVerified = "更新包未通过验证。";
inline constexpr const char* kManifestMalformed = "公测更新清单格式错误。";
inline constexpr const char* kManifestInvalid = "公测更新清单不完整或不属于Quilo调色。";

// Lower-case hexadecimal SHA-256 of the file, read in 1 MiB pieces; nothing when it
// cannot be read.
std::optional<std::string> QXFileDigest(const std::string& path);

QXKeyID QXKeyIdentifier(const QXPublicKey& key);
std::optional<QXPublicKey> QXPublicKeyFromHex(std::string_view hex);

// The keys this build trusts, the key ids it refuses and the signing team, all set
// when the project is configured.
std::vector<QXPublicKey> QXUpdateSigningKeys();
std::vector<QXKeyID> QXRevokedUpdateKeys();
std::string QXUpdateSigningTeam();

enum class QXSignatureStatus { Valid, Unsigned, UnknownKey, Invalid };
// Checks the trailer of the package bytes against the keys; `keyID` gets the
// trailer's key id when there is one.
QXSignatureStatus QXCheckPackageSignature(const std::uint8_t* bytes, std::size_t length,
                                          const std::vector<QXPublicKey>& keys, QXKeyID* keyID = nullptr);

// The manifest rules of the release server's answer.
bool QXValidateManifest(const ns::Value& manifest, qx::Error* error);

struct QXPackageVerifier {
    std::vector<QXPublicKey> trustedKeys = QXUpdateSigningKeys();
    std::vector<QXKeyID> revokedKeys = QXRevokedUpdateKeys();
    std::string team = QXUpdateSigningTeam();
    std::string signatureTool;  // the check-signature tool
    double toolLimit = 40;
    std::string updateFolder;  // where inspection folders are made
    std::size_t maximumEntries = 50000;
    std::uint64_t maximumBytes = std::uint64_t{2} << 30;  // extracted bytes, also capped by the package size

    // The installed signature tool beside this executable and the update folder.
    static QXPackageVerifier standard();
};

// The package checks in order; the inspection folder is gone when it returns.
bool QXValidatePackage(const std::string& path, const ns::Value& manifest, const QXPackageVerifier& verifier,
                       qx::Error* error);

// Extracts a tar held in memory below `folder` (which must exist): regular files,
// folders and symbolic links that lead inside it, judged on the finished tree with
// every link on the way followed (a chain such as "t" -> "s/.." with "s" -> "." is
// refused, "x" -> "../s/.." with "s" a link to a folder is not); no absolute
// names, no "..",
// no hard links, devices, FIFOs or sparse files; owners and special mode bits are
// dropped; never writes through a link. `error` gets kUpdateEntryCount past
// `maximumEntries` and kUpdateSystemCheck for anything else refused.
bool QXExtractPackage(const std::uint8_t* tar, std::size_t length, const std::string& folder,
                      std::size_t maximumEntries, std::uint64_t maximumBytes, qx::Error* error);

// The folder for updates: "com.quilo.color/Updates" in the user's cache folder
// (0700, made when missing); empty when it cannot be made.
std::string QXUpdateFolder();

// Removes inspection folders ("inspection-<pid>-...") of processes that no longer
// exist and that were last changed more than 600 s before `now` (Unix seconds).
void QXRemoveStaleInspections(const std::string& folder, double now);

}  // namespace qx::companion
