// SPDX-License-Identifier: Apache-2.0
// The sanitiser, the error fields, the release server's allow-list, and the digests
// of sampler output and crash reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/NSFileManager.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "telemetry/QXBetaEvidence.h"

namespace {

// Sends one string through the sanitiser and reads it back. The key matters: it must be one the
// sanitiser keeps, and it also decides the length limit, such as 200 units for "status" and 6000
// for "frames".
std::string safeString(const std::string& key, const std::string& value) {
    return QXBetaString(QXBetaSafeFields(ns::Dictionary{{key, ns::Value(value)}})[key]);
}

TEST(QXBetaSafeFields, KeepsAllowedKeysAndFiniteNumbersOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The entries fail for different reasons. "path" goes because of its key, since a path under
    // an allowed key would come back redacted instead of vanishing. The others that go do so
    // because of their value: NaN, infinity, an array, a dictionary or a date. "frames" is
    // accepted elsewhere as a string, but not as an array.
    const ns::Dictionary in{{"stage", ns::Value("render")},
                            {"path", ns::Value("/Users/x")},
                            {"duration_ms", ns::Value(nan)},
                            {"main_delay_ms", ns::Value(-inf)},
                            {"width", ns::Value(1920)},
                            {"height", ns::Value(1080.5)},
                            {"pending", ns::Value(true)},
                            {"frames", ns::Value(ns::Array{ns::Value("a")})},
                            {"gpu", ns::Value(ns::Dictionary{})},
                            {"report_time", ns::Value::date(10)}};
    const ns::Dictionary out = QXBetaSafeFields(ns::Value(in));
    const ns::Dictionary expected{{"stage", ns::Value("render")},
                                  {"width", ns::Value(1920)},
                                  {"height", ns::Value(1080.5)},
                                  {"pending", ns::Value(true)}};
    // Comparing whole dictionaries means a rejected entry must be absent, not kept with a null or
    // empty value. It also shows that a boolean passes through as it is.
    EXPECT_EQ(ns::Value(out), ns::Value(expected));
    // Input that is not a dictionary, nil included, gives an empty result and no error.
    EXPECT_TRUE(QXBetaSafeFields(ns::Value("stage")).empty());
    EXPECT_TRUE(QXBetaSafeFields(ns::Value()).empty());
}

TEST(QXBetaSafeFields, RedactsAddressesPathsAndCredentials) {
    const std::string home = ns::homeDirectory();
    // The pairs fix where a match starts and ends. A web address stops at the space, and a path
    // stops at the line break. A folder must match as a whole component, so /root is hidden while
    // /rootfs/x stays. Words such as "token" count only with = or : after them, with or without
    // spaces, so "tokens are fine" is untouched.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"failed /Users/anna/Movies/a.cube", "failed [REDACTED]"},
        {"at /Volumes/Media/x\nnext line", "at [REDACTED]\nnext line"},
        {"see https://example.com/a?b=c now", "see [REDACTED] now"},
        {"http://x", "[REDACTED]"},
        // The Linux folders that hold user names.
        {"failed /home/anna/grade.cube", "failed [REDACTED]"},
        {"at /root", "at [REDACTED]"},
        {"at /root/.config/x", "at [REDACTED]"},
        {"sock /run/user/1000/quilo", "sock [REDACTED]"},
        {"disk /media/anna/CARD", "disk [REDACTED]"},
        {"mount /mnt/shared/x", "mount [REDACTED]"},
        {"temp /tmp/anna-123", "temp [REDACTED]"},
        // Not user folders: kept.
        {"lib /usr/lib/libc.so", "lib /usr/lib/libc.so"},
        {"/rootfs/x", "/rootfs/x"},
        {"Bearer abc.def rest", "[REDACTED] rest"},
        {"token=abc123", "[REDACTED]"},
        {"API-KEY: xyz more", "[REDACTED] more"},
        {"apikey=1", "[REDACTED]"},
        {"Password : hunter2", "[REDACTED]"},
        {"secret:s3", "[REDACTED]"},
        {"tokens are fine", "tokens are fine"},
    };
    // All inputs are far shorter than the 200 units allowed for "status", so any difference comes
    // from redaction and not from cutting.
    for (const Case& c : cases) EXPECT_EQ(safeString("status", c.in), c.out) << c.in;
    // The real home folder differs between machines and may lie outside the fixed prefixes above.
    // An empty home or a bare "/" is skipped, because neither would make a recognisable user path.
    if (home.size() > 1) {
        EXPECT_EQ(safeString("status", "in " + home + "/x.cube"), "in [REDACTED]");
    }
}

