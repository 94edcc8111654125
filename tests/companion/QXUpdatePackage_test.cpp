// SPDX-License-Identifier: Apache-2.0
#include "companion/QXUpdatePackage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "PackageFixture.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSHash.h"
#include "foundation/NSJSON.h"

namespace qx_update_package_test {

using namespace qx::companion;
using qxtest::TemporaryFolder;
using qxtest::PackageFixture;
using qxtest::sha256sum;
using qxtest::kScript;
namespace fs = std::filesystem;

// The result converts to false when there is no digest and compares equal to lower-case hex text
// when there is one, so failure cannot be mistaken for a digest.
TEST(QXFileDigest, MatchesPublishedVectorsAndSha256sum) {
    TemporaryFolder folder;
    const struct {
        std::string text, digest;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& v : vectors) {
        qxtest::writeText(folder / "v", v.text);
        EXPECT_EQ(QXFileDigest(folder / "v"), v.digest) << v.text;
    }
    // Three pieces and a tail: the piece boundaries change nothing.
    std::mt19937 random(7);
    // This is 3 * 1048576 + 5 = 3145733 bytes, so the last piece is only 5 bytes long. The fixed
    // seed gives the same bytes on each run, and the expected digest comes from the sha256sum
    // helper instead of a constant.
    std::string bytes((std::size_t{3} << 20) + 5, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    qxtest::writeText(folder / "large", bytes);
    EXPECT_EQ(QXFileDigest(folder / "large"), sha256sum(folder / "large"));
    EXPECT_FALSE(QXFileDigest(folder / "missing"));
}

TEST(QXValidateManifest, AppliesTheManifestRules) {
    // The manifest is made from the packaging script merely because that file is sure to exist.
    // The rules tested here look at the fields alone, so no package has to be built or signed.
    const ns::Dictionary good = PackageFixture::manifest(QX_COMPANION_SOURCE_DIR "/make_package.py").dictionary();
    // Each call starts from a fresh copy of the good manifest and changes one key, so a refusal
    // can be traced to that key. A nil value removes the key, which is how "version missing" is
    // made.
    const auto with = [&](const std::string& key, ns::Value value) {
        ns::Dictionary d = good;
        if (value.isNil()) d.erase(key);
        else d[key] = std::move(value);
        return ns::Value(d);
    };
    const std::string updates = "https://beta.quilocolor.com/wp-content/uploads/quilo-color-beta/updates/";
    // The limits are probed one step outside: 1000000000 for a build of at most 999,999,999,
    // 1073741825 for a size of at most 1073741824, 63 digits for a sha256 of 64. Numbers are
    // judged by value, so 3.0 is a build and 2.5 is not, but booleans and numbers do not replace
    // each other.
    const struct {
        const char* name;
        ns::Value manifest;
        bool valid;
    } cases[] = {
        {"good", ns::Value(good), true},
        {"build 3.0 written as a real", with("build", 3.0), true},
        {"size 1e3 written as a real", with("size", 1e3), true},
        {"no update: other keys free", ns::Value(ns::Dictionary{{"bundle_id", "com.quilo.color"}, {"channel", "beta"},
                                                                {"update_available", false}}),
         true},
        {"update_available given as 1", with("update_available", 1), false},
        {"build 2.5", with("build", 2.5), false},
        {"build 0", with("build", 0), false},
        {"build as a string", with("build", "9"), false},
        {"build past 999,999,999", with("build", 1000000000LL), false},
        {"size true", with("size", true), false},
        {"size past 1 GiB", with("size", 1073741825LL), false},
        {"upper-case sha256", with("sha256", std::string(64, 'A')), false},
        {"short sha256", with("sha256", std::string(63, 'a')), false},
        {"version too long", with("version", std::string(33, '1')), false},
        {"version missing", with("version", ns::Value()), false},
        {"http", with("download_url", "http://beta.quilocolor.com/wp-content/uploads/quilo-color-beta/updates/q.pkg"), false},
        {"another host", with("download_url", "https://example.com/wp-content/uploads/quilo-color-beta/updates/q.pkg"), false},
        {"outside the updates folder", with("download_url", "https://beta.quilocolor.com/wp-json/quilo-color/v1/q.pkg"), false},
        {".zip", with("download_url", updates + "q.zip"), false},
        {".PKG in capitals", with("download_url", updates + "q.PKG"), true},
        {"pkg only in the query", with("download_url", updates + "q.zip?x=.pkg"), false},
        {"other channel", with("channel", "stable"), false},
        {"other package type", with("package_type", "zip"), false},
    };
    for (const auto& c : cases) {
        qx::Error error;
        EXPECT_EQ(QXValidateManifest(c.manifest, &error), c.valid) << c.name;
        // A broken field rule gives the same message whatever the field; the case name in the
        // output tells which one it was.
        if (!c.valid) {
            EXPECT_EQ(error.localizedDescription, kManifestInvalid) << c.name;
        }
    }
    qx::Error error;
    // A root that is not a dictionary has its own message, apart from the one for a dictionary
    // with bad fields.
    EXPECT_FALSE(QXValidateManifest(ns::Value(ns::Array{}), &error));
    EXPECT_EQ(error.localizedDescription, kManifestMalformed);
}

TEST(QXValidatePackage, AcceptsASignedProductPackageAndLeavesNoInspectionFolder) {
    PackageFixture f;
    const std::string path = f.package();
    EXPECT_EQ(f.validate(path, PackageFixture::manifest(path)), "passed");
    EXPECT_FALSE(f.inspectionLeft());
    // The tool prints the signer line the verifier looks for.
    const auto listing = qxtest::runCommand(f.verifier.signatureTool + " --check-signature --key " +
                                            ns::hexString(f.verifier.trustedKeys[0].data(), 32) + " '" + path + "'");
    // The team in brackets comes from QXUpdateSigningTeam(), so the tool's output and the verifier
    // are held to one value.
    EXPECT_NE(listing.find("Developer ID Installer: Quilo调色 (" + QXUpdateSigningTeam() + ")"), std::string::npos);
    // The other accepted install location.
    f.writeTree("9", "/");
    // With "/" as the install location the payload must spell out the whole path, so the
    // application moves down into Library/Plug-Ins/FxPlug. Location and payload path together then
    // give /Library/Plug-Ins/FxPlug/Quilo调色.app. The folders must exist before the second rename,
    // which does not create them.
    fs::rename(f.tree() + "/plugin.pkg/Payload/Quilo调色.app", f.tree() + "/plugin.pkg/Quilo调色.app");
    fs::create_directories(f.tree() + "/plugin.pkg/Payload/Library/Plug-Ins/FxPlug");
    fs::rename(f.tree() + "/plugin.pkg/Quilo调色.app", f.tree() + "/plugin.pkg/Payload/Library/Plug-Ins/FxPlug/Quilo调色.app");
    const std::string root = f.package();
    EXPECT_EQ(f.validate(root, PackageFixture::manifest(root)), "passed");
}

TEST(QXValidatePackage, RefusesEachFaultWithItsMessage) {
    // This fixture serves the checks after the loop; the table cases get fixtures of their own.
    PackageFixture f;
    const struct {
        const char* name;
        // The function may change the tree, the limits or the keys of the fixture before it packs.
        // Since the manifest is made from the finished file, its digest matches and the refusal
        // must come from a later check.
        std::function<std::string(PackageFixture&)> make;  // the package; the manifest is made from it
        const char* message;
    } cases[] = {
        {"foreign key", [](PackageFixture& p) { return p.package("", 1); }, kUpdateTeamMismatch},
        // Nothing is extracted before the signature passed.
        {"foreign key and a traversal member", [](PackageFixture& p) { return p.package("traversal", 1); }, kUpdateTeamMismatch},
        {"path traversal", [](PackageFixture& p) { return p.package("traversal"); }, kUpdateSystemCheck},
        {"absolute member", [](PackageFixture& p) { return p.package("absolute"); }, kUpdateSystemCheck},
        {"symlink out", [](PackageFixture& p) { return p.package("symlink-out"); }, kUpdateSystemCheck},
        {"hard link", [](PackageFixture& p) { return p.package("hardlink"); }, kUpdateSystemCheck},
        {"fifo", [](PackageFixture& p) { return p.package("fifo"); }, kUpdateSystemCheck},
        {"oversized expansion",
         [](PackageFixture& p) {
             // Lowering the limit lets the ordinary package count as oversized, so no huge archive
             // is needed. The entry limit below is tested in the same way but has a message of its
             // own.
             p.verifier.maximumBytes = 200;
             return p.package();
         },
         kUpdateSystemCheck},
        {"too many entries",
         [](PackageFixture& p) {
             p.verifier.maximumEntries = 5;
             return p.package();
         },
         kUpdateEntryCount},
        {"revoked key",
         [](PackageFixture& p) {
             // The key stays in trustedKeys, so this shows that revocation outweighs trust. The
             // message also differs from the one for a foreign key.
             p.verifier.revokedKeys = {QXKeyIdentifier(p.verifier.trustedKeys[0])};
             return p.package();
         },
         kUpdateSystemCheck},
        {"PackageInfo with an entity",
         [](PackageFixture& p) {
             // Expanded, the entity would give the identifier com.quilo.color.installer.x. The
             // refusal as a foreign component shows that this text is not accepted as the
             // identifier.
             qxtest::writeText(p.tree() + "/plugin.pkg/PackageInfo",
                               "<?xml version=\"1.0\"?>\n<!DOCTYPE pkg-info [<!ENTITY id \"com.quilo.color.installer.x\">]>\n"
                               "<pkg-info identifier=\"&id;\" install-location=\"/Library/Plug-Ins/FxPlug\"/>\n");
             return p.package();
         },
         kUpdateForeignComponent},
        {"foreign installer component",
         [](PackageFixture& p) {
             p.writeTree("9", "/Library/Plug-Ins/FxPlug", "com.example.installer.plugin");
             return p.package();
         },
         kUpdateForeignComponent},
        {"two applications",
         [](PackageFixture& p) {
             // The second bundle carries the product's own identifier and build, so it is refused
             // for being a second application and not for what its plist says.
             qxtest::writeText(p.tree() + "/extra/Other.app/Contents/Info.plist", qxtest::infoPlist("com.quilo.color", "9"));
             return p.package();
         },
         kUpdateApplication},
        {"other build inside",
         [](PackageFixture& p) {
             // The manifest does not take its build from the tree: it agrees with the trees
             // written as "9", so a tree written as "8" contradicts it.
             p.writeTree("8");
             return p.package();
         },
         kUpdateProduct},
        {"wrong install location",
         [](PackageFixture& p) {
             p.writeTree("9", "/Applications");
             return p.package();
         },
         kUpdateLocation},
        {"no template",
         [](PackageFixture& p) {
             fs::remove(p.app() + "/Contents/Resources/Quilo调色.moef");
             return p.package();
         },
         kUpdateLocation},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps lowered limits, revoked keys and altered trees from
        // reaching the next one.
        PackageFixture p;
        const std::string path = c.make(p);
        EXPECT_EQ(p.validate(path, PackageFixture::manifest(path)), c.message) << c.name;
        EXPECT_FALSE(p.inspectionLeft()) << c.name;
        // An escaping member could land in the update folder or one level higher in the fixture's
        // folder, so both are searched for its name. The absolute member is looked for after the
        // loop.
        EXPECT_FALSE(fs::exists(p.folder / "evil")) << c.name;
        EXPECT_FALSE(fs::exists(p.verifier.updateFolder + "/evil")) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/qx-evil-absolute"));

    // A flipped byte: the digest of the manifest no longer matches; with a manifest
    // made after the flip, the signature does not.
    const std::string path = f.package();
    const ns::Value manifest = PackageFixture::manifest(path);
    {
        // Opening for both reading and writing keeps the old content. The inner scope closes the
        // file, so the changed byte is on disk before validation reads it.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(700);
        const char c = static_cast<char>(file.get());
        // Reading moved the position on to 701, so it must go back to 700; a file stream also
        // needs a seek between a read and a write. The exclusive or with 1 guarantees a different
        // byte.
        file.seekp(700);
        file.put(static_cast<char>(c ^ 1));
    }
    // The older manifest fails at the digest, before the signature matters. The newer one matches
    // the altered file, so there the signature check has to catch the change.
    EXPECT_EQ(f.validate(path, manifest), kUpdateMismatch);
    EXPECT_EQ(f.validate(path, PackageFixture::manifest(path)), kUpdateSystemCheck);
    // Unsigned: a plain tar.
    const std::string tar = f.package() + ".tar";
    EXPECT_EQ(f.validate(tar, PackageFixture::manifest(tar)), kUpdateTeamMismatch);
    EXPECT_FALSE(f.inspectionLeft());
}

// A ustar archive written here, byte by byte, so that a table of link cases costs
// no signing and no outside process.
class Ustar {
public:
    void folder(const std::string& name) { header(name, '5', ""); }
    void file(const std::string& name, const std::string& data) {
        header(name, '0', "", data.size());
        m_bytes += data;
        // Data is filled up to whole 512-byte blocks: 4 bytes get 508 zeros. The outer remainder
        // makes the filling 0, not 512, when the size is already a multiple.
        m_bytes.append((512 - data.size() % 512) % 512, '\0');
    }
    void link(const std::string& name, const std::string& target) { header(name, '2', target); }
    // Two zero blocks end a tar archive. They are added to a copy, so m_bytes stays open for more
    // members.
    std::string finished() const { return m_bytes + std::string(1024, '\0'); }

private:
    void header(const std::string& name, char type, const std::string& target, std::size_t size = 0) {
        std::string block(512, '\0');
        // The replaced range is as long as the text, so the block keeps its 512 bytes and later
        // offsets stay right. The text must fit its field.
        const auto put = [&](std::size_t offset, const std::string& text) { block.replace(offset, text.size(), text); };
        // Numbers are zero-padded octal, one digit shorter than their field, so the zero byte
        // already in the block ends them: size 4 becomes 00000000004 in a 12-byte field.
        const auto octal = [](std::size_t value, int width) {
            char text[16];
            std::snprintf(text, sizeof text, "%0*zo", width, value);
            return std::string(text);
        };
        put(0, name.substr(0, 99));
        put(100, octal(type == '5' ? 0755 : 0644, 7));
        put(108, octal(0, 7));
        put(116, octal(0, 7));
        put(124, octal(size, 11));
        put(136, octal(0, 11));
        // The checksum is defined over the header with its own field read as eight spaces, so they
        // must be in place before the sum is taken. Line order matters: every other field is
        // filled first.
        put(148, std::string(8, ' '));
        block[156] = type;
        put(157, target.substr(0, 99));
        // The explicit length of 8 keeps the zero byte inside the string. The literal is split so
        // that the digits 00 do not become part of the octal escape.
        put(257, std::string("ustar\0" "00", 8));
        unsigned sum = 0;
        // Without the cast, bytes above 127 could count as negative where char is signed, and the
        // sum would be wrong.
        for (const char c : block) sum += static_cast<unsigned char>(c);
        put(148, octal(sum, 6) + std::string(1, '\0'));
        m_bytes += block;
    }
    std::string m_bytes;
};

// Links are judged where they lead on the finished tree, links on the way followed:
// each of "s" -> ".", "t" -> "s/..", "u" -> "t/.." stays inside on its own text, yet
// "t" is the folder above the tree and "u" the one above that.
TEST(QXExtractPackage, JudgesEveryLinkWhereItLeadsInTheExtractedTree) {
    // For "../s/../.." in pkg/x with s leading to pkg/Payload: up to the top, through s to
    // pkg/Payload, up to pkg, up to the top, which is still inside. One more step up leaves. A
    // missing name counts as a folder, so "missing/../.." also ends at the top. A loop is refused
    // although it never leaves.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, target, in this order
        bool extracts;
    } cases[] = {
        {"s -> .", {{"s", "."}}, true},
        {"t -> s/.. after s -> .", {{"s", "."}, {"t", "s/.."}}, false},
        {"t -> s/.. before s -> .", {{"t", "s/.."}, {"s", "."}}, false},
        {"u -> t/.. through the chain", {{"s", "."}, {"t", "s/.."}, {"u", "t/.."}}, false},
        {"a folder's .. stays inside", {{"pkg/up", ".."}}, true},
        {"a folder's ../.. leaves", {{"pkg/out", "../.."}}, false},
        {"two folders down, ../.. stays inside", {{"pkg/Payload/up", "../.."}}, true},
        {"two folders down, ../../.. leaves", {{"pkg/Payload/out", "../../.."}}, false},
        {"the top's .. leaves", {{"up", ".."}}, false},
        {"through a link to a folder and back", {{"s", "pkg/Payload"}, {"pkg/x", "../s/.."}}, true},
        {"through a link to a folder, two up", {{"s", "pkg/Payload"}, {"pkg/x", "../s/../.."}}, true},
        {"through a link to a folder, three up", {{"s", "pkg/Payload"}, {"pkg/x", "../s/../../.."}}, false},
        {"a link to a missing name, then ..", {{"pkg/x", "missing/../.."}}, true},
        {"a loop", {{"a", "b"}, {"b", "a"}}, false},
        {"absolute", {{"abs", "/tmp"}}, false},
    };
    for (const auto& c : cases) {
        Ustar tar;
        tar.folder("pkg/");
        tar.folder("pkg/Payload/");
        tar.file("pkg/Payload/f", "data");
        for (const auto& [name, target] : c.links) tar.link(name, target);
        const std::string bytes = tar.finished();
        TemporaryFolder folder;
        fs::create_directory(folder / "root");
        qx::Error error;
        // The archive goes straight to the extractor, with no signature around it. The limits lie
        // far above these few small members, so the links alone decide.
        EXPECT_EQ(QXExtractPackage(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), folder / "root",
                                   100, 1 << 20, &error),
                  c.extracts)
            << c.name;
        if (!c.extracts) {
            EXPECT_EQ(error.localizedDescription, kUpdateSystemCheck) << c.name;
        }
    }
}

// The service's Info.plist exists only above the extracted tree, reached through the
// chain: the signed package is refused before anything is read through the link. The
// same link to a copy inside the tree is followed, and that package passes.
TEST(QXValidatePackage, RefusesAServiceReachableOnlyOutsideThePackage) {
    const std::string plugins = "plugin.pkg/Payload/Quilo调色.app/Contents/PlugIns";
    const std::string service = "Quilo调色 XPC Service.pluginkit/Contents/Info.plist";
    PackageFixture outside;
    // The real folder has to go, because the link member takes its name.
    fs::remove_all(outside.tree() + "/" + plugins);
    // The inspection folder lies in the update folder, which lies in the fixture's
    // folder: "u" names the fixture's folder.
    qxtest::writeText(outside.folder / ("outside/" + service), qxtest::infoPlist("com.quilo.color.XPC", "9", "0.9", true));
    // The link sits in Contents, so four steps up pass Quilo调色.app, Payload and plugin.pkg and
    // reach the top of the tree. From there "u" leads to the fixture's folder, where the plist
    // lies under outside.
    const std::string escaping =
        outside.package("'link:s=.' 'link:t=s/..' 'link:u=t/..' 'link:" + plugins + "=../../../../u/outside'");
    EXPECT_EQ(outside.validate(escaping, PackageFixture::manifest(escaping)), kUpdateSystemCheck);
    EXPECT_FALSE(outside.inspectionLeft());

    PackageFixture inside;
    fs::remove_all(inside.tree() + "/" + plugins);
    qxtest::writeText(inside.tree() + "/inside/" + service, qxtest::infoPlist("com.quilo.color.XPC", "9", "0.9", true));
    // The same four steps up end at the top of the tree, and inside is an ordinary folder there.
    const std::string staying = inside.package("'link:" + plugins + "=../../../../inside'");
    EXPECT_EQ(inside.validate(staying, PackageFixture::manifest(staying)), "passed");
}

TEST(QXValidatePackage, SignatureToolThatHangsOrIsMissing) {
    PackageFixture f;
    const std::string path = f.package();
    f.verifier.signatureTool = f.folder / "hang";
    // With exec the shell becomes the sleep, so there is no child process to outlive it when the
    // tool is stopped. Sixty seconds is far beyond the limit of 0.3.
    qxtest::writeText(f.verifier.signatureTool, "#!/bin/sh\nexec sleep 60\n", true);
    f.verifier.toolLimit = 0.3;
    EXPECT_EQ(f.validate(path, PackageFixture::manifest(path)), kUpdateTimeout);
    f.verifier.signatureTool = f.folder / "silent";
    // This tool succeeds and prints a well-formed signer line, but for another team, so a
    // successful exit alone is not enough to pass.
    qxtest::writeText(f.verifier.signatureTool, "#!/bin/sh\necho 'Developer ID Installer: Someone (OTHER)'\n", true);
    EXPECT_EQ(f.validate(path, PackageFixture::manifest(path)), kUpdateTeamMismatch);
    f.verifier.signatureTool = f.folder / "missing";
    // Only the refusal is fixed here, not its message.
    EXPECT_NE(f.validate(path, PackageFixture::manifest(path)), "passed");
}

TEST(QXRemoveStaleInspections, RemovesOnlyOldFoldersOfDeadProcesses) {
    TemporaryFolder folder;
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Waiting for the child removes its process entry. Without this it would remain as a zombie,
    // and its number would still look like a live process.
    waitpid(dead, nullptr, 0);
    const std::string deadOld = folder / ("inspection-" + std::to_string(dead) + "-A");
    const std::string deadNew = folder / ("inspection-" + std::to_string(dead) + "-B");
    const std::string liveOld = folder / ("inspection-" + std::to_string(getpid()) + "-C");
    // The part after "inspection-" must be a whole number; "12x" is not one, so this folder is
    // left alone despite its age.
    const std::string notOurs = folder / "inspection-12x-D";
    // The inner folder makes each one non-empty, so removal has to be recursive. It is created
    // before the times are set, because adding an entry would renew the folder's modification
    // time.
    for (const auto& p : {deadOld, deadNew, liveOld, notOurs}) fs::create_directories(p + "/inner");
    // The time is handed to the function, so the ages are exact and do not depend on the clock.
    const double now = 2'000'000'000;
    const auto age = [](const std::string& p, double t) {
        timeval times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        utimes(p.c_str(), times);
    };
    // The ages of 601 and 599 seconds enclose the limit from both sides. The live process's folder
    // is as old as the removed one, so only its owner keeps it.
    age(deadOld, now - 601);
    age(deadNew, now - 599);
    age(liveOld, now - 601);
    age(notOurs, now - 601);
    QXRemoveStaleInspections(folder.path(), now);
    EXPECT_FALSE(fs::exists(deadOld));
    EXPECT_TRUE(fs::exists(deadNew));
    EXPECT_TRUE(fs::exists(liveOld));
    EXPECT_TRUE(fs::exists(notOurs));
}

}  // namespace qx_update_package_test
