/*
 * Holds the mappings being edited next to the applied ones, and moves plans between the offered
 * list, the selection and both copies. Applying a plan with content fills both copies at once,
 * while edits reach the applied copy through commitEditedMappings. Plans are matched by
 * identifier, and the selection is kept as an identifier and file name, not as a pointer into the
 * list. Most operations end by setting a status producer, which builds its text only when called.
 */
#include "KeyMappingViewModel.h"

#include <algorithm>
#include <cmath>

#include "KeyMappingConfigManager.h"
#include "KeyMappingLocalizer.h"

namespace {

bool hasIdentifier(const ImportedKeyMappingPlan& plan, const std::string& identifier)
{
    return plan.identifier() == identifier;
}

KeyMappingItem converted(const ImportedKeyMapping& imported)
{
    const bool move = imported.type == ImportedKeyMapping::MappingType::move;
    KeyMappingItem item(move ? KeyMappingType::move : KeyMappingType::tap, imported.normalizedPoint);
    // A move mapping has no single key of its own; its keys travel in directionBindings, copied
    // below.
    if (!move) {
        item.keyCode = imported.macKeyCode;
        item.windowsKey = imported.windowsKey;
    }
    // Zero or a negative number in the imported plan means there is no second key, which the item
    // expresses as an empty optional.
    item.secondWindowsKey =
        imported.secondWindowsKey > 0 ? std::optional<int64_t>(imported.secondWindowsKey) : std::nullopt;
    item.keyDisplayName = imported.displayName;
    item.actionDescription = imported.actionDescription;
    item.directionBindings = imported.directionBindings;
    item.moveRadius = imported.moveRadius;
    return item;
}

}  // namespace

KeyMappingViewModel::KeyMappingViewModel(KeyMappingConfigManager* manager) : manager_(manager) {}

KeyMappingViewModel::StatusProducer KeyMappingViewModel::text(std::string source)
{
    // The producer owns its source text and asks for the localizer on each call, so it can outlive
    // the caller's arguments and a stored status line follows the localizer in force when it is
    // shown.
    return [source = std::move(source)] { return keymapping::localizer()->localizedString(source); };
}

KeyMappingViewModel::StatusProducer KeyMappingViewModel::format(std::string source,
                                                                std::map<std::string, std::string> values)
{
    return [source = std::move(source), values = std::move(values)] {
        return keymapping::localizer()->localizedFormat(source, values);
    };
}

KeyMappingViewModel::StatusProducer KeyMappingViewModel::matchingCurrentGameStatus()
{
    return text("正在匹配当前游戏...");
}

KeyMappingViewModel::StatusProducer KeyMappingViewModel::appliedCurrentGameStatus(const std::string& packageName)
{
    return format("已应用当前游戏方案：{包名}", {{"{包名}", packageName}});
}

KeyMappingViewModel::StatusProducer KeyMappingViewModel::packageNameUnavailableStatus(
    const std::optional<KeyMappingError>& error)
{
    // The error's description is looked up when the line is shown, like the line itself.
    return [error] {
        const auto localizer = keymapping::localizer();
        const std::string detail = error ? "：" + error->localizedDescription : std::string();
        return localizer->localizedFormat("未获取到当前游戏包名，可使用自定义方案{可选错误详情}", {{"{可选错误详情}", detail}});
    };
}

KeyMappingPoint KeyMappingViewModel::nextMappingPosition() const
{
    // Only taps are counted, so a move mapping does not shift the grid. With 7 taps, x is 0.5 +
    // 0.08 * 2 = 0.66 and y is 0.5 + 0.08 * 1 = 0.58. After 25 taps the grid starts again at its
    // first cell, so positions can repeat.
    const auto taps = static_cast<size_t>(std::count_if(keyMappings.begin(), keyMappings.end(),
                                                        [](const KeyMappingItem& m) { return m.type == KeyMappingType::tap; }));
    const double x = 0.5 + 0.08 * static_cast<double>(taps % 5);
    const double y = 0.5 + 0.08 * static_cast<double>((taps / 5) % 5);
    return {std::min(x, 0.9), std::min(y, 0.9)};
}

bool KeyMappingViewModel::addKeyMapping(KeyMappingType type)
{
    // An open capture or conflict is dropped first, so that it cannot carry on across the change
    // to the list.
    resetInputState();
    if (type == KeyMappingType::move) {
        // The editing copy holds at most one move mapping after this call: a new one replaces the
        // old, together with its bindings.
        std::erase_if(keyMappings, [](const KeyMappingItem& m) { return m.type == KeyMappingType::move; });
    }
    keyMappings.emplace_back(type, nextMappingPosition());
    return type == KeyMappingType::move;
}

