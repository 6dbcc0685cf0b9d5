/*
 * Hands out the one process observer that the whole process shares.
 */
#include "source/utils/process_observer.h"

namespace orrin::core {

std::shared_ptr<ProcessObserver> GetProcessObserver() { return ProcessObserver::GetInstance(); }

}  // namespace orrin::core
