// The choice of the offered client from the version record, and what the on-request check says.
#include <gtest/gtest.h>

#include "ClientUpdateCheck.h"
#include "main_pump.h"

namespace {

// Checks, without any network or window, which client version a version record leads to and what
// the user is told about it. Each test fills a VersionResponse by hand, with entries built by
// Entry, and passes it to a ClientUpdateCheck made by a Recorder. That check gets its running
// version from a lambda and puts its offers and alerts into the Recorder's vectors. The selection
// tests read the result of makeClientUpdateInfo directly, while the last test has to pump the main
// queue before the vectors fill.
ForceInfo Entry(std::optional<std::string> version, std::optional<std::string> download = std::nullopt)
{
    ForceInfo e;
    e.pcClientVersion = std::move(version);
    e.pcClientDownload = std::move(download);
    return e;
}

// The callbacks made in Check capture this, so a Recorder must stay in place and outlive the
// checks it hands out.
struct Recorder {
    std::vector<UpdateInfo> offers;
    std::vector<std::pair<std::string, std::string>> alerts;
    ClientUpdateCheck Check(std::string running = "2.3.5")
    {
        return ClientUpdateCheck({[running] { return running; }, [this](const UpdateInfo& i) { offers.push_back(i); },
                                  [this](const std::string& t, const std::string& m) { alerts.emplace_back(t, m); }});
    }
};

TEST(ClientUpdateCheck, SelectionAndFallBackToTheTopLevel)
{
    Recorder r;
    auto check = r.Check();
    VersionResponse response;
    // 2.3.10 must beat 2.3.9, which a plain text comparison would order the other way. Of the two
    // equal 2.3.10 entries the first wins, so the third entry's URL must not show up in the
    // result.
    response.forceInfo = std::vector<ForceInfo>{Entry("2.3.9", "https://h/a.tar.xz"), Entry("2.3.10"),
                                                Entry("2.3.10", "https://h/c.tar.xz")};
    response.pcClientDownload = "https://h/top.tar.xz";
    response.pcClientSHA256 = "ab";
    response.pcClientIsMandatory = true;
    (*response.forceInfo)[1].pcClientIsMandatory = false;
    (*response.forceInfo)[1].pcClientUpdateContent = "one<br />two<br>three";
    auto info = check.makeClientUpdateInfo(response);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "2.3.10");
    EXPECT_EQ(info->downloadURL, "https://h/top.tar.xz");  // the chosen second entry has none
    EXPECT_EQ(info->sha256, "ab");
    EXPECT_FALSE(info->isMandatory);  // false on the entry wins over true at the top level
    // Only the "<br />" spelling turns into a line break; "<br>" passes through unchanged.
    EXPECT_EQ(info->releaseNotes, "one\ntwo<br>three");
    EXPECT_FALSE(info->build);
}

TEST(ClientUpdateCheck, OfferRulesInOneTable)
{
    struct Case {
        const char* what;
        // Absent and empty lists are separate inputs, and both must fall back to the top-level
        // fields.
        std::optional<std::vector<ForceInfo>> entries;
        std::optional<std::string> topVersion;
        std::optional<std::string> topDownload;
        bool offered;
    };
    // The running version is 2.3.5 in every row. The numeric order row has 1.0 at the top level,
    // below 2.3.5, so its offer can only come from an entry.
    const std::vector<Case> cases = {
        {"top level only", std::nullopt, "2.4.0", "https://h/p.tar.xz", true},
        {"empty entries", std::vector<ForceInfo>{}, "2.4.0", "https://h/p.tar.xz", true},
        {"extension in capitals", std::nullopt, "2.4.0", "https://h/P.TAR.XZ", true},
        {"numeric order 2.10 > 2.9", std::vector<ForceInfo>{Entry("2.3.9"), Entry("2.10")}, "1.0", "https://h/p.tar.xz", true},
        {"entry without a version takes the top one", std::vector<ForceInfo>{Entry(std::nullopt, "https://h/e.tar.xz")},
         "2.4.0", std::nullopt, true},
        {"equal to the running version", std::nullopt, "2.3.5", "https://h/p.tar.xz", false},
        {"lower than the running version", std::nullopt, "2.3.4", "https://h/p.tar.xz", false},
        {"a disk image", std::nullopt, "2.4.0", "https://h/p.dmg", false},
        {"a pkg", std::nullopt, "2.4.0", "https://h/p.pkg", false},
        {"plain .xz", std::nullopt, "2.4.0", "https://h/p.xz", false},
        {"no URL can be made", std::nullopt, "2.4.0", "http://[bad/p.tar.xz", false},
        {"no download", std::nullopt, "2.4.0", std::nullopt, false},
        {"no version anywhere", std::nullopt, std::nullopt, "https://h/p.tar.xz", false},
    };
    Recorder r;
    auto check = r.Check();
    for (const auto& c : cases) {
        VersionResponse response;
        response.forceInfo = c.entries;
        response.pcClientVersion = c.topVersion;
        response.pcClientDownload = c.topDownload;
        EXPECT_EQ(check.makeClientUpdateInfo(response).has_value(), c.offered) << c.what;
    }
}

// The offer and the alerts come from a later main-queue turn; silent mode shows nothing.
TEST(ClientUpdateCheck, OfferAndAlertsByMode)
{
    Recorder r;
    auto check = r.Check();
    VersionResponse none;
    none.pcClientVersion = "2.3.5";
    // An equal version gives neither an offer nor an alert here, so the two alerts expected below
    // both come from the manual results.
    check.checkClientUpdate(none, false);
    check.handleManualUpdateCheckResult(none);
    check.handleManualUpdateCheckResult(NetworkError::network("offline"));
    VersionResponse some;
    some.pcClientVersion = "2.4.0";
    some.pcClientDownload = "https://h/p.tar.xz";
    check.checkClientUpdate(some, false);
    // Still empty before the pump: a callback run directly inside the calls above would fail here.
    EXPECT_TRUE(r.alerts.empty());
    EXPECT_TRUE(r.offers.empty());
    PumpMainQueue();
    // Asserted rather than expected, because the lines below index into the vector. The alerts
    // must arrive in the order of the calls.
    ASSERT_EQ(r.alerts.size(), 2u);
    EXPECT_EQ(r.alerts[0], std::make_pair(std::string("暂无更新"), std::string("当前已经是最新版本")));
    EXPECT_EQ(r.alerts[1].first, "检查更新失败");
    EXPECT_EQ(r.alerts[1].second, NetworkError::network("offline").errorDescription());
    ASSERT_EQ(r.offers.size(), 1u);
    EXPECT_EQ(r.offers[0].version, "2.4.0");
}

}  // namespace
