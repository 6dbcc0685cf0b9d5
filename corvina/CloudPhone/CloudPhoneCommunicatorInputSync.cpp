// Input sync of CloudPhoneCommunicator: what the main device of a group receives is replayed on
// the other devices of the group after the "sync-time" delay.
#include "CloudPhoneCommunicator.h"

#include <algorithm>
#include <cmath>

#include "CloudPhoneDeviceHandle.h"
#include "DeviceWindowRegistry.h"
#include "InstalledService.h"
#include "MainExecutor.h"
#include "Native2WebMessageSender.h"
#include "SettingsManager.h"
#include "SettingsValueReader.h"

void CloudPhoneCommunicator::startInputSync(const std::string& mainDeviceID, const std::vector<std::string>& group)
{
    endInputSyncTouches();
    raiseGeneration();
    inputSyncMainDeviceID_ = mainDeviceID;
    inputSyncDeviceIDs_ = std::set<std::string>(group.begin(), group.end());
    inputSyncDeviceIDs_.insert(mainDeviceID);
    isInputSyncEnabled_ = true;
    notifyInputSyncStateChanged(1);
}

void CloudPhoneCommunicator::setInputSyncEnabled(bool enabled)
{
    if (!inputSyncMainDeviceID_) {
        return;
    }
    if (!enabled) {
        endInputSyncTouches();
        raiseGeneration();
    }
    isInputSyncEnabled_ = enabled;
    notifyInputSyncStateChanged(enabled ? 1 : 0);
}

void CloudPhoneCommunicator::stopInputSync()
{
    if (!inputSyncMainDeviceID_) {
        return;
    }
    endInputSyncTouches();
    raiseGeneration();
    inputSyncMainDeviceID_.reset();
    inputSyncDeviceIDs_.clear();
    isInputSyncEnabled_ = false;
    notifyInputSyncStateChanged(2);
}

std::optional<bool> CloudPhoneCommunicator::inputSyncState(const std::string& deviceID) const
{
    if (inputSyncMainDeviceID_ != deviceID) {
        return std::nullopt;
    }
    return isInputSyncEnabled_;
}

void CloudPhoneCommunicator::endInputSyncTouches()
{
    if (!isInputSyncEnabled_) {
        return;
    }
    std::vector<std::shared_ptr<CloudPhoneDeviceHandle>> group;
    for (const auto& id : inputSyncDeviceIDs_) {
        if (auto added = device(id)) {
            group.push_back(std::move(added));
        }
    }
    for (const auto& member : group) {
        member->touchEnd();
    }
}

void CloudPhoneCommunicator::raiseGeneration()
{
    ++inputSyncGeneration_;
    // Replays of an older generation would be dropped when they fire; drop them now.
    replays_.clear();
    if (services_.clock) {
        services_.clock->disarm();
    }
}

double CloudPhoneCommunicator::syncDelaySeconds() const
{
    if (!services_.settings) {
        return 0;
    }
    return SettingsValueReader::syncTimeDelay(services_.settings->stringValue(SettingsKey::syncTime));
}

void CloudPhoneCommunicator::performInputSyncAction(const std::string& deviceID, const DeviceAction& action)
{
    auto target = device(deviceID);
    if (!target) {
        return;
    }
    // The user's own device reacts first, before any setting is read.
    action(*target);
    if (!isInputSyncEnabled_ || inputSyncMainDeviceID_ != deviceID) {
        return;
    }
    // std::set keeps its ids in ascending string order: "10" before "9".
    const double delay = syncDelaySeconds();
    if (delay <= 0 && replays_.empty()) {
        // Collected first: an action must not see the group change under its feet.
        std::vector<std::shared_ptr<CloudPhoneDeviceHandle>> group;
        group.reserve(inputSyncDeviceIDs_.size());
        for (const auto& id : inputSyncDeviceIDs_) {
            if (id != deviceID) {
                if (auto member = device(id)) {
                    group.push_back(std::move(member));
                }
            }
        }
        for (const auto& member : group) {
            action(*member);
        }
        return;
    }
    std::vector<std::string> ids;
    ids.reserve(inputSyncDeviceIDs_.size());
    for (const auto& id : inputSyncDeviceIDs_) {
        if (id != deviceID) {
            ids.push_back(id);
        }
    }
    // Queued behind what is still pending, so that a begin, its moves and its end reach the group
    // in the order the user made them, whatever the delay of each.
    const auto due = services_.clock->now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
    replays_.push_back(Replay{due, inputSyncGeneration_, deviceID, std::move(ids), action});
    if (replays_.size() == 1) {
        armReplayTimer();
    }
}

void CloudPhoneCommunicator::armReplayTimer()
{
    if (replays_.empty()) {
        return;
    }
    std::weak_ptr<CloudPhoneCommunicator> weak = weak_from_this();
    services_.clock->arm(replays_.front().due, [weak] {
        if (auto self = weak.lock()) {
            self->runDueReplays();
        }
    });
}

void CloudPhoneCommunicator::runDueReplays()
{
    const auto now = services_.clock->now();
    while (!replays_.empty() && replays_.front().due <= now) {
        Replay replay = std::move(replays_.front());
        replays_.pop_front();
        if (!isInputSyncEnabled_ || inputSyncMainDeviceID_ != replay.sourceID ||
            replay.generation != inputSyncGeneration_) {
            continue;
        }
        std::vector<std::shared_ptr<CloudPhoneDeviceHandle>> group;
        for (const auto& id : replay.ids) {
            if (auto member = device(id)) {
                group.push_back(std::move(member));
            }
        }
        for (const auto& member : group) {
            replay.action(*member);
        }
    }
    armReplayTimer();
}

void CloudPhoneCommunicator::notifyInputSyncStateChanged(int state)
{
    if (!platform::MainExecutor::IsMainThread()) {
        std::weak_ptr<CloudPhoneCommunicator> weak = weak_from_this();
        platform::MainExecutor::Post([weak, state] {
            if (auto self = weak.lock()) {
                self->notifyInputSyncStateChanged(state);
            }
        });
        return;
    }
    if (services_.windows) {
        // A refresh may close a window and so change the registry: walk a copy.
        const auto windows = services_.windows->windows();
        for (const auto& window : windows) {
            window->updateInputSyncToolbarButton();
        }
    }
    InstalledService<Native2WebMessageSender>::get()->sendBatchControlStatus(state);
}
