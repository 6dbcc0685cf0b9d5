/*
 * Pins how dotted version text is parsed, ordered and printed, and how a BraskVersion decides
 * whether a feature is supported. It holds two versions, one read from the branch text and one
 * given as numbers, and a threshold pairs a minimum with the kind it is measured against. Update
 * replaces both versions, and IsGreaterOrEqual then looks only at the kind the threshold names.
 * The gate tables run on one object, so each row also relies on Update overwriting the row before.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "source/utils/brask_version.h"

namespace orrin::core {
namespace {

TEST(VersionText, ParsesAsTheServerWritesIt)
{
    struct Case {
        const char* text;
        Version expected;
    };
    const Case cases[] = {
        {"3.0.870.30109", Version(3, 0, 870, 30109)},
        {"1.2", Version(1, 2, 0, 0)},
        {"x.1", Version(0, 1, 0, 0)},
        {"beta.2", Version(0, 2, 0, 0)},
        {"99999999999", Version(4294967295u, 0, 0, 0)},
        {"4294967295.4294967296", Version(4294967295u, 4294967295u, 0, 0)},
        {"", Version()},
        {"1..2", Version(1, 0, 2, 0)},
        {"1.2.3.4.5", Version(1, 2, 3, 4)},
        {"1.", Version(1, 0, 0, 0)},
        {".", Version()},
        {"1x.2", Version(0, 2, 0, 0)},
        {"99999999999x", Version(4294967295u, 0, 0, 0)},  // saturates before it meets the letter
        {"x99999999999", Version()},
        {"-1.+2", Version()},
        {"007.010", Version(7, 10, 0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version(c.text), c.expected) << '"' << c.text << "\" gave " << Version(c.text).ToString();
        EXPECT_EQ(Version(std::string(c.text)), c.expected) << c.text;
    }
    EXPECT_EQ(Version(static_cast<const char*>(nullptr)), Version());
}

TEST(VersionOrder, ComparesPartsInOrderFirstDifferenceDeciding)
{
    struct Case {
        Version a;
        Version b;
        bool a_ge_b;
    };
    const Case cases[] = {
        {Version(1, 2, 3, 0), Version(1, 2, 3, 0), true},
        {Version("1.2.3"), Version("1.2.3.0"), true},
        {Version("1.2.3.0"), Version("1.2.3"), true},
        {Version(2, 0, 0, 0), Version(1, 9, 9, 9), true},
        {Version(1, 9, 9, 9), Version(2, 0, 0, 0), false},
        {Version(1, 0, 1, 0), Version(1, 0, 0, 18), true},
        {Version(1, 0, 0, 17), Version(1, 0, 0, 18), false},
        {Version(0, 0, 0, 4294967295u), Version(0, 0, 1, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a >= c.b, c.a_ge_b) << c.a.ToString() << " >= " << c.b.ToString();
    }
}

TEST(VersionText, ToStringWritesFourPartsWithoutLeadingZeros)
{
    EXPECT_EQ(Version("3.0.870.30109").ToString(), "3.0.870.30109");
    EXPECT_EQ(Version("007.1").ToString(), "7.1.0.0");
    EXPECT_EQ(Version().ToString(), "0.0.0.0");
    Version copy;
    copy = Version(4294967295u, 1, 2, 3);
    EXPECT_EQ(copy.ToString(), "4294967295.1.2.3");
}

TEST(BraskVersionGate, HeartbeatGateReadsTheBranchText)
{
    BraskVersion version;
    // The branch version prints first and the numeric one in parentheses; until the first Update
    // both are zero, which keeps the gates closed.
    EXPECT_EQ(version.ToString(), "0.0.0.0(0.0.0.0)");
    EXPECT_FALSE(version.IsGreaterOrEqual(BraskVersion::kSupportKcpHeartBeat));

    struct Case {
        const char* branch;
        bool at_gate;
    };
    const Case cases[] = {
        {"3.0.869.99999", false},
        {"3.0.870.30108", false},
        {"3.0.870.30109", true},
        {"4", true},
        {"3.1", true},
        {"beta", false},
    };
    for (const auto& c : cases) {
        // The numeric version far above the gate must not leak into the branch comparison.
        version.Update(c.branch, Version(9, 9, 9, 9));
        EXPECT_EQ(version.IsGreaterOrEqual(BraskVersion::kSupportKcpHeartBeat), c.at_gate) << c.branch;
    }
}

TEST(BraskVersionGate, FileTransferGateReadsTheNumericVersion)
{
    BraskVersion version;
    EXPECT_FALSE(version.IsGreaterOrEqual(BraskVersion::kTransfileEx));
    struct Case {
        Version numeric;
        bool supported;
    };
    const Case cases[] = {
        {Version(1, 0, 0, 18), true},
        {Version(1, 0, 1, 0), true},
        {Version(1, 0, 0, 17), false},
        {Version(0, 9, 9, 99), false},
    };
    for (const auto& c : cases) {
        // The branch stays far above either threshold, so the false rows hold only if this gate
        // ignores it.
        version.Update("99.0.0.0", c.numeric);
        EXPECT_EQ(version.IsGreaterOrEqual(BraskVersion::kTransfileEx), c.supported) << c.numeric.ToString();
    }
    version.Update("3.0.870.30109", Version(1, 0, 0, 18));
    EXPECT_EQ(version.ToString(), "3.0.870.30109(1.0.0.18)");
}

TEST(BraskVersionGate, UpdateFromTheLoginAnswerFillsBothKinds)
{
    qor_protobuf::Version message;
    message.set_branch("3.0.870.30109");
    message.set_major_code(1);
    message.set_minor_code(0);
    message.set_patch_code(0);
    message.set_build_code(17);
    message.set_suffix("ignored");
    EXPECT_EQ(Version(message), Version(1, 0, 0, 17));

    BraskVersion version;
    version.Update(message);
    EXPECT_EQ(version.ToString(), "3.0.870.30109(1.0.0.17)");
    EXPECT_TRUE(version.IsGreaterOrEqual(BraskVersion::kSupportKcpHeartBeat));
    EXPECT_FALSE(version.IsGreaterOrEqual(BraskVersion::kTransfileEx));

    // A later answer replaces both, also downwards; an absent version reads as all zeros.
    version.Update(qor_protobuf::Version());
    EXPECT_EQ(version.ToString(), "0.0.0.0(0.0.0.0)");
    EXPECT_FALSE(version.IsGreaterOrEqual(BraskVersion::kSupportKcpHeartBeat));
}

TEST(BraskVersionGate, ThresholdConstants)
{
    EXPECT_EQ(BraskVersion::kSupportKcpHeartBeat.first, BraskVersion::kBranch);
    EXPECT_EQ(BraskVersion::kSupportKcpHeartBeat.second, Version(3, 0, 870, 30109));
    EXPECT_EQ(BraskVersion::kTransfileEx.first, BraskVersion::kNumeric);
    EXPECT_EQ(BraskVersion::kTransfileEx.second, Version(1, 0, 0, 18));
}

}  // namespace
}  // namespace orrin::core