TEST(QXBetaSafeFields, CutsStringsInUTF16Units) {
    EXPECT_EQ(safeString("frames", std::string(7000, 'f')).size(), 6000u);
    EXPECT_EQ(safeString("active_stages", std::string(1001, 'a')).size(), 1000u);
    EXPECT_EQ(safeString("status", std::string(201, 's')).size(), 200u);
    // A string of exactly the limit is kept whole; the line above shows that one more unit is cut.
    EXPECT_EQ(safeString("status", std::string(200, 's')).size(), 200u);
    // Chinese characters are one unit each (three UTF-8 bytes).
    std::string chinese;
    for (int i = 0; i < 250; ++i) chinese += "调";
    // 250 characters are 250 units, so 200 remain, and 200 times 3 bytes is 600. A limit counted
    // in bytes would have left only 200.
    EXPECT_EQ(safeString("status", chinese).size(), 600u);
    // An emoji is two units; a cut between them drops the lone high surrogate.
    const std::string emoji = "\xF0\x9F\x8E\xA8";
    // 199 letters plus 2 units make 201. Cutting at 200 would keep half of the emoji, so that half
    // goes too and 199 letters remain.
    EXPECT_EQ(safeString("status", std::string(199, 'a') + emoji), std::string(199, 'a'));
    // Here the emoji ends exactly at unit 200 and survives whole; only the "b" after it is
    // dropped.
    EXPECT_EQ(safeString("status", std::string(198, 'a') + emoji + "b"), std::string(198, 'a') + emoji);
}

TEST(QXBetaErrorFields, NamesStageDomainCodeAndResourceKind) {
    // The upper-case extension checks that the resource kind is found without regard to case.
    const qx::Error cube = qx::Error("QXLUTErrorDomain", 4, "x").withFilePath("/Users/a/Look.CUBE");
    const qx::Error other = qx::Error("D", 2, "x").withFilePath("/tmp/a.png");
    const qx::Error none("D", 3, "x");
    // The full comparison also proves that neither the file path nor the message text gets into
    // the fields: the path leaves nothing but its kind.
    EXPECT_EQ(ns::Value(QXBetaErrorFields(&cube, "render_source")),
              ns::Value(ns::Dictionary{{"stage", ns::Value("render_source")},
                                       {"error_domain", ns::Value("QXLUTErrorDomain")},
                                       {"error_code", ns::Value(4)},
                                       {"resource_kind", ns::Value("cube")}}));
    EXPECT_EQ(QXBetaErrorFields(&other, std::nullopt)["resource_kind"], ns::Value("other_file"));
    EXPECT_EQ(QXBetaErrorFields(&other, std::nullopt)["stage"], ns::Value("unknown"));
    // With no file path the key is left out altogether, instead of being filled with "unknown" as
    // a missing stage is.
    EXPECT_FALSE(QXBetaErrorFields(&none, "s").count("resource_kind"));
    // A null error is valid input and still gives a domain.
    EXPECT_EQ(QXBetaErrorFields(nullptr, "s")["error_domain"], ns::Value("unknown"));
}