void KeyMappingViewModel::deleteKeyMapping(const KeyMappingId& id)
{
    std::erase_if(keyMappings, [&](const KeyMappingItem& m) { return m.id() == id; });
    // A capture for the deleted mapping would be left pointing at an id that is gone. Captures for
    // other mappings go on undisturbed.
    if (pendingKeyCapture && pendingKeyCapture->mappingID == id) {
        resetInputState();
    }
}

std::optional<size_t> KeyMappingViewModel::indexOfKeyMapping(const KeyMappingId& id) const
{
    const auto it = std::find_if(keyMappings.begin(), keyMappings.end(), [&](const KeyMappingItem& m) { return m.id() == id; });
    // The index holds only until keyMappings next changes, since adding or deleting can shift or
    // remove elements.
    return it == keyMappings.end() ? std::nullopt : std::optional<size_t>(static_cast<size_t>(it - keyMappings.begin()));
}

void KeyMappingViewModel::commitEditedMappings()
{
    appliedKeyMappings = keyMappings;
    appliedMouseConfiguration = mouseConfiguration;
    // Keys recorded as pressed belong to the mappings that were just replaced, so matching starts
    // afresh.
    currentlyPressedKeys.clear();
}

void KeyMappingViewModel::applyPlan(const ImportedKeyMappingPlan& plan, const std::optional<std::string>& packageName,
                                    std::optional<int> availablePlanCount, bool persistSelection)
{
    std::vector<KeyMappingItem> mappings;
    mappings.reserve(plan.mappings.size());
    for (const auto& imported : plan.mappings) {
        mappings.push_back(converted(imported));
    }
    mouseConfiguration = plan.mouseConfiguration;
    selectedPlanFileName = plan.fileName;
    selectedPlanIdentifier = plan.identifier();
    // A choice is remembered only when the caller asks for it, the package is known and there is a
    // manager.
    if (persistSelection && packageName && manager_ != nullptr) {
        manager_->saveSelectedPlan(plan, *packageName);
    }
    if (packageName) {
        // removePlan passes autoLoadedPackageName itself as the argument; the assignment then
        // changes nothing.
        autoLoadedPackageName = packageName;
    }
    if (mappings.empty() && plan.mouseConfiguration.isEmpty()) {
        statusText = format("已匹配 {文件名}，但暂无 Mac 可用按键", {{"{文件名}", plan.fileName}});
        return;
    }
    // The count is taken before `mappings` is moved from below; read later, it could no longer be
    // relied on.
    const size_t count = mappings.size();
    keyMappings = mappings;
    appliedKeyMappings = std::move(mappings);
    appliedMouseConfiguration = plan.mouseConfiguration;
    // The status producer outlives this call, so it captures a copy of the name rather than the
    // caller's plan.
    const std::string fileName = plan.fileName;
    statusText = [fileName, count, availablePlanCount] {
        const auto localizer = keymapping::localizer();
        const std::string plans =
            availablePlanCount
                ? localizer->localizedFormat("，可选 {方案数量} 个方案", {{"{方案数量}", std::to_string(*availablePlanCount)}})
                : std::string();
        return localizer->localizedFormat("已应用 {文件名}，共 {按键数量} 个按键{可选方案数量文案}",
                                          {{"{文件名}", fileName},
                                           {"{按键数量}", std::to_string(count)},
                                           {"{可选方案数量文案}", plans}});
    };
}

void KeyMappingViewModel::setNoMatchingPlan(const std::string& packageName)
{
    // The package is recorded even though no plan was found for it. setPlanLoadFailed, in
    // contrast, leaves the recorded package alone.
    autoLoadedPackageName = packageName;
    matchingPlans.clear();
    selectedPlanFileName.reset();
    selectedPlanIdentifier.reset();
    statusText = packageName == KeyMappingConfigManager::kCustomPackageName
                     ? text("暂无自定义方案，可新建并保存")
                     : format("未找到匹配方案：{包名}", {{"{包名}", packageName}});
}

void KeyMappingViewModel::setPlanLoadFailed(const KeyMappingError& error)
{
    matchingPlans.clear();
    selectedPlanFileName.reset();
    selectedPlanIdentifier.reset();
    statusText = format("按键方案加载失败：{错误信息}", {{"{错误信息}", error.localizedDescription}});
}

