// The plan controls of the panel: the plans of the game on the device, the popup, restore, a blank
// plan, and saving, renaming and deleting the user's plans.
#include <QComboBox>
#include <QCheckBox>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include "KeyMappingConfigManager.h"
#include "KeyMappingEditor.h"
#include "KeyMappingFiles.h"
#include "KeyMappingLocalizer.h"
#include "KeyMappingText.h"

namespace {

// Keeps the popup, the view model's plans and the stored plans in step. Each command reads the
// selection, changes the view model directly or through the config manager, then reloads the popup
// and refreshes the panel. Loading and the file operations finish in callbacks wrapped by
// `weakly`, so a late answer to a closed editor does nothing. `autoLoadedPackageName` is the
// shared key: plans are stored under it and titles are shortened by it, so the commands that
// create or change stored plans set it first.
std::string localized(std::string_view source) { return keymapping::localizer()->localizedString(source); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Cuts at the last dot, but not when that dot belongs to a folder: "a.b/plan" stays whole, while
// "plan.json" becomes "plan". A name that is just an extension, such as ".json", gives an empty
// string, which the title code handles.
std::string withoutExtension(const std::string& fileName)
{
    const auto slash = fileName.find_last_of('/');
    const auto dot = fileName.rfind('.');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? fileName : fileName.substr(0, dot);
}

// A failure's status line, its text looked up each time it is shown.
std::function<std::string()> failureStatus(std::string source, std::string detail)
{
    // The detail is captured as finished text and stays in the language it came in; the sentence
    // around it follows the current language.
    return [source = std::move(source), detail = std::move(detail)] {
        return keymapping::localizer()->localizedFormat(source, {{"{错误信息}", detail}});
    };
}

}  // namespace

// The name under which the user's plans are stored: the loaded package, trimmed, or the fixed
// custom name when there is none or it is blank. It never returns an empty name as long as that
// constant is not empty.
std::string KeyMappingEditor::customKeyMappingPackageName() const
{
    const auto& name = hooks_.viewModel.autoLoadedPackageName;
    const std::string trimmed = name ? keymapping::trimmed(*name) : std::string();
    return trimmed.empty() ? std::string(KeyMappingConfigManager::kCustomPackageName) : trimmed;
}

// Makes an icon button that starts disabled, to be enabled once a plan it applies to is selected.
// An image that cannot be found gives an empty icon, and the tooltip still explains the button.
QToolButton* KeyMappingEditor::makeKeyMappingPlanButton(const QString& imageName, const std::string& tooltip,
                                                        const QColor& tint)
{
    auto* button = new QToolButton;
    button->setObjectName(imageName);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    const QPixmap image = keyMappingImage(imageName, QSize(20, 20), tint);
    button->setIcon(image.isNull() ? QIcon() : QIcon(image));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(qs(localized(tooltip)));
    button->setStyleSheet("QToolButton { border: none; border-radius: 5px; background: rgba(0,0,0,0.08) }");
    button->setFixedSize(28, 28);
    button->setEnabled(false);
    return button;
}

// Finds the package running on the device, loads its plans and applies the first. It returns at
// once when mappings are already there, so reopening the panel does not overwrite edits in
// progress. Two answers are awaited in turn, the package name and then the plans, and each path
// ends in a panel refresh.
void KeyMappingEditor::loadKeyMappingPlanForActiveApp()
{
    auto& vm = hooks_.viewModel;
    if (!vm.keyMappings.empty()) return;
    setStatus(KeyMappingViewModel::matchingCurrentGameStatus());
    refreshKeyMappingPanel();

    // This lambda holds the bare editor pointer, which is sound because it is called from the
    // wrapped callback below, after the check that the editor still exists.
    auto loadPlans = [this](const std::string& packageName) {
        manager_.loadPlans(packageName, weakly([this, packageName](KeyMappingResult<KeyMappingConfigManager::Plans> result) {
            auto& vm = hooks_.viewModel;
            if (!result.ok()) {
                vm.setPlanLoadFailed(*result.error);
                // A failed load leaves `matchingPlans` as it was, so the popup goes on listing the
                // plans known before.
                reloadKeyMappingPlanPopup(std::nullopt);
            } else {
                vm.matchingPlans = *result.value;
                reloadKeyMappingPlanPopup(std::nullopt);
                if (!vm.matchingPlans.empty()) {
                    // A copy, so the plan used for the popup below does not hang on the view
                    // model's list, which `applyPlan` is free to change.
                    const ImportedKeyMappingPlan first = vm.matchingPlans.front();
                    vm.applyPlan(first, packageName, static_cast<int>(vm.matchingPlans.size()), true);
                    reloadKeyMappingPlanPopup(first.identifier());
                } else {
                    vm.setNoMatchingPlan(packageName);
                }
            }
            refreshKeyMappingPanel();
        }));
    };
    communicator_.fetchActivePackageName(
        std::to_string(hooks_.state.deviceID),
        weakly([this, loadPlans](std::optional<std::string> package, std::optional<std::string> error) {
            auto& vm = hooks_.viewModel;
            if (package && !package->empty()) {
                // `keyMappings` was empty when the request went out, so the other branch is
                // reached when plans and mappings for the same package arrived in the meantime.
                // Loading again would replace them; restoring the selection and the status is
                // enough.
                if (!vm.autoLoadedPackageName || *vm.autoLoadedPackageName != *package || vm.keyMappings.empty() ||
                    vm.matchingPlans.empty()) {
                    loadPlans(*package);
                } else {
                    reloadKeyMappingPlanPopup(vm.selectedPlanIdentifier);
                    setStatus(KeyMappingViewModel::appliedCurrentGameStatus(*package));
                    refreshKeyMappingPanel();
                }
                return;
            }
            // No game known: the user's own plans stored under the custom name.
            vm.autoLoadedPackageName = KeyMappingConfigManager::kCustomPackageName;
            std::optional<KeyMappingError> failure;
            // The error is optional: with an empty package and no error, the status is made
            // without a cause.
            if (error) failure = KeyMappingError{"CloudPhoneCommunicator.fetchActivePackageName", -1, *error};
            setStatus(KeyMappingViewModel::packageNameUnavailableStatus(failure));
            loadPlans(KeyMappingConfigManager::kCustomPackageName);
        }));
}

// Rebuilds the popup from `matchingPlans` and selects the plan with the given identifier. With no
// identifier, or one not in the list, the first entry is selected. The buttons are updated last,
// because they depend on the new selection.
void KeyMappingEditor::reloadKeyMappingPlanPopup(const std::optional<std::string>& identifier)
{
    if (QComboBox* popup = keyMappingPresetPopup) {
        popup->clear();
        const auto& plans = hooks_.viewModel.matchingPlans;
        if (!plans.empty()) {
            popup->setEnabled(true);
            int selected = 0;
            for (const auto& plan : plans) {
                std::string title = keyMappingPlanDisplayTitle(plan);
                if (plan.source == KeyMappingPlanSource::custom)
                    title = keymapping::localizer()->localizedFormat("{方案名}（自定义）", {{"{方案名}", title}});
                // The count before the item is added is the index it will get: for the third plan
                // it is 2.
                if (identifier && plan.identifier() == *identifier) selected = popup->count();
                // The identifier travels as item data, since titles are translated, shortened and
                // may be the same for two plans.
                popup->addItem(qs(title), qs(plan.identifier()));
            }
            popup->setCurrentIndex(selected);
        } else {
            // The placeholder carries no data, so `selectedKeyMappingPlan` returns none for it and
            // the rename and delete buttons go off.
            popup->addItem(qs(localized("预设方案")));
            popup->setEnabled(false);
        }
    }
    updateKeyMappingPlanButtons();
}

// Makes a readable title from the file name. Custom plans lose the package in front: for the
// package "com.a.b", the file "com.a.b_Raid.json" is shown as "Raid". Plans from other sources
// keep their whole name without the extension.
std::string KeyMappingEditor::keyMappingPlanDisplayTitle(const ImportedKeyMappingPlan& plan) const
{
    static const std::string kCustomTitle = "自定义方案";
    const bool custom = plan.source == KeyMappingPlanSource::custom;
    std::string t = keymapping::trimmed(withoutExtension(plan.fileName));
    const auto& p = hooks_.viewModel.autoLoadedPackageName;
    if (custom && p && !p->empty()) {
        // The file name may hold the package as it is or as `sanitizedPlanName` writes it, so both
        // forms are tried. The extra 1 in the cuts below skips the underscore.
        const std::string q = keymapping::sanitizedPlanName(*p);
        if (t.starts_with(*p + "_")) t = t.substr(p->size() + 1);
        else if (t.starts_with(q + "_")) t = t.substr(q.size() + 1);
        else if (t == *p || t == q) t = kCustomTitle;
    }
    // Nothing is left when the name was just the package and an underscore. The default title is
    // compared in its source form and translated on return, so it follows the language.
    if (t.empty() || (custom && t == kCustomTitle)) return localized(kCustomTitle);
    return t;
}

// Reads the selection from the popup, not from the view model, and looks the plan up again by
// identifier. The result is a copy and is empty without a popup, on the placeholder, or when the
// view model no longer knows the plan.
std::optional<ImportedKeyMappingPlan> KeyMappingEditor::selectedKeyMappingPlan() const
{
    QComboBox* popup = keyMappingPresetPopup;
    if (!popup || popup->currentIndex() < 0) return std::nullopt;
    const QVariant data = popup->currentData();
    if (!data.isValid() || data.toString().isEmpty()) return std::nullopt;
    return hooks_.viewModel.planWithIdentifier(data.toString().toStdString());
}

// Rename and delete work on the user's own plans, so both buttons are off for other sources and
// when nothing is selected.
void KeyMappingEditor::updateKeyMappingPlanButtons()
{
    const auto plan = selectedKeyMappingPlan();
    const bool custom = plan && plan->source == KeyMappingPlanSource::custom;
    if (keyMappingRenamePlanButton) keyMappingRenamePlanButton->setEnabled(custom);
    if (keyMappingDeletePlanButton) keyMappingDeletePlanButton->setEnabled(custom);
}

// Applies the plan just picked in the popup. Input state is reset before the mappings change, so a
// capture or conflict of the old plan does not carry over to the new one. With no plan behind the
// entry, just the buttons are updated.
void KeyMappingEditor::keyMappingPresetChanged()
{
    if (const auto plan = selectedKeyMappingPlan()) {
        auto& vm = hooks_.viewModel;
        vm.resetInputState();
        vm.applyPlan(*plan, customKeyMappingPackageName(), std::nullopt, true);
        reloadKeyMappingPlanPopup(plan->identifier());
        refreshKeyMappingPanel();
    }
    updateKeyMappingPlanButtons();
}

// Takes the edits back to the selected plan, or empties the mappings when no plan is selected. The
// selection is the view model's here, not the popup's. Input is reset and released first, while
// the old mappings are still in place.
void KeyMappingEditor::clearKeyMappingsClick()
{
    auto& vm = hooks_.viewModel;
    vm.resetInputState();
    releaseAll();
    if (const auto plan = vm.selectedPlan()) {
        vm.applyPlan(*plan, customKeyMappingPackageName(), std::nullopt, false);
        reloadKeyMappingPlanPopup(plan->identifier());
        refreshKeyMappingPanel();
        // The status is set after the plan is applied, so it is the restore message that remains.
        // The second refresh, at the end, brings it to the panel.
        setStatus([title = keyMappingPlanDisplayTitle(*plan)] {
            return keymapping::localizer()->localizedFormat("已还原到原方案：{方案名}", {{"{方案名}", title}});
        });
    } else {
        // The applied mappings stay in force until the next save or plan change.
        vm.keyMappings.clear();
        vm.mouseConfiguration = {};
        vm.appliedMouseConfiguration = {};
        setStatus([] { return std::string(); });
        reloadKeyMappingPlanPopup(vm.selectedPlanIdentifier);
    }
    refreshKeyMappingPanel();
}

// Starts a blank plan for the current package; no stored plan is read here. The package name is
// worked out first and then kept, so with no known game the fixed custom name becomes the current
// one for the commands that follow.
void KeyMappingEditor::reloadRecommendedKeyMappingsClick()
{
    auto& vm = hooks_.viewModel;
    vm.resetInputState();
    const std::string packageName = customKeyMappingPackageName();
    vm.autoLoadedPackageName = packageName;
    releaseAll();
    vm.createBlankPlan(packageName);
    reloadKeyMappingPlanPopup(vm.selectedPlanIdentifier);
    refreshKeyMappingPanel();
}

// Asks for a new name and has the manager rename the stored plan. The view model and the popup
// change after the manager reports success; on failure the old name stays and the status gives the
// reason.
void KeyMappingEditor::renameKeyMappingPlanClick()
{
    const std::string packageName = customKeyMappingPackageName();
    hooks_.viewModel.autoLoadedPackageName = packageName;
    const auto plan = selectedKeyMappingPlan();
    if (!plan || plan->source != KeyMappingPlanSource::custom) return;
    const auto ask = askNewPlanName ? askNewPlanName : [this](const std::string& current) -> std::optional<std::string> {
        QInputDialog dialog(views_.window);
        dialog.setWindowTitle(qs(localized("重命名方案")));
        dialog.setLabelText(qs(localized("请输入新的方案名称")));
        dialog.setTextValue(qs(current));
        dialog.setOkButtonText(qs(localized("确定")));
        dialog.setCancelButtonText(qs(localized("取消")));
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue().toStdString();
    };
    const auto name = ask(keyMappingPlanDisplayTitle(*plan));
    // No value means the user cancelled. An empty text is still a value and goes on to the
    // manager.
    if (!name) return;
    // The result comes later, when another plan may be selected, so the callback carries the plan
    // it was started for.
    const ImportedKeyMappingPlan oldPlan = *plan;
    manager_.renameCustomPlan(oldPlan, *name, packageName,
                              weakly([this, oldPlan](KeyMappingResult<ImportedKeyMappingPlan> result) {
                                  auto& vm = hooks_.viewModel;
                                  if (!result.ok()) {
                                      setStatus(failureStatus("重命名方案失败：{错误信息}", result.error->localizedDescription));
                                  } else {
                                      vm.renameSelectedPlan(oldPlan, *result.value);
                                      reloadKeyMappingPlanPopup(result.value->identifier());
                                  }
                                  refreshKeyMappingPanel();
                              }));
}

// Deletes the selected custom plan after a confirmation. The plan leaves the view model after the
// manager has deleted it, so a failure keeps it in the list and shows the reason.
void KeyMappingEditor::deleteKeyMappingPlanClick()
{
    const std::string packageName = customKeyMappingPackageName();
    hooks_.viewModel.autoLoadedPackageName = packageName;
    const auto plan = selectedKeyMappingPlan();
    if (!plan || plan->source != KeyMappingPlanSource::custom) return;
    const auto confirm = confirmPlanDeletion ? confirmPlanDeletion : [this](const std::string& title) {
        QMessageBox box(QMessageBox::Warning, qs(localized("删除方案")), qs(localized("删除方案")), QMessageBox::NoButton,
                        views_.window);
        box.setInformativeText(
            qs(keymapping::localizer()->localizedFormat("确定删除“{方案名}”吗？", {{"{方案名}", title}})));
        QPushButton* remove = box.addButton(qs(localized("删除")), QMessageBox::AcceptRole);
        box.addButton(qs(localized("取消")), QMessageBox::RejectRole);
        box.exec();
        // Comparing with the delete button makes cancel, Escape and closing the box all count as a
        // refusal.
        return box.clickedButton() == remove;
    };
    if (!confirm(keyMappingPlanDisplayTitle(*plan))) return;
    const ImportedKeyMappingPlan removed = *plan;
    manager_.deleteCustomPlan(removed, packageName, weakly([this, removed](KeyMappingResult<bool> result) {
        auto& vm = hooks_.viewModel;
        if (!result.ok()) {
            setStatus(failureStatus("删除方案失败：{错误信息}", result.error->localizedDescription));
        } else {
            // Input is released before the plan goes, while its mappings are still known. The
            // popup then follows the selection that `removePlan` leaves in the view model.
            releaseAll();
            vm.removePlan(removed);
            reloadKeyMappingPlanPopup(vm.selectedPlanIdentifier);
        }
        refreshKeyMappingPanel();
    }));
}

// Stores the edited mappings as a custom plan, and on success puts them in force and ends editing.
// Mappings that cannot be exported stop it before the manager is called. On either failure the
// edits stay uncommitted and the panel stays open, so the user can correct them and save again.
void KeyMappingEditor::saveKeyMappingsClick()
{
    auto& vm = hooks_.viewModel;
    const std::string packageName = customKeyMappingPackageName();
    vm.autoLoadedPackageName = packageName;
    std::string data;
    try {
        data = keymapping::exportWindowsKeyMappingData(vm.keyMappings, vm.mouseConfiguration);
    } catch (const KeyMappingFailure& failure) {
        setStatus(failureStatus("保存方案失败：{错误信息}", failure.error.localizedDescription));
        refreshKeyMappingPanel();
        return;
    }
    manager_.saveCustomPlan(
        packageName, vm.selectedPlanFileName, std::move(data),
        weakly([this](KeyMappingResult<ImportedKeyMappingPlan> result) {
            auto& vm = hooks_.viewModel;
            if (!result.ok()) {
                setStatus(failureStatus("保存方案失败：{错误信息}", result.error->localizedDescription));
                refreshKeyMappingPanel();
                return;
            }
            const ImportedKeyMappingPlan plan = *result.value;
            // `reloadKeyMappingMarkers` reads this flag once the panel is hidden, so it has to be
            // set before editing is finished. Without a check box it is false.
            hooks_.state.shouldShowAppliedKeyMappingOverlay = keyMappingDisplayCheckbox && keyMappingDisplayCheckbox->isChecked();
            vm.saveCustomPlan(plan);
            // This makes the edits the applied mappings. It waits for the stored plan, so a failed
            // save does not change what is in force.
            vm.commitEditedMappings();
            setStatus([title = keyMappingPlanDisplayTitle(plan)] {
                return keymapping::localizer()->localizedFormat("已保存自定义方案：{方案名}", {{"{方案名}", title}});
            });
            reloadKeyMappingPlanPopup(plan.identifier());
            refreshKeyMappingPanel();
            // Comes last, after the view model, status and popup have their final state.
            finishKeyMappingEditing();
        }));
}