TEST(QXBetaAllowedURL, AcceptsOnlyTheServerPrefixes) {
    // The host is compared without regard to case, but the path is not. Port 443 may be written
    // out because it is the default for https, while 8443 is refused. User names in the address,
    // plain http, and ".." segments are refused, also when the dots are written as %2e. A longer
    // host that merely begins with the right name does not match.
    struct Case {
        const char* url;
        // Selects which path prefix is accepted: the API when false, the folder of update files
        // when true. The two do not overlap, so the list has a URL of each kind that is refused
        // under the other setting.
        bool updates;
        bool allowed;
    } cases[] = {
        {"https://beta.quilocolor.com/wp-json/quilo-color/v1/diagnostics", false, true},
        {"HTTPS://BETA.QuiloColor.com/wp-json/quilo-color/v1/diagnostics", false, true},
        {"https://beta.quilocolor.com:443/wp-json/quilo-color/v1/update?x=1", false, true},
        {"https://beta.quilocolor.com/wp-content/uploads/quilo-color-beta/updates/a.tar", true, true},
        {"https://beta.quilocolor.com:8443/wp-json/quilo-color/v1/diagnostics", false, false},
        {"https://user@beta.quilocolor.com/wp-json/quilo-color/v1/diagnostics", false, false},
        {"https://user:pw@beta.quilocolor.com/wp-json/quilo-color/v1/diagnostics", false, false},
        {"https://beta.quilocolor.com/wp-json/quilo-color/v1/../../secret", false, false},
        {"https://beta.quilocolor.com/wp-json/quilo-color/v1/a/%2e%2e/b", false, false},
        {"https://beta.quilocolor.com/wp-json/quilo-color/v1/..", false, false},
        {"https://beta.quilocolor.com/wp-content/uploads/quilo-color-beta/updates/a.tar", false, false},
        {"https://beta.quilocolor.com/wp-json/quilo-color/v1/diagnostics", true, false},
        {"https://beta.quilocolor.com/WP-JSON/quilo-color/v1/diagnostics", false, false},
        {"http://beta.quilocolor.com/wp-json/quilo-color/v1/diagnostics", false, false},
        {"https://beta.quilocolor.com.evil.example/wp-json/quilo-color/v1/d", false, false},
        {"https://evil.example/wp-json/quilo-color/v1/d", false, false},
        {"not a url", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(QXBetaAllowedURL(c.url, c.updates), c.allowed) << c.url;
}

TEST(QXBetaUpdateCheckURL, EncodesTheBuildNumber) {
    // Everything before the build number is fixed text, so each expected URL below shows just what
    // the encoding does to that one value.
    const std::string base =
        "https://beta.quilocolor.com/wp-json/quilo-color/v1/update?bundle_id=com.quilo.color&channel=beta&current_build=";
    EXPECT_EQ(QXBetaUpdateCheckURL("1234"), base + "1234");
    // Unencoded, the & would add a second channel parameter and the # would cut off the rest as a
    // fragment. Encoded, the whole text stays the value of current_build.
    EXPECT_EQ(QXBetaUpdateCheckURL("12&channel=stable#x"), base + "12%26channel%3Dstable%23x");
    // Encoding works on UTF-8 bytes, so the Chinese character becomes three escapes. A space
    // becomes %20, not a plus sign, and dots stay as they are.
    EXPECT_EQ(QXBetaUpdateCheckURL("1/../2 调"), base + "1%2F..%2F2%20%E8%B0%83");
    // Ties the two functions together: the slashes are encoded and the text sits in the query, so
    // the ".." check on the path does not refuse the URL.
    EXPECT_TRUE(QXBetaAllowedURL(QXBetaUpdateCheckURL("1/../../x"), false));
}

TEST(QXBetaSampleFrames, KeepsMainThreadAndProductFrames) {
    // Lines before "Call graph:" and after "Total number in stack" must not count, even when they
    // look like threads or frames. The first thread is the main one because of its
    // com.apple.main-thread label, and one of its frames holds a user path. The second thread
    // mixes system and product frames.
    std::string text =
        "Process: quilo\nThread_1 ignored before the graph (in x)\n"
        "Call graph:\n"
        "    10 Thread_100   DispatchQueue_1: com.apple.main-thread  (serial)\n"
        "    + 10 main (in quilo-color-service) + 10 [0x1]\n"
        "    + 10 poll (in libc.so.6) + 4 [0x2]\n"
        "    + 10 open /home/anna/x (in libc.so.6) + 4 [0x3]\n"
        "    10 Thread_101\n"
        "    + 10 start_thread (in libc.so.6) + 1 [0x4]\n"
        "    + 10 QXRenderer::render() (in quilo-color-service) + 7 [0x5]\n"
        "    + 10 cv::calcOpticalFlow (in libopencv_video.so.406) + 7 [0x6]\n"
        "Total number in stack: 3\n"
        "    + 10 QXAfterTheEnd (in x) + 1\n";
    // The main thread keeps system frames such as poll, since they show what it was waiting for,
    // but loses the line with the path. Other threads keep only product work: start_thread goes,
    // while the renderer and OpenCV frames stay. Leading spaces are removed.
    EXPECT_EQ(QXBetaSampleFrames(ns::Value(text)),
              "main:\n+ 10 main (in quilo-color-service) + 10 [0x1]\n+ 10 poll (in libc.so.6) + 4 [0x2]\n"
              "product/work:\n+ 10 QXRenderer::render() (in quilo-color-service) + 7 [0x5]\n"
              "+ 10 cv::calcOpticalFlow (in libopencv_video.so.406) + 7 [0x6]");
    // The main thread keeps its last 28 frames.
    std::string deep = "Call graph:\nThread_1 com.apple.main-thread\n";
    // Makes frames f0 to f39. Keeping the last 28 of 40 drops the first 12, so f11 is the last one
    // lost and f12 the first one kept.
    for (int i = 0; i < 40; ++i) deep += "  f" + std::to_string(i) + " (in x)\n";
    const std::string digest = QXBetaSampleFrames(ns::Value(deep));
    EXPECT_EQ(digest.find("f11 "), std::string::npos);
    EXPECT_NE(digest.find("f12 (in x)"), std::string::npos);
    // With no usable frames the result is empty, without bare section headings. A caller can
    // therefore test for an empty string to see that nothing was found.
    EXPECT_EQ(QXBetaSampleFrames(ns::Value("Call graph:\nThread_1\n  nothing here\n")), "");
    EXPECT_EQ(QXBetaSampleFrames(ns::Value(3)), "");
}

// Builds a crash report body around the given frames. They go into thread 1, which faultingThread
// names, while thread 0 is empty, so a digest that read the first thread would find nothing. The
// four images differ in what may be reported: the product's own binary with a valid UUID, a system
// library with a malformed one, a library in a foreign folder, and a system library with no UUID.
ns::Value crashBody(const ns::Array& frames) {
    return ns::Value(ns::Dictionary{
        {"pid", ns::Value(4242)},
        {"faultingThread", ns::Value(1)},
        {"exception", ns::Value(ns::Dictionary{{"type", ns::Value("EXC_BAD_ACCESS")}, {"signal", ns::Value("SIGSEGV")}})},
        {"termination",
         ns::Value(ns::Dictionary{{"namespace", ns::Value("SIGNAL")},
                                  {"code", ns::Value(11)},
                                  {"indicator", ns::Value("Segmentation fault: 11")}})},
        {"osVersion", ns::Value(ns::Dictionary{{"train", ns::Value("Debian GNU/Linux 12")}})},
        {"usedImages",
         ns::Value(ns::Array{
             ns::Value(ns::Dictionary{{"name", ns::Value("Quilo调色 XPC Service")},
                                      {"path", ns::Value("/opt/quilo/bin/quilo-color-service")},
                                      {"uuid", ns::Value("0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0")}}),
             ns::Value(ns::Dictionary{{"name", ns::Value("libc.so.6")},
                                      {"path", ns::Value("/lib/x86_64-linux-gnu/libc.so.6")},
                                      {"uuid", ns::Value("not-a-uuid")}}),
             ns::Value(ns::Dictionary{{"name", ns::Value("libfoo.so")}, {"path", ns::Value("/opt/foo/libfoo.so")}}),
             ns::Value(ns::Dictionary{{"name", ns::Value("libz.so.1")}, {"path", ns::Value("/lib64/libz.so.1")}}),
         })},
        {"threads", ns::Value(ns::Array{ns::Value(ns::Dictionary{{"frames", ns::Value(ns::Array{})}}),
                                        ns::Value(ns::Dictionary{{"frames", ns::Value(frames)}})})},
    });
}

// The image number is an index into the usedImages list of crashBody, where 0 to 3 are valid. An
// empty symbol stands for a frame whose name could not be found.
ns::Value frame(long long image, long long offset, const std::string& symbol) {
    return ns::Value(ns::Dictionary{
        {"imageIndex", ns::Value(image)}, {"imageOffset", ns::Value(offset)}, {"symbol", ns::Value(symbol)}});
}

TEST(QXBetaCrashEvidence, DigestsTheFaultingThread) {
    const ns::Value header(ns::Dictionary{{"bundleID", ns::Value("com.quilo.color.XPC")},
                                          {"app_version", ns::Value("1.2")},
                                          {"build_version", ns::Value("42")},
                                          {"timestamp", ns::Value("2026-12-13 18:00:00.00 +0000")}});
    // Each frame tries one rule. The last one breaks two at once: index 9 is beyond the four
    // images, and its symbol contains a slash.
    const ns::Value body = crashBody({frame(0, 100, "QXRenderer::render"), frame(1, 200, ""), frame(2, 300, "foo"),
                                      frame(3, 400, "inflate"), frame(9, 5, "a/b")});
    const ns::Value fields = QXBetaCrashEvidence(header, body);
    ASSERT_TRUE(fields.isDictionary());
    // Each line reads symbol, image plus decimal offset, then UUID. Index 2 points to /opt/foo, so
    // its name is replaced, while its symbol stays. The malformed UUID and the missing ones both
    // become "unknown". A bad index costs only the image name; the frame itself is still listed.
    EXPECT_EQ(fields["frames"],
              ns::Value("QXRenderer::render | Quilo调色 XPC Service + 100 | 0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0\n"
                        "unsymbolicated | libc.so.6 + 200 | unknown\n"
                        "foo | other-image + 300 | unknown\n"
                        "inflate | libz.so.1 + 400 | unknown\n"
                        "[symbol omitted] | other-image + 5 | unknown"));
    EXPECT_EQ(fields["process_role"], ns::Value("plugin"));
    EXPECT_EQ(fields["signal"], ns::Value("SIGSEGV"));
    EXPECT_EQ(fields["termination_code"], ns::Value(11));
    EXPECT_EQ(fields["pid"], ns::Value(4242));
    // The build comes from the report's header, so it names the build that crashed, which may
    // differ from the one that reads the report.
    EXPECT_EQ(fields["source_build"], ns::Value("42"));
    EXPECT_EQ(fields["os_version"], ns::Value("Debian GNU/Linux 12"));
    EXPECT_EQ(fields["status"], ns::Value("system_report"));

    // A copy that differs only in the bundle id, so the nil result below can have no other cause.
    ns::Dictionary other = header.dictionary();
    other["bundleID"] = ns::Value("com.example.other");
    EXPECT_TRUE(QXBetaCrashEvidence(ns::Value(other), body).isNil());
    // One such frame in the faulting thread rejects the whole report, although the header is the
    // one accepted above. The result is nil, not a digest with the frame left out.
    EXPECT_TRUE(QXBetaCrashEvidence(header, crashBody({frame(0, 1, "QXRunDiagnostics")})).isNil());
    // Sanitizer runtime frames reject a report in the same way.
    EXPECT_TRUE(QXBetaCrashEvidence(header, crashBody({frame(0, 1, "__asan_report_load8")})).isNil());
}

}  // namespace