std::optional<ImportedKeyMappingPlan> KeyMappingViewModel::planWithIdentifier(
    const std::optional<std::string>& identifier) const
{
    if (!identifier) {
        return std::nullopt;
    }
    // The result is a copy, so changing it does not change the offered list. Should two plans
    // share an identifier, the first one is returned.
    const auto it = std::find_if(matchingPlans.begin(), matchingPlans.end(),
                                 [&](const ImportedKeyMappingPlan& plan) { return hasIdentifier(plan, *identifier); });
    return it == matchingPlans.end() ? std::nullopt : std::optional<ImportedKeyMappingPlan>(*it);
}

std::optional<ImportedKeyMappingPlan> KeyMappingViewModel::selectedPlan() const
{
    if (auto plan = planWithIdentifier(selectedPlanIdentifier)) {
        return plan;
    }
    // With no selection, or one that is no longer in the list, the first offered plan stands in;
    // an empty list gives nothing.
    return matchingPlans.empty() ? std::nullopt : std::optional<ImportedKeyMappingPlan>(matchingPlans.front());
}

void KeyMappingViewModel::createBlankPlan(const std::optional<std::string>& packageName)
{
    // A missing or empty package name keeps the one recorded earlier.
    if (packageName && !packageName->empty()) {
        autoLoadedPackageName = packageName;
    }
    resetInputState();
    keyMappings.clear();
    mouseConfiguration = {};
    appliedMouseConfiguration = {};
    selectedPlanFileName.reset();
    selectedPlanIdentifier.reset();
    statusText = text("已新建空白方案，请添加按键后保存");
}

void KeyMappingViewModel::renameSelectedPlan(const ImportedKeyMappingPlan& oldPlan, const ImportedKeyMappingPlan& newPlan)
{
    // The old identifier is copied up front because `oldPlan` may refer to the very list element
    // that is overwritten below, and the selection is compared after that.
    const std::string oldIdentifier = oldPlan.identifier();
    const auto it = std::find_if(matchingPlans.begin(), matchingPlans.end(),
                                 [&](const ImportedKeyMappingPlan& plan) { return hasIdentifier(plan, oldIdentifier); });
    if (it != matchingPlans.end()) {
        *it = newPlan;
    }
    if (selectedPlanIdentifier == oldIdentifier) {
        selectedPlanFileName = newPlan.fileName;
        selectedPlanIdentifier = newPlan.identifier();
    }
    statusText = text("已重命名方案");
}

void KeyMappingViewModel::removePlan(const ImportedKeyMappingPlan& plan)
{
    // Copied before the erase, which may destroy the element `plan` refers to; `plan` is not read
    // after this line.
    const std::string identifier = plan.identifier();
    std::erase_if(matchingPlans, [&](const ImportedKeyMappingPlan& p) { return hasIdentifier(p, identifier); });
    if (selectedPlanIdentifier == identifier) {
        if (!matchingPlans.empty()) {
            const ImportedKeyMappingPlan next = matchingPlans.front();
            selectedPlanFileName = next.fileName;
            selectedPlanIdentifier = next.identifier();
            // Passing false keeps this automatic fallback from being saved as the user's choice.
            applyPlan(next, autoLoadedPackageName, std::nullopt, false);
        } else {
            selectedPlanFileName.reset();
            selectedPlanIdentifier.reset();
            keyMappings.clear();
            mouseConfiguration = {};
            appliedMouseConfiguration = {};
        }
    }
    // Set last, because applyPlan above writes a status line of its own.
    statusText = text("已删除自定义方案");
}

void KeyMappingViewModel::saveCustomPlan(const ImportedKeyMappingPlan& plan)
{
    const std::string identifier = plan.identifier();
    const auto it = std::find_if(matchingPlans.begin(), matchingPlans.end(),
                                 [&](const ImportedKeyMappingPlan& p) { return hasIdentifier(p, identifier); });
    if (it != matchingPlans.end()) {
        *it = plan;
    } else {
        // A new plan goes to the front, where selectedPlan looks when the selection cannot be
        // found. A plan with a known identifier keeps its place instead.
        matchingPlans.insert(matchingPlans.begin(), plan);
    }
    selectedPlanFileName = plan.fileName;
    selectedPlanIdentifier = identifier;
    statusText = format("已保存自定义方案：{方案名}", {{"{方案名}", plan.fileName}});
}

void KeyMappingViewModel::resetInputState()
{
    if (keyCaptureCommitWorkItem) {
        // Copies of the work item share one flag, so it must be set before the optional is reset;
        // dropping this reference alone would not call the task off.
        keyCaptureCommitWorkItem->cancel();
    }
    keyCaptureCommitWorkItem.reset();
    pendingKeyCapture.reset();
    pendingKeyConflict.reset();
    currentlyPressedKeys.clear();
    deferredModifierKeys.clear();
    consumedDeferredModifierKeyCodes.clear();
}
