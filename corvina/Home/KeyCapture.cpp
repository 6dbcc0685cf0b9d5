#include <algorithm>

#include "KeyMappingViewModel.h"

bool KeyMappingViewModel::captureKeyDown(const KeyEventInfo&)
{
    return pendingKeyCapture.has_value();
}

bool KeyMappingViewModel::captureModifierKey(const KeyEventInfo&)
{
    return pendingKeyCapture.has_value();
}
