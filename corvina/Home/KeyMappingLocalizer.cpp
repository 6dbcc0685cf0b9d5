/*
 * Keeps one process-wide localiser behind a mutex. The language manager's is created on the first
 * lookup that finds none, and callers share ownership, so replacing it cannot destroy one still in
 * use.
 */
#include "KeyMappingLocalizer.h"

#include <mutex>

#include "LanguageManagerLocalizer.h"

namespace keymapping {
namespace {

std::mutex& slotMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<const ILocalizer>& slot()
{
    static std::shared_ptr<const ILocalizer> s;
    return s;
}

}  // namespace

std::shared_ptr<const ILocalizer> localizer()
{
    std::lock_guard<std::mutex> lock(slotMutex());
    if (!slot()) {
        slot() = std::make_shared<LanguageManagerLocalizer>();
    }
    return slot();
}

void installLocalizer(std::shared_ptr<const ILocalizer> localizer)
{
    std::lock_guard<std::mutex> lock(slotMutex());
    slot() = std::move(localizer);
}

}  // namespace keymapping
