/* The result codes belong to the public C interface: this file only has to compile as C. */
#include "qor_sdk_code.h"

int qor_sdk_code_header_is_c(void)
{
    QorSdkCode code = QOR_SDK_ERR_UNSUPPORTED;
    return (int)code;
}
