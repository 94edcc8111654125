// SPDX-License-Identifier: Apache-2.0
// The primary colour-space transform block against Python's struct writer, its
// layout rules, and the identity test's truth table.
#include "renderer/QXCMRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FoundationTestSupport.h"
#include "RendererTestSupport.h"
#include "QXTestSupport.h"

namespace {

using qxtest::hexFloat;
using qxtest::readFile;
using qxtest::blockBytes;
// The path goes between single quotes in the shell command, so a fixtures path with spaces still
// reads as one argument.
const std::string kWriter = std::string(QX_TEST_FIXTURES) + "/renderer/write_cm_render.py";

// A grade away from neutral in every row, so that no term hides another.
QXCMSettings gradedSettings(float workingTransfer, float toneMapping) {
    // Value-initialised, so a member that is added to QXCMSettings and not set below still has a
    // fixed value from run to run.
    QXCMSettings cm{};
    cm.inputTransfer = 1001.0f;
    cm.inputGamut = 3.4f;
    cm.workingTransfer = workingTransfer;
    cm.workingGamut = 2.5f;  // rounds away from zero to 3
    cm.inputEnabled = 1.0f;
    cm.basisEnabled = 0.6f;
    cm.outputEnabled = 0.5f;  // exactly 0.5 is off
    cm.outputTransfer = 1003.0f;
    cm.outputGamut = 1.0f;
    cm.toneMapping = toneMapping;
    cm.exposure = 0.7f;
    cm.balanceAngle = 1.25f;
    cm.balanceStrength = 0.3f;
    cm.saturation = 1.2f;
    cm.contrast = -0.35f;
    cm.pivot = -2.1f;
    cm.hiContrast = 0.15f;
    cm.hiPivot = 1.3f;
    cm.shadowContrast = 0.45f;
    cm.shadowPivot = -0.9f;
    cm.white = 0.95f;
    cm.shoulder = 0.65f;
    cm.highlights = -0.2f;
    cm.midtones = 0.1f;
    cm.shadows = 0.33f;
    cm.black = 0.07f;
    cm.toe = 0.4f;
    cm.chromaMix = 0.55f;
    cm.bypassExposure = 1.0f;
    cm.bypassBalance = 0.0f;
    // Just above the 0.5 mark, with bypassTone exactly on it, so the pair pins down on which side
    // of a switch 0.5 falls.
    cm.bypassContrast = 0.51f;
    cm.bypassTone = 0.5f;
    return cm;
}

// The rows of one block as arguments of the Python writer.
std::string pythonArguments(const QXCMSettings& cm) {
    // Each member that gradedSettings sets has a row here, under the name the Python writer takes.
    // A new member needs a line in both places, or the writer is not told the value that the C++
    // block was built from.
    const struct {
        const char* name;
        float value;
    } rows[] = {
        {"inputTransfer", cm.inputTransfer}, {"inputGamut", cm.inputGamut}, {"workingTransfer", cm.workingTransfer},
        {"workingGamut", cm.workingGamut}, {"inputEnabled", cm.inputEnabled}, {"basisEnabled", cm.basisEnabled},
        {"outputEnabled", cm.outputEnabled}, {"outputTransfer", cm.outputTransfer}, {"outputGamut", cm.outputGamut},
        {"toneMapping", cm.toneMapping}, {"exposure", cm.exposure}, {"balanceAngle", cm.balanceAngle},
        {"balanceStrength", cm.balanceStrength}, {"saturation", cm.saturation}, {"contrast", cm.contrast},
        {"pivot", cm.pivot}, {"hiContrast", cm.hiContrast}, {"hiPivot", cm.hiPivot},
        {"shadowContrast", cm.shadowContrast}, {"shadowPivot", cm.shadowPivot}, {"white", cm.white},
        {"shoulder", cm.shoulder}, {"highlights", cm.highlights}, {"midtones", cm.midtones},
        {"shadows", cm.shadows}, {"black", cm.black}, {"toe", cm.toe}, {"chromaMix", cm.chromaMix},
        {"bypassExposure", cm.bypassExposure}, {"bypassBalance", cm.bypassBalance},
        {"bypassContrast", cm.bypassContrast}, {"bypassTone", cm.bypassTone},
    };
    std::string arguments;
    // Each argument brings its own leading space, so the result can be joined straight onto the
    // quoted file name. The values go through hexFloat because the blocks are compared byte for
    // byte, and a digit lost in the text would show as a difference.
    for (const auto& row : rows) arguments += std::string(" ") + row.name + "=" + hexFloat(row.value);
    return arguments;
}

}  // namespace

