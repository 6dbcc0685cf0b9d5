// The plan controls of the panel against a configuration manager on a temporary folder: the
// foreground game's plans, the custom fallback, the popup, restore, new, save (the files read back
// with an independent JSON reader), rename and delete, and their failure lines.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include "KeyMappingFiles.h"
#include "keymapping_editor_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string PlanText(int64_t key, int x = 5000, int y = 5000)
{
    return json{{"keyboardMappings", json::array({{{"class", "ClassKeyboardPoint"},
                                                    {"data", {{"key", key}, {"point", {{"x", x}, {"y", y}}}}}}})}}
        .dump();
}

class PlansTest : public testsupport::EditorFixture {
protected:
    // An unpacked package with one plan for com.game, and the user's plan "Boss" for it.
    void Package()
    {
        const json index = {{"kmps", json::array({{{"packageNamePattern", "com.game"}, {"priority", 1}, {"fileName", "plans/game.kmp"}}})}};
        WriteFile("package_configs_1005/dir_kmps.dir", index.dump());
        WriteFile("package_configs_1005/plans/game.kmp", PlanText(70, 2500, 7500));
        WriteFile("custom/com.game_Boss.kmp", PlanText(66));
    }
    void OpenAndLoad()
    {
        Open();
        editor().loadKeyMappingPlanForActiveApp();
        ASSERT_TRUE(PumpUntil([&] { return Status() != "正在匹配当前游戏..."; }, std::chrono::seconds(10)));
        // The answer queued the plan load: let it run and complete.
        Drain();
    }
    std::string Status() { return vm().statusText(); }
    std::string StatusLabel()
    {
        auto* label = window->findChild<QLabel*>("KeyMappingStatusLabel");
        return label ? label->text().toStdString() : "<none>";
    }
    std::vector<std::string> Items()
    {
        std::vector<std::string> items;
        for (int i = 0; i < editor().keyMappingPresetPopup->count(); ++i)
            items.push_back(editor().keyMappingPresetPopup->itemText(i).toStdString());
        return items;
    }
    void Choose(int index)
    {
        editor().keyMappingPresetPopup->setCurrentIndex(index);
        editor().keyMappingPresetChanged();
    }
    bool RenameEnabled() { return editor().keyMappingRenamePlanButton->isEnabled(); }
    bool DeleteEnabled() { return editor().keyMappingDeletePlanButton->isEnabled(); }
    // Waits for the manager's work and its completion on the main queue.
    void Drain()
    {
        manager->workQueue().PostAndWait([] {});
        PumpMainQueue();
    }
    std::string Selection(const std::string& package)
    {
        // Read with a plain JSON reader, not ours.
        const std::string text = testsupport::ReadFile(root / "selected" / (package + ".smp"));
        const json file = json::parse(text, nullptr, false);
        if (file.is_discarded()) return "<unreadable: " + text + ">";
        return file["resolutionRelatives"]["keyboardId"].get<std::string>();
    }
};

