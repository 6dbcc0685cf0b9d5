#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KeyMappingError.h"
#include "KeyMappingMatching.h"
#include "KeyMappingModels.h"

class KeyMappingConfigManager;

// A key capture in progress: the slot being bound and up to two distinct keys so far.
struct PendingKeyCapture {
    KeyMappingId mappingID;
    std::optional<KeyMappingDirection> direction;
    std::vector<CapturedKey> capturedKeys;
};

// A capture whose keys are already bound elsewhere, waiting for the user to confirm.
struct PendingKeyConflict {
    KeyMappingSlot target;
    std::vector<CapturedKey> keys;
    std::vector<KeyMappingSlot> conflictingSlots;
};

// A delayed task that can be called off before it runs (main thread only).
struct CancellableWorkItem {
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    void cancel() const { *cancelled = true; }
};

// The key-mapping state of one device window: the editing copy of the mappings and the applied
// copy the runtime uses, both mouse configurations, the plans offered for the game, the selected
// plan, the panel's status line, and the key-capture and pressed-key state. Main thread only; it
// reads no file itself (remembering a choice goes to the configuration manager's queue).
class KeyMappingViewModel {
public:
    using StatusProducer = std::function<std::string()>;

    // `manager` remembers choices; none (tests) leaves them unremembered.
    explicit KeyMappingViewModel(KeyMappingConfigManager* manager = nullptr);
    // The window's editor hands its manager over when it is made.
    void setConfigManager(KeyMappingConfigManager* manager) { manager_ = manager; }

    std::vector<KeyMappingItem> keyMappings;
    std::vector<KeyMappingItem> appliedKeyMappings;
    ImportedMouseConfiguration mouseConfiguration;
    ImportedMouseConfiguration appliedMouseConfiguration;
    std::optional<PendingKeyCapture> pendingKeyCapture;
    StatusProducer statusText = [] { return std::string(); };
    std::optional<std::string> autoLoadedPackageName;
    std::optional<std::string> selectedPlanFileName;
    std::optional<std::string> selectedPlanIdentifier;
    std::vector<ImportedKeyMappingPlan> matchingPlans;
    std::optional<PendingKeyConflict> pendingKeyConflict;
    std::map<uint16_t, CapturedKey> currentlyPressedKeys;
    std::map<uint16_t, CapturedKey> deferredModifierKeys;
    std::set<uint16_t> consumedDeferredModifierKeyCodes;
    std::optional<CancellableWorkItem> keyCaptureCommitWorkItem;
    std::chrono::milliseconds captureCommitDelay{1500};
    std::function<void()> onChange;

    // True for a move mapping: the caller then releases the running touches.
    bool addKeyMapping(KeyMappingType type);
    void deleteKeyMapping(const KeyMappingId& id);
    std::optional<size_t> indexOfKeyMapping(const KeyMappingId& id) const;
    void commitEditedMappings();
    void applyPlan(const ImportedKeyMappingPlan& plan, const std::optional<std::string>& packageName,
                   std::optional<int> availablePlanCount, bool persistSelection);
    void setNoMatchingPlan(const std::string& packageName);
    void setPlanLoadFailed(const KeyMappingError& error);
    std::optional<ImportedKeyMappingPlan> planWithIdentifier(const std::optional<std::string>& identifier) const;
    std::optional<ImportedKeyMappingPlan> selectedPlan() const;
    void createBlankPlan(const std::optional<std::string>& packageName);
    void renameSelectedPlan(const ImportedKeyMappingPlan& oldPlan, const ImportedKeyMappingPlan& newPlan);
    void removePlan(const ImportedKeyMappingPlan& plan);
    void saveCustomPlan(const ImportedKeyMappingPlan& plan);
    void resetInputState();

    // Matching of the window's key events against the applied mappings.
    KeyMappingKeyDownResult handleKeyDown(const KeyEventInfo& event);
    KeyMappingKeyUpResult handleKeyUp(const KeyEventInfo& event);
    KeyMappingModifierChangeResult handleModifierChange(const KeyEventInfo& event);
    std::optional<KeyMappingMatch> matchKeyMapping(const CapturedKey& key) const;
    std::optional<KeyMappingMatch> matchComboBinding(const CapturedKey& key) const;
    std::optional<KeyMappingMatch> matchSingleBinding(const CapturedKey& key) const;
    bool isKeyInComboBinding(uint16_t keyCode, std::optional<int64_t> windowsKey) const;
    void consumeDeferredModifiers(const KeyMappingMatch& match);

    // Key capture of the editor: one key, or two keys as a combination.
    void beginKeyCapture(const KeyMappingId& mappingID, std::optional<KeyMappingDirection> direction);
    bool captureKeyDown(const KeyEventInfo& event);
    bool captureModifierKey(const KeyEventInfo& event);
    bool commitPendingCapture();
    bool commitCapture(const std::vector<CapturedKey>& keys, const KeyMappingSlot& slot);
    // Runs a task after a delay on the main thread; tests put a manual clock here.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> scheduleAfter;

    // The device window's own status lines.
    static StatusProducer matchingCurrentGameStatus();
    static StatusProducer appliedCurrentGameStatus(const std::string& packageName);
    static StatusProducer packageNameUnavailableStatus(const std::optional<KeyMappingError>& error);

    // Where the next tap mapping goes: a 5 x 5 grid from 0.5 to 0.82, row by row.
    KeyMappingPoint nextMappingPosition() const;

private:
    bool keyAdded(PendingKeyCapture capture);
    void scheduleCaptureCommit();
    void clearSlot(const KeyMappingSlot& slot);
    void assignKeys(const std::vector<CapturedKey>& keys, const KeyMappingSlot& slot);

    static StatusProducer text(std::string source);
    static StatusProducer format(std::string source, std::map<std::string, std::string> values);

    KeyMappingConfigManager* manager_;
    // Lets a commit that fires after the view model is gone do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