// Transfer 99 (curve code 0), 12 (bridged) and 20 (table code 16), each with tone
// mapping at 0.5 (off, but rounded into the output flags), 0.6 (on) and -1.6 (off,
// and never negative flags, which would read as tone mapping both ways).
TEST(QXCMRender, MatchesPythonStructWriter) {
    // Three transfers times three tone mappings give nine blocks. The index in this vector also
    // names the block's file, so the order must not change between writing the command and reading
    // the files back.
    std::vector<QXCMSettings> settings;
    for (float transfer : {99.0f, 12.0f, 20.0f})
        for (float tone : {0.5f, 0.6f, -1.6f}) settings.push_back(gradedSettings(transfer, tone));
    qxtest::TemporaryFolder folder("qx-renderer");
    std::string command = qxtest::python() + " '" + kWriter + "'";  // one run writes every block
    // A lone -- parts one block from the next, and the first has none before it: '0.bin'
    // inputTransfer=... -- '1.bin' inputTransfer=... and so on.
    for (std::size_t i = 0; i < settings.size(); ++i)
        command += (i ? " -- '" : " '") + folder.file(std::to_string(i) + ".bin") + "'" + pythonArguments(settings[i]);
    // Fatal, because without a successful run there are no files to compare.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto expected = readFile(folder.file(std::to_string(i) + ".bin"));
        // The size is checked first, so that a block of another length fails by itself and not as
        // a long dump of differing bytes.
        ASSERT_EQ(expected.size(), 176u);
        EXPECT_EQ(blockBytes(QXCMRender(settings[i])), expected)
            << "transfer " << settings[i].workingTransfer << ", tone mapping " << settings[i].toneMapping;
    }
}

