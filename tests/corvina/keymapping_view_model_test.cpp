// The view model of one device window: the tap grid, move replacement, applying, removing, saving
// and blank plans, and the status lines (read through an identity localiser).
#include <gtest/gtest.h>

#include "KeyMappingViewModel.h"
#include "keymapping_test_support.h"

namespace {

using testsupport::ScopedLocalizer;

// The Mac key code is set to the Windows key plus one so that a conversion mixing up the two
// fields shows: key 87 must arrive as windowsKey 87 and keyCode 88.
ImportedKeyMapping ImportedTap(int64_t key, KeyMappingPoint point, int64_t second = 0)
{
    ImportedKeyMapping m;
    m.type = ImportedKeyMapping::MappingType::tap;
    m.windowsKey = key;
    m.secondWindowsKey = second;
    m.displayName = "K" + std::to_string(key);
    m.macKeyCode = static_cast<uint16_t>(key + 1);
    m.normalizedPoint = point;
    return m;
}

// Source and file name together form the plan's identifier, for example "packageConfigs|a.kmp", so
// tests vary these two to get distinct plans. The package pattern is the same throughout, and the
// mouse settings stay at their defaults unless a test sets them.
ImportedKeyMappingPlan Plan(const std::string& fileName, KeyMappingPlanSource source, std::vector<ImportedKeyMapping> mappings)
{
    ImportedKeyMappingPlan plan;
    plan.fileName = fileName;
    plan.packagePattern = "com.game";
    plan.source = source;
    plan.mappings = std::move(mappings);
    return plan;
}

// Each test gets a fresh model. The localiser is declared first, so it is installed before the
// model is built and reset only after the model is gone; status lines can therefore be compared
// with the texts as written in the code.
class ViewModel : public ::testing::Test {
protected:
    ScopedLocalizer localizer_;
    KeyMappingViewModel model_;
};

TEST_F(ViewModel, TapsFillTheGridAndAMoveReplacesTheMove)
{
    EXPECT_EQ(model_.statusText(), "");
    for (int i = 0; i < 6; ++i) {
        // The result is true for a move and false for the other types tried here, taps and
        // joysticks.
        EXPECT_FALSE(model_.addKeyMapping(KeyMappingType::tap));
    }
    // Five columns, 0.08 apart, starting at the centre: tap n (from 0) goes to column n % 5 and
    // row n / 5. The sixth tap, n = 5, therefore wraps to x 0.5 and drops one row to y 0.58.
    const std::vector<KeyMappingPoint> expected = {{0.5, 0.5}, {0.58, 0.5}, {0.66, 0.5}, {0.74, 0.5}, {0.82, 0.5}, {0.5, 0.58}};
    ASSERT_EQ(model_.keyMappings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(model_.keyMappings[i].normalizedPoint.x, expected[i].x, 1e-12) << i;
        EXPECT_NEAR(model_.keyMappings[i].normalizedPoint.y, expected[i].y, 1e-12) << i;
    }
    EXPECT_TRUE(model_.addKeyMapping(KeyMappingType::move));
    const auto firstMove = model_.keyMappings.back().id();
    // Move and joystick mappings do not advance the grid; a new move replaces the old one.
    EXPECT_FALSE(model_.addKeyMapping(KeyMappingType::joystick));
    // Six taps exist, so the free slot is n = 6: column 1, row 1. The move before it took the same
    // slot without using it up.
    EXPECT_EQ(model_.keyMappings.back().normalizedPoint, (KeyMappingPoint{0.58, 0.58}));
    EXPECT_TRUE(model_.addKeyMapping(KeyMappingType::move));
    EXPECT_EQ(model_.keyMappings.back().normalizedPoint, (KeyMappingPoint{0.58, 0.58}));
    EXPECT_EQ(std::count_if(model_.keyMappings.begin(), model_.keyMappings.end(),
                            [](const KeyMappingItem& m) { return m.type == KeyMappingType::move; }),
              1);
    // The replacement is a new item with its own id, appended at the end, so an id kept from the
    // old move no longer resolves.
    EXPECT_FALSE(model_.indexOfKeyMapping(firstMove));
    EXPECT_EQ(model_.indexOfKeyMapping(model_.keyMappings.back().id()), model_.keyMappings.size() - 1);
    // After 25 taps the grid starts over.
    while (std::count_if(model_.keyMappings.begin(), model_.keyMappings.end(),
                         [](const KeyMappingItem& m) { return m.type == KeyMappingType::tap; }) < 25) {
        model_.addKeyMapping(KeyMappingType::tap);
    }
    // The 25th tap is n = 24, column 4 and row 4: 0.5 + 4 * 0.08 = 0.82 on both axes.
    EXPECT_NEAR(model_.keyMappings.back().normalizedPoint.x, 0.82, 1e-12);
    EXPECT_NEAR(model_.keyMappings.back().normalizedPoint.y, 0.82, 1e-12);
    model_.addKeyMapping(KeyMappingType::tap);
    EXPECT_EQ(model_.keyMappings.back().normalizedPoint, (KeyMappingPoint{0.5, 0.5}));
    // Nothing is applied until committed.
    EXPECT_TRUE(model_.appliedKeyMappings.empty());
}

TEST_F(ViewModel, DeletingTheCapturedMappingResetsInput)
{
    model_.addKeyMapping(KeyMappingType::tap);
    model_.addKeyMapping(KeyMappingType::tap);
    // Ids are taken before anything is deleted, because positions in the list shift.
    const auto first = model_.keyMappings[0].id();
    const auto second = model_.keyMappings[1].id();
    model_.pendingKeyCapture = PendingKeyCapture{second, std::nullopt, {}};
    model_.currentlyPressedKeys[13] = CapturedKey{13, 87, "W"};
    CancellableWorkItem work;
    // The model stores a copy, yet both copies share the cancelled flag. That lets the test see
    // the cancellation through its own copy after the model has dropped the item.
    model_.keyCaptureCommitWorkItem = work;
    // The capture belongs to the second mapping, so deleting the first must leave the capture and
    // its pending commit running.
    model_.deleteKeyMapping(first);
    EXPECT_TRUE(model_.pendingKeyCapture);
    EXPECT_FALSE(*work.cancelled);
    // An unknown id changes nothing.
    model_.deleteKeyMapping(KeyMappingId::random());
    EXPECT_EQ(model_.keyMappings.size(), 1u);
    // Deleting the mapping being captured has to clear the capture, the pressed keys and the
    // scheduled commit together; a commit left running would refer to a mapping that no longer
    // exists.
    model_.deleteKeyMapping(second);
    EXPECT_TRUE(model_.keyMappings.empty());
    EXPECT_FALSE(model_.pendingKeyCapture);
    EXPECT_TRUE(model_.currentlyPressedKeys.empty());
    EXPECT_TRUE(*work.cancelled);
    EXPECT_FALSE(model_.keyCaptureCommitWorkItem);
}

TEST_F(ViewModel, ApplyingAPlanConvertsItsMappingsAndSaysSo)
{
    ImportedKeyMapping move;
    move.type = ImportedKeyMapping::MappingType::move;
    // The move is given single-key fields on purpose, to show below that the conversion drops
    // them.
    move.windowsKey = 65;
    move.macKeyCode = 0;
    move.displayName = "A";
    move.actionDescription = "走";
    move.directionBindings = KeyMappingItem::defaultDirectionBindings();
    move.moveRadius = 0.2;
    move.normalizedPoint = {0.2, 0.7};
    auto plan = Plan("a.kmp", KeyMappingPlanSource::packageConfigs, {ImportedTap(87, {0.1, 0.2}, 16), move});
    plan.mouseConfiguration.triggerPoint = KeyMappingPoint{0.3, 0.3};

    // The number is the count of plans to choose from, which ends up in the status line.
    model_.applyPlan(plan, "com.game", 3, false);
    ASSERT_EQ(model_.keyMappings.size(), 2u);
    EXPECT_EQ(model_.keyMappings, model_.appliedKeyMappings);
    const auto& tap = model_.keyMappings[0];
    EXPECT_EQ(tap.type, KeyMappingType::tap);
    EXPECT_EQ(tap.windowsKey, 87);
    // 88 is the Mac key code from the import, not the Windows key 87.
    EXPECT_EQ(tap.keyCode, 88);
    EXPECT_EQ(tap.secondWindowsKey, 16);
    EXPECT_EQ(tap.keyDisplayName, "K87");
    const auto& converted = model_.keyMappings[1];
    EXPECT_EQ(converted.type, KeyMappingType::move);
    // A move takes its keys from the direction bindings, so all three single-key fields must be
    // unset, even though the import had key 65 and Mac code 0. Code 0 is a real key and must not
    // be read as "none".
    EXPECT_FALSE(converted.windowsKey || converted.keyCode || converted.secondWindowsKey);
    EXPECT_EQ(converted.moveRadius, 0.2);
    EXPECT_EQ(converted.actionDescription, "走");
    EXPECT_EQ(converted.directionBindings, KeyMappingItem::defaultDirectionBindings());
    EXPECT_EQ(model_.appliedMouseConfiguration, plan.mouseConfiguration);
    EXPECT_EQ(model_.autoLoadedPackageName, "com.game");
    EXPECT_EQ(model_.selectedPlanFileName, "a.kmp");
    EXPECT_EQ(model_.selectedPlanIdentifier, "packageConfigs|a.kmp");
    EXPECT_EQ(model_.statusText(), "已应用 a.kmp，共 2 个按键，可选 3 个方案");

    // A copy, so the comparison after the next plan shows that the applied list really changed.
    const auto applied = model_.appliedKeyMappings;
    const auto chosen = Plan("b.kmp", KeyMappingPlanSource::custom, {ImportedTap(81, {0.5, 0.5})});
    // Without a package name the earlier one is kept, and without a count the status leaves out
    // the part about available plans.
    model_.applyPlan(chosen, std::nullopt, std::nullopt, false);
    EXPECT_EQ(model_.statusText(), "已应用 b.kmp，共 1 个按键");
    EXPECT_EQ(model_.autoLoadedPackageName, "com.game");
    EXPECT_NE(model_.appliedKeyMappings, applied);

    // A plan with no mapping and no mouse settings keeps what is in force.
    const auto mappings = model_.keyMappings;
    const auto inForce = model_.appliedKeyMappings;
    // The selection and the package name still move to the empty plan; only the mappings are held
    // back, so the selected plan and the keys in force can differ.
    model_.applyPlan(Plan("empty.kmp", KeyMappingPlanSource::packageConfigs, {}), "com.other", 2, false);
    EXPECT_EQ(model_.statusText(), "已匹配 empty.kmp，但暂无 Mac 可用按键");
    EXPECT_EQ(model_.keyMappings, mappings);
    EXPECT_EQ(model_.appliedKeyMappings, inForce);
    EXPECT_EQ(model_.selectedPlanIdentifier, "packageConfigs|empty.kmp");
    EXPECT_EQ(model_.autoLoadedPackageName, "com.other");
}

TEST_F(ViewModel, RemovingTheSelectedPlanAppliesTheNextOne)
{
    const auto a = Plan("a.kmp", KeyMappingPlanSource::custom, {ImportedTap(65, {0.1, 0.1})});
    const auto b = Plan("b.kmp", KeyMappingPlanSource::packageConfigs, {ImportedTap(66, {0.2, 0.2}), ImportedTap(67, {0.3, 0.3})});
    // Same file name, other source: another plan.
    const auto aPackage = Plan("a.kmp", KeyMappingPlanSource::packageConfigs, {});
    // The list order decides what follows a removal: after a comes aPackage, then b.
    model_.matchingPlans = {a, aPackage, b};
    model_.applyPlan(a, "com.game", 3, false);
    // Removal goes by identifier, source included. By file name alone it would also take aPackage,
    // and the list would shrink to one.
    model_.removePlan(a);
    ASSERT_EQ(model_.matchingPlans.size(), 2u);
    EXPECT_EQ(model_.matchingPlans[0].identifier(), "packageConfigs|a.kmp");
    EXPECT_EQ(model_.selectedPlanIdentifier, "packageConfigs|a.kmp");
    // The next plan has nothing usable: what was in force stays, and the status is the removal's.
    EXPECT_EQ(model_.appliedKeyMappings.size(), 1u);
    // Applying an empty plan normally reports that it matched without usable keys; the removal
    // must have the last word on the status.
    EXPECT_EQ(model_.statusText(), "已删除自定义方案");

    model_.removePlan(aPackage);
    EXPECT_EQ(model_.selectedPlanIdentifier, "packageConfigs|b.kmp");
    // b does have mappings, so this time its two replace the single one left over from a.
    EXPECT_EQ(model_.appliedKeyMappings.size(), 2u);
    EXPECT_EQ(model_.keyMappings[0].windowsKey, 66);
    EXPECT_EQ(model_.statusText(), "已删除自定义方案");

    // Removing a plan that is not selected changes only the list and the status.
    model_.matchingPlans.push_back(a);
    model_.removePlan(a);
    EXPECT_EQ(model_.selectedPlanIdentifier, "packageConfigs|b.kmp");

    // The last plan: the editing copy and both mouse settings empty, the applied mappings stay.
    model_.mouseConfiguration.triggerPoint = KeyMappingPoint{0.5, 0.5};
    model_.appliedMouseConfiguration = model_.mouseConfiguration;
    model_.removePlan(b);
    EXPECT_TRUE(model_.matchingPlans.empty());
    EXPECT_FALSE(model_.selectedPlanIdentifier || model_.selectedPlanFileName);
    EXPECT_TRUE(model_.keyMappings.empty());
    EXPECT_TRUE(model_.mouseConfiguration.isEmpty());
    EXPECT_TRUE(model_.appliedMouseConfiguration.isEmpty());
    // These are still b's two mappings: the editing list and the applied list are separate, and
    // removing the last plan empties only the former.
    EXPECT_EQ(model_.appliedKeyMappings.size(), 2u);
    EXPECT_FALSE(model_.selectedPlan());
}

TEST_F(ViewModel, BlankPlanSaveRenameAndSelection)
{
    model_.applyPlan(Plan("a.kmp", KeyMappingPlanSource::packageConfigs, {ImportedTap(65, {0.1, 0.1})}), "com.game", 1, false);
    model_.pendingKeyConflict = PendingKeyConflict{};
    // An empty package name counts as not given and keeps "com.game", while a real one, as in the
    // second call, replaces it.
    model_.createBlankPlan(std::string());
    EXPECT_EQ(model_.autoLoadedPackageName, "com.game");
    EXPECT_TRUE(model_.keyMappings.empty());
    EXPECT_EQ(model_.appliedKeyMappings.size(), 1u);  // in force until the new plan is saved
    EXPECT_FALSE(model_.pendingKeyConflict);
    EXPECT_FALSE(model_.selectedPlanIdentifier);
    EXPECT_EQ(model_.statusText(), "已新建空白方案，请添加按键后保存");
    model_.createBlankPlan("com.next");
    EXPECT_EQ(model_.autoLoadedPackageName, "com.next");

    const auto existing = Plan("x.kmp", KeyMappingPlanSource::packageConfigs, {});
    model_.matchingPlans = {existing};
    EXPECT_EQ(model_.selectedPlan(), existing);  // no selection: the first plan
    const auto saved = Plan("com.next_mine.kmp", KeyMappingPlanSource::custom, {ImportedTap(70, {0.5, 0.5})});
    // A plan not yet in the list goes to the front and becomes the selected one.
    model_.saveCustomPlan(saved);
    ASSERT_EQ(model_.matchingPlans.size(), 2u);
    EXPECT_EQ(model_.matchingPlans[0], saved);
    EXPECT_EQ(model_.selectedPlan(), saved);
    EXPECT_EQ(model_.statusText(), "已保存自定义方案：com.next_mine.kmp");
    // Same source and file name, different content: saving again must overwrite the entry in
    // place, so the count stays at two and its mappings are gone.
    auto savedAgain = saved;
    savedAgain.mappings.clear();
    model_.saveCustomPlan(savedAgain);
    ASSERT_EQ(model_.matchingPlans.size(), 2u);
    EXPECT_TRUE(model_.matchingPlans[0].mappings.empty());

    auto renamed = saved;
    renamed.fileName = "com.next_theirs.kmp";
    // The stored entry has no mappings by now while `saved` has one, so comparing whole plans
    // would not find it. The selection must follow the new name, or its identifier would point at
    // nothing.
    model_.renameSelectedPlan(saved, renamed);
    EXPECT_EQ(model_.matchingPlans[0].fileName, "com.next_theirs.kmp");
    EXPECT_EQ(model_.selectedPlanIdentifier, "custom|com.next_theirs.kmp");
    EXPECT_EQ(model_.selectedPlanFileName, "com.next_theirs.kmp");
    EXPECT_EQ(model_.statusText(), "已重命名方案");
    EXPECT_EQ(model_.planWithIdentifier(std::string("packageConfigs|x.kmp")), existing);
    // The file name exists but under the other source, so the lookup finds nothing.
    EXPECT_FALSE(model_.planWithIdentifier(std::string("custom|x.kmp")));
    EXPECT_FALSE(model_.planWithIdentifier(std::nullopt));
    // A stale selection falls back to the first plan.
    model_.selectedPlanIdentifier = "custom|gone.kmp";
    EXPECT_EQ(model_.selectedPlan()->fileName, "com.next_theirs.kmp");
}

TEST_F(ViewModel, FailureAndEmptyStatusesLeaveTheMappings)
{
    model_.applyPlan(Plan("a.kmp", KeyMappingPlanSource::packageConfigs, {ImportedTap(65, {0.1, 0.1})}), "com.game", 1, false);
    // The list is filled so that its clearing by the failure can be seen.
    model_.matchingPlans = {Plan("a.kmp", KeyMappingPlanSource::packageConfigs, {})};
    model_.setPlanLoadFailed({"KeyMappingConfigManager", 2, "按键配置包解压失败"});
    // Only the error's message reaches the user; its domain and code are left out.
    EXPECT_EQ(model_.statusText(), "按键方案加载失败：按键配置包解压失败");
    EXPECT_TRUE(model_.matchingPlans.empty());
    EXPECT_FALSE(model_.selectedPlanIdentifier || model_.selectedPlanFileName);
    // A failed load clears the list and the selection but neither the package name nor the keys in
    // force, so play can go on.
    EXPECT_EQ(model_.autoLoadedPackageName, "com.game");
    EXPECT_EQ(model_.appliedKeyMappings.size(), 1u);
    // This package name gets a text of its own that invites the user to create a plan; other names
    // are reported as not found.
    model_.setNoMatchingPlan("com.orrin.custom");
    EXPECT_EQ(model_.statusText(), "暂无自定义方案，可新建并保存");
    model_.setNoMatchingPlan("com.x");
    EXPECT_EQ(model_.statusText(), "未找到匹配方案：com.x");
    EXPECT_EQ(model_.autoLoadedPackageName, "com.x");
    EXPECT_EQ(model_.keyMappings.size(), 1u);
    model_.commitEditedMappings();
    EXPECT_EQ(model_.appliedKeyMappings, model_.keyMappings);

    // Each of these functions returns a callable, and the second pair of brackets produces the
    // text. The lookup thus happens when the status is shown, not when it is set.
    EXPECT_EQ(KeyMappingViewModel::matchingCurrentGameStatus()(), "正在匹配当前游戏...");
    EXPECT_EQ(KeyMappingViewModel::appliedCurrentGameStatus("com.g")(), "已应用当前游戏方案：com.g");
    EXPECT_EQ(KeyMappingViewModel::packageNameUnavailableStatus(std::nullopt)(), "未获取到当前游戏包名，可使用自定义方案");
    EXPECT_EQ(KeyMappingViewModel::packageNameUnavailableStatus(KeyMappingError{"x", 1, "超时"})(),
              "未获取到当前游戏包名，可使用自定义方案：超时");
}

TEST_F(ViewModel, StatusFollowsTheLanguageAtEachShowing)
{
    model_.setNoMatchingPlan("com.orrin.custom");
    EXPECT_EQ(model_.statusText(), "暂无自定义方案，可新建并保存");
    // No setter runs between the two readings, so the changed text can only come from a lookup
    // made on reading. The fixture's localiser resets the installed one at the end, so the marking
    // does not leak into other tests.
    keymapping::installLocalizer(std::make_shared<testsupport::MarkingLocalizer>());
    EXPECT_EQ(model_.statusText(), "«暂无自定义方案，可新建并保存»");
}

}  // namespace
