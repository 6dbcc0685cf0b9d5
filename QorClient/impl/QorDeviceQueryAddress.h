#pragma once

#include <functional>
#include <optional>

#include "QorDeviceParamsObc.h"
#include "QorError.h"

// One pending device-address lookup: the parameters that become its answer and its completion.
class QorDeviceQueryAddress {
public:
    using Finish = std::function<void(const QorDeviceParamsObc&, const std::optional<QorError>&)>;

    std::optional<QorDeviceParamsObc> deviceParams;
    Finish finish;
};