// Takes two blocks that differ in working transfer and tone mapping, one without the bridge and
// one with it, then checks the id functions on their own.
TEST(QXCMRender, GradeCodesBridgeAndDisplayFlags) {
    QXCMRenderBlock b = QXCMRender(gradedSettings(99.0f, 0.5f));
    EXPECT_EQ(b.grade.gradeTransfer, 0);
    EXPECT_EQ(b.bridge, 0u);
    // Input 1001 is a display gamma here too, but tone mapping at 0.5 is off and sets no flag. At
    // 0.6 below, the same input gives 2.
    EXPECT_EQ(b.input.displayFlags, 0);
    EXPECT_EQ(b.output.displayFlags, 1);  // round(0.5) = 1, halves away from zero
    EXPECT_EQ(b.input.targetGamut, 3);
    // -0.6 would round to -1 and -7 stays -7, yet both must come out as 0, as must minus infinity.
    for (float negative : {-0.6f, -7.0f, -INFINITY})
        EXPECT_EQ(QXCMRender(gradedSettings(99.0f, negative)).output.displayFlags, 0) << negative;

    b = QXCMRender(gradedSettings(12.0f, 0.6f));
    // Id 12 has no grade code of its own (it is among the -1 ids below), so the grade runs in
    // transfer 10. The bridge leads from 12 to 10 before it and from 10 back to 12 after it; the
    // two must stay exact opposites.
    EXPECT_EQ(b.grade.gradeTransfer, 10);
    EXPECT_EQ(b.bridge, QXCMRenderBridge);
    EXPECT_EQ(b.input.displayFlags, 2);   // input 1001 is a display gamma, working 12 is not
    EXPECT_EQ(b.output.displayFlags, 1);  // output 1003
    EXPECT_EQ(b.bridgeIn.sourceTransfer, 12);
    EXPECT_EQ(b.bridgeIn.targetTransfer, 10);
    EXPECT_EQ(b.bridgeOut.sourceTransfer, 10);
    EXPECT_EQ(b.bridgeOut.targetTransfer, 12);
    // Compared as a whole and not bit by bit, so this also proves that outputEnabled at exactly
    // 0.5 sets no flag while basisEnabled at 0.6 does.
    EXPECT_EQ(b.flags, QXCMRenderInputEnabled | QXCMRenderBasisEnabled);

    // Every listed code and every id without one.
    const int table[][2] = {{99, 0}, {1, 1}, {11, 11}, {14, 12}, {15, 13}, {16, 14}, {19, 15}, {20, 16},
                            {21, 17}, {22, 18}, {25, 19}, {27, 20}, {28, 21}};
    // The codes close the gaps between ids, so no fixed offset turns one into the other: 14 gives
    // 12, but 19 gives 15.
    for (const auto& [id, code] : table) EXPECT_EQ(QXCMGradeTransferCode(id), code) << id;
    // No code is -1 and not 0, since 0 is the valid code of id 99. A caller must test for a
    // negative result.
    for (int id : {0, 12, 13, 17, 18, 23, 24, 26, 29, 30, 98, 1001, -1}) EXPECT_EQ(QXCMGradeTransferCode(id), -1) << id;
    // Ids that are not numbers read as 0 and never overflow.
    EXPECT_EQ(QXCMRoundedID(std::nanf("")), 0);
    EXPECT_EQ(QXCMRoundedID(-2.5f), -3);
    // A finite value beyond the int range stops at the largest int, since converting it directly
    // would be undefined behaviour. Minus infinity does not stop at the smallest int but reads as
    // 0, like NaN.
    EXPECT_EQ(QXCMRoundedID(3e10f), 2147483647);
    EXPECT_EQ(QXCMRoundedID(-INFINITY), 0);
}