TEST_F(PlansTest, OpeningLoadsTheForegroundGamesPlansAndCustomOnesCanBeRenamedAndDeleted)
{
    Package();
    OpenAndLoad();
    EXPECT_EQ(device.calls.front(), "fetchActivePackageName 7");
    // The user's plans first, then the package's, as the manager lists them.
    EXPECT_EQ(Items(), (std::vector<std::string>{"Boss（自定义）", "plans/game"}));
    EXPECT_TRUE(editor().keyMappingPresetPopup->isEnabled());
    EXPECT_EQ(editor().keyMappingPresetPopup->currentData().toString(), "custom|com.game_Boss.kmp");
    EXPECT_TRUE(RenameEnabled());
    EXPECT_TRUE(DeleteEnabled());
    EXPECT_EQ(Status(), "已应用 com.game_Boss.kmp，共 1 个按键，可选 2 个方案");
    EXPECT_EQ(StatusLabel(), Status());
    ASSERT_EQ(vm().keyMappings.size(), 1u);
    EXPECT_EQ(vm().keyMappings[0].windowsKey, 66);
    EXPECT_EQ(vm().appliedKeyMappings, vm().keyMappings);
    EXPECT_EQ(editor().markers().size(), 1u);
    Drain();
    EXPECT_EQ(Selection("com.game"), "com.game_Boss.kmp");

    // The package's plan: applied, remembered, and neither renamed nor deleted.
    Choose(1);
    EXPECT_FALSE(RenameEnabled());
    EXPECT_FALSE(DeleteEnabled());
    EXPECT_EQ(vm().keyMappings.at(0).windowsKey, 70);
    EXPECT_EQ(vm().keyMappings.at(0).normalizedPoint, (KeyMappingPoint{0.25, 0.75}));
    Drain();
    EXPECT_EQ(Selection("com.game"), "plans/game.kmp");
    bool asked = false;
    editor().askNewPlanName = [&](const std::string&) {
        asked = true;
        return std::optional<std::string>("X");
    };
    editor().confirmPlanDeletion = [&](const std::string&) { return asked = true; };
    editor().renameKeyMappingPlanClick();
    editor().deleteKeyMappingPlanClick();
    EXPECT_FALSE(asked);

    Choose(0);
    std::string shown;
    editor().askNewPlanName = [&](const std::string& current) {
        shown = current;
        return std::optional<std::string>("  Hero  ");
    };
    editor().renameKeyMappingPlanClick();
    Drain();
    EXPECT_EQ(shown, "Boss");
    EXPECT_TRUE(fs::exists(root / "custom/com.game_Hero.kmp"));
    EXPECT_FALSE(fs::exists(root / "custom/com.game_Boss.kmp"));
    EXPECT_EQ(Items(), (std::vector<std::string>{"Hero（自定义）", "plans/game"}));
    EXPECT_EQ(editor().keyMappingPresetPopup->currentIndex(), 0);
    EXPECT_EQ(Status(), "已重命名方案");

    // A name that is taken fails with the manager's own text; nothing changes.
    WriteFile("custom/com.game_Taken.kmp", PlanText(67));
    editor().askNewPlanName = [](const std::string&) { return std::optional<std::string>("Taken"); };
    editor().renameKeyMappingPlanClick();
    Drain();
    EXPECT_EQ(Status(), "重命名方案失败：已存在同名方案");
    EXPECT_EQ(StatusLabel(), Status());
    EXPECT_TRUE(fs::exists(root / "custom/com.game_Hero.kmp"));
    // Cancelled: nothing at all.
    editor().askNewPlanName = [](const std::string&) { return std::nullopt; };
    editor().renameKeyMappingPlanClick();
    Drain();
    EXPECT_EQ(Status(), "重命名方案失败：已存在同名方案");

    // Delete: declined does nothing, confirmed removes the file and moves to the next plan.
    std::string askedAbout;
    editor().confirmPlanDeletion = [&](const std::string& title) {
        askedAbout = title;
        return false;
    };
    editor().deleteKeyMappingPlanClick();
    Drain();
    EXPECT_EQ(askedAbout, "Hero");
    EXPECT_TRUE(fs::exists(root / "custom/com.game_Hero.kmp"));
    editor().confirmPlanDeletion = [](const std::string&) { return true; };
    editor().deleteKeyMappingPlanClick();
    Drain();
    EXPECT_FALSE(fs::exists(root / "custom/com.game_Hero.kmp"));
    EXPECT_EQ(Items(), (std::vector<std::string>{"plans/game"}));
    EXPECT_EQ(vm().keyMappings.at(0).windowsKey, 70);
    EXPECT_EQ(Status(), "已删除自定义方案");
}

TEST_F(PlansTest, DeleteFailureKeepsThePlan)
{
    Package();
    OpenAndLoad();
    // The plan's file became a folder with something in it: it cannot be unlinked.
    fs::remove(root / "custom/com.game_Boss.kmp");
    WriteFile("custom/com.game_Boss.kmp/inside", "x");
    editor().confirmPlanDeletion = [](const std::string&) { return true; };
    editor().deleteKeyMappingPlanClick();
    Drain();
    EXPECT_TRUE(Status().starts_with("删除方案失败：")) << Status();
    EXPECT_EQ(Items().size(), 2u);
    EXPECT_TRUE(window->hooks().state.isKeyMappingPanelVisible);
}

TEST_F(PlansTest, WithoutAForegroundGameTheCustomPlansAreOffered)
{
    device.package.reset();
    device.error = "fetchActivePackageName";
    WriteFile("custom/com.orrin.custom_Mine.kmp", PlanText(77));
    WriteFile("custom/com.game_Other.kmp", PlanText(78));
    OpenAndLoad();
    EXPECT_EQ(vm().autoLoadedPackageName, "com.orrin.custom");
    EXPECT_EQ(Items(), (std::vector<std::string>{"Mine（自定义）"}));
    EXPECT_EQ(vm().keyMappings.at(0).windowsKey, 77);

    // An empty name counts as none; with no plans at all the custom name's own line shows.
    fs::remove(root / "custom/com.orrin.custom_Mine.kmp");
    window = std::make_unique<KeyMappingStubWindow>(7, device, [] { return true; }, manager.get());
    window->resize(400, 300);
    window->show();
    device.package = "";
    device.error.reset();
    OpenAndLoad();
    EXPECT_EQ(Status(), "暂无自定义方案，可新建并保存");
    EXPECT_EQ(Items(), (std::vector<std::string>{"预设方案"}));
    EXPECT_FALSE(editor().keyMappingPresetPopup->isEnabled());
    EXPECT_FALSE(RenameEnabled());
}

