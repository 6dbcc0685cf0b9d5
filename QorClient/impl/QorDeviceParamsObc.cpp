/*
 * Builds the JSON dictionary of a device's connection parameters; a token is masked before it is
 * added, and an unset one stays an empty optional.
 */
#include "QorDeviceParamsObc.h"

#include "QorText.h"

nlohmann::json QorDeviceParamsObc::ownProperties() const
{
    std::optional<std::string> masked;
    if (token) {
        masked = QorText::MaskToken(*token);
    }
    return QorProperties()
        .add("deviceID", deviceID)
        .add("ipAddress", ipAddress)
        .add("port", port)
        .add("uid", uid)
        .add("token", masked)
        .add("transport", transport)
        .take();
}