// Every case edits a fresh copy of one neutral record, whose input and output share gamut 2 and
// transfer 5, so a case fails only through its own edit.
TEST(QXCMRender, IdentityTruthTable) {
    QXUniforms neutral{};
    // A reference into neutral, so the lines below change the record itself. They set the rows
    // whose neutral value is not zero; the other grade rows are neutral at the zero they start
    // with.
    QXCMSettings& cm = neutral.cm;
    cm.saturation = 1.0f;
    cm.white = 1.0f;
    cm.toe = 0.5f;
    cm.shoulder = 0.5f;
    cm.chromaMix = 0.5f;
    cm.inputGamut = cm.outputGamut = 2.0f;
    cm.inputTransfer = cm.outputTransfer = 5.0f;

    struct Case {
        const char* what;
        // A plain function pointer, which only a lambda without captures converts to, so a case
        // must hold its values in its own body.
        void (*edit)(QXUniforms&);
        bool identity;
    };
    const Case cases[] = {
        {"everything off", [](QXUniforms&) {}, true},
        {"input on, output off", [](QXUniforms& u) { u.inputSectionEnabled = 1.0f; }, false},
        {"output on, input off", [](QXUniforms& u) { u.cm.outputEnabled = 1.0f; }, false},
        {"both on, same space",
         [](QXUniforms& u) {
             // identityCM takes the input's switch from the section, not from cm.inputEnabled,
             // while the output's switch is in cm. With both on and the spaces equal, the two
             // conversions cancel out.
             u.inputSectionEnabled = 1.0f;
             u.cm.outputEnabled = 1.0f;
         },
         true},
        {"both on, other gamut",
         [](QXUniforms& u) {
             u.inputSectionEnabled = 1.0f;
             u.cm.outputEnabled = 1.0f;
             u.cm.outputGamut = 3.0f;
         },
         false},
        {"both on, other transfer",
         [](QXUniforms& u) {
             u.inputSectionEnabled = 1.0f;
             u.cm.outputEnabled = 1.0f;
             u.cm.outputTransfer = 6.0f;
         },
         false},
        {"both on, tone mapping",
         [](QXUniforms& u) {
             u.inputSectionEnabled = 1.0f;
             u.cm.outputEnabled = 1.0f;
             // Enough to break the identity, although the block's switches treat 0.5 as off.
             u.cm.toneMapping = 0.5f;
         },
         false},
        {"input exactly 0.5 with output off, spaces differ",
         [](QXUniforms& u) {
             // Exactly 0.5 counts as on here, unlike in the block's flags. At the boundary the
             // test therefore answers that the transform is not an identity.
             u.inputSectionEnabled = 0.5f;
             u.cm.outputGamut = 3.0f;
         },
         false},
        {"input below 0.5, spaces differ",
         [](QXUniforms& u) {
             u.inputSectionEnabled = 0.49f;
             u.cm.outputGamut = 3.0f;
         },
         true},
        {"grade off, rows moved",
         [](QXUniforms& u) {
             u.cm.basisEnabled = 0.4f;
             u.cm.exposure = 1.0f;
         },
         true},
        {"grade on, neutral", [](QXUniforms& u) { u.cm.basisEnabled = 1.0f; }, true},
        {"grade exactly 0.5, rows moved",
         [](QXUniforms& u) {
             u.cm.basisEnabled = 0.5f;
             u.cm.exposure = 1.0f;
         },
         false},
        {"grade on, negative zero exposure",
         [](QXUniforms& u) {
             u.cm.basisEnabled = 1.0f;
             // Negative zero equals zero as a number but not in its bits, so the rows must be
             // compared as floats and not as bytes.
             u.cm.exposure = -0.0f;
         },
         true},
        {"grade on, NaN saturation",
         [](QXUniforms& u) {
             u.cm.basisEnabled = 1.0f;
             // NaN is unequal to every number, 1 included, so a comparison for equality with the
             // neutral value reports a change.
             u.cm.saturation = std::nanf("");
         },
         false},
    };
    for (const Case& c : cases) {
        QXUniforms u = neutral;
        c.edit(u);
        EXPECT_EQ(identityCM(u), c.identity) << c.what;
    }
    // Each grade row off its neutral value alone breaks the identity.
    float QXCMSettings::*rows[] = {&QXCMSettings::exposure, &QXCMSettings::balanceStrength, &QXCMSettings::saturation,
                                   &QXCMSettings::contrast, &QXCMSettings::hiContrast, &QXCMSettings::shadowContrast,
                                   &QXCMSettings::white, &QXCMSettings::highlights, &QXCMSettings::midtones,
                                   &QXCMSettings::shadows, &QXCMSettings::black, &QXCMSettings::toe,
                                   &QXCMSettings::shoulder, &QXCMSettings::chromaMix};
    for (auto row : rows) {
        QXUniforms u = neutral;
        u.cm.basisEnabled = 1.0f;
        // Added to whatever the row's neutral value is: exposure goes from 0 to 0.001, white from
        // 1 to 1.001. A tolerance that wide in identityCM would fail here.
        u.cm.*row += 0.001f;
        EXPECT_FALSE(identityCM(u));
    }
    // Rows outside the list do not count.
    QXUniforms u = neutral;
    u.cm.basisEnabled = 1.0f;
    // The contrast and balanceStrength that go with the pivot and the angle stay at 0, so moving
    // these two leaves the grade neutral.
    u.cm.pivot = 3.0f;
    u.cm.balanceAngle = 2.0f;
    EXPECT_TRUE(identityCM(u));
}