TEST_F(PlansTest, StatusLineOfAnUnknownGameAndOfAPackageThatCannotBeHad)
{
    device.package.reset();
    device.error = "设备不存在。";
    Open();
    editor().loadKeyMappingPlanForActiveApp();
    EXPECT_EQ(Status(), "正在匹配当前游戏...");
    EXPECT_EQ(StatusLabel(), "正在匹配当前游戏...");
    PumpUntil([&] { return vm().autoLoadedPackageName.has_value(); });
    EXPECT_EQ(Status(), "未获取到当前游戏包名，可使用自定义方案：设备不存在。");
    Drain();

    // A game, but no package here and no resource host: the load fails, the popup is disabled.
    window = std::make_unique<KeyMappingStubWindow>(7, device, [] { return true; }, manager.get());
    window->resize(400, 300);
    window->show();
    device.package = "com.game";
    OpenAndLoad();
    EXPECT_EQ(Status(), "按键方案加载失败：下载 package_configs_1005.rcc 失败：未配置资源服务器");
    EXPECT_EQ(Items(), (std::vector<std::string>{"预设方案"}));
    EXPECT_FALSE(editor().keyMappingPresetPopup->isEnabled());

    // Once mappings are being edited, opening again asks nothing.
    device.calls.clear();
    vm().keyMappings = {KeyMappingItem(KeyMappingType::tap, {0.5, 0.5})};
    editor().loadKeyMappingPlanForActiveApp();
    PumpMainQueue();
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(PlansTest, SaveWritesThePlanAndTheSelectionAppliesAndCloses)
{
    Open();
    vm().autoLoadedPackageName = "  com.game\n";
    editor().reloadRecommendedKeyMappingsClick();
    EXPECT_EQ(vm().autoLoadedPackageName, "com.game");
    EXPECT_EQ(Status(), "已新建空白方案，请添加按键后保存");
    editor().addTapKeyMappingClick();
    vm().keyMappings[0].windowsKey = 74;
    vm().keyMappings[0].normalizedPoint = {0.25, 0.125};
    editor().keyMappingDisplayCheckbox->setChecked(false);
    EXPECT_TRUE(vm().appliedKeyMappings.empty());

    editor().saveKeyMappingsClick();
    ASSERT_TRUE(PumpUntil([&] { return !window->hooks().state.isKeyMappingPanelVisible; }, std::chrono::seconds(10)))
        << Status();
    const std::string name = "com.game_自定义方案.kmp";
    ASSERT_TRUE(fs::exists(root / "custom" / name));
    // Read back without our reader: 1/10000 units, the Windows key code.
    const json plan = json::parse(testsupport::ReadFile(root / "custom" / name));
    ASSERT_EQ(plan["keyboardMappings"].size(), 1u);
    EXPECT_EQ(plan["keyboardMappings"][0]["data"]["key"], 74);
    EXPECT_EQ(plan["keyboardMappings"][0]["data"]["point"], (json{{"x", 2500}, {"y", 1250}}));
    EXPECT_EQ(Selection("com.game"), name);
    EXPECT_EQ(vm().appliedKeyMappings, vm().keyMappings);
    EXPECT_EQ(vm().selectedPlanIdentifier, "custom|" + name);
    EXPECT_EQ(Status(), "已保存自定义方案：自定义方案");
    EXPECT_EQ(window->width(), 400);
    // The check box was off: the applied markers no longer show on the picture.
    EXPECT_FALSE(window->hooks().state.shouldShowAppliedKeyMappingOverlay);
    EXPECT_FALSE(editor().keyMappingOverlayContainer->isVisible());
    EXPECT_TRUE(editor().markers().empty());

    // Opening again offers the saved plan as the selected one, with rename and delete.
    Open();
    EXPECT_EQ(Items(), (std::vector<std::string>{"自定义方案（自定义）"}));
    EXPECT_TRUE(RenameEnabled());
    EXPECT_FALSE(editor().keyMappingDisplayCheckbox->isChecked());
}

TEST_F(PlansTest, SaveFailuresKeepThePanelOpen)
{
    Open();
    vm().autoLoadedPackageName = "com.game";
    editor().addTapKeyMappingClick();
    vm().keyMappings[0].windowsKey = 74;  // an unbound tap is not written at all
    vm().keyMappings[0].normalizedPoint = {std::nan(""), 0.5};
    editor().saveKeyMappingsClick();
    EXPECT_TRUE(Status().starts_with("保存方案失败：")) << Status();
    EXPECT_EQ(StatusLabel(), Status());
    EXPECT_TRUE(window->hooks().state.isKeyMappingPanelVisible);
    EXPECT_FALSE(fs::exists(root / "custom"));

    // The folder cannot be made: a file stands in its place.
    vm().keyMappings[0].normalizedPoint = {0.5, 0.5};
    WriteFile("custom", "not a folder");
    editor().saveKeyMappingsClick();
    Drain();
    EXPECT_TRUE(Status().starts_with("保存方案失败：")) << Status();
    EXPECT_NE(Status(), "保存方案失败：");
    EXPECT_TRUE(window->hooks().state.isKeyMappingPanelVisible);
    EXPECT_TRUE(vm().appliedKeyMappings.empty());
    EXPECT_TRUE(window->hooks().state.shouldShowAppliedKeyMappingOverlay);
}

TEST_F(PlansTest, RestoreGoesBackToThePlanOrEmptiesTheEditingCopy)
{
    Package();
    OpenAndLoad();
    vm().keyMappings[0].normalizedPoint = {0.9, 0.9};
    vm().keyMappings.push_back(KeyMappingItem(KeyMappingType::tap, {0.1, 0.1}));
    editor().clearKeyMappingsClick();
    ASSERT_EQ(vm().keyMappings.size(), 1u);
    EXPECT_EQ(vm().keyMappings[0].normalizedPoint, (KeyMappingPoint{0.5, 0.5}));
    EXPECT_EQ(Status(), "已还原到原方案：Boss");
    Drain();

    // No plans: the editing copy and both mouse configurations empty, the applied mappings stay.
    vm().matchingPlans.clear();
    vm().selectedPlanIdentifier.reset();
    vm().mouseConfiguration.triggerPoint = KeyMappingPoint{0.5, 0.5};
    vm().appliedMouseConfiguration.triggerPoint = KeyMappingPoint{0.5, 0.5};
    const auto applied = vm().appliedKeyMappings;
    editor().clearKeyMappingsClick();
    EXPECT_TRUE(vm().keyMappings.empty());
    EXPECT_TRUE(vm().mouseConfiguration.isEmpty());
    EXPECT_TRUE(vm().appliedMouseConfiguration.isEmpty());
    EXPECT_EQ(vm().appliedKeyMappings, applied);
    EXPECT_EQ(Status(), "");
    EXPECT_TRUE(window->findChild<QLabel*>("KeyMappingStatusLabel")->isHidden());
    EXPECT_EQ(Items(), (std::vector<std::string>{"预设方案"}));
}

TEST_F(PlansTest, DisplayTitlesOfPlanFiles)
{
    struct Case {
        std::optional<std::string> package;
        std::string fileName;
        KeyMappingPlanSource source;
        std::string title;
    };
    const auto custom = KeyMappingPlanSource::custom, packaged = KeyMappingPlanSource::packageConfigs;
    for (const Case& c : std::vector<Case>{
             {"game.one", "game.one_Boss.kmp", custom, "Boss"},
             {"game.one", "game.one.kmp", custom, "«自定义方案»"},
             {"game.one", "game.one_自定义方案.kmp", custom, "«自定义方案»"},
             {"game.one", " Other.kmp", custom, "Other"},
             {"game.one", "game.one.kmp", packaged, "game.one"},
             {"a/b:c", "a_b_c_X.kmp", custom, "X"},
             {std::nullopt, "com.x_Y.kmp", custom, "com.x_Y"},
             {"game.one", ".kmp", packaged, "«自定义方案»"},
         }) {
        testsupport::ScopedLocalizer marking(std::make_shared<testsupport::MarkingLocalizer>());
        vm().autoLoadedPackageName = c.package;
        ImportedKeyMappingPlan plan;
        plan.fileName = c.fileName;
        plan.source = c.source;
        EXPECT_EQ(editor().keyMappingPlanDisplayTitle(plan), c.title) << c.fileName;
    }
}

TEST_F(PlansTest, CompletionsAfterTheWindowIsGoneDoNothing)
{
    Package();
    Open();
    editor().loadKeyMappingPlanForActiveApp();
    window.reset();
    PumpMainQueue();
    manager->workQueue().PostAndWait([] {});
    PumpMainQueue();
    EXPECT_TRUE(fs::exists(root / "custom/com.game_Boss.kmp"));
}

}  // namespace
