#pragma once

#include <memory>

#include "ILocalizer.h"

// The localiser key mapping looks its texts up through: the language manager's unless one is
// installed (a test's identity fake). Read from the main thread and the work queue alike.
namespace keymapping {

std::shared_ptr<const ILocalizer> localizer();
// Null puts the language manager's back.
void installLocalizer(std::shared_ptr<const ILocalizer> localizer);

}  // namespace keymapping
