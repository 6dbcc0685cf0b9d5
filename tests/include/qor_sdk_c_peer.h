/* C-side helpers of the header test: written in C so that values cross the language boundary. */
#ifndef QOR_SDK_C_PEER_H
#define QOR_SDK_C_PEER_H

#include "qor_sdk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the C stream callbacks installed by qor_c_fill_real_play record through their user pointer. */
typedef struct QorCStreamTrace {
    int ready_calls;
    uint64_t exception_code;
    const char* exception_msg;
} QorCStreamTrace;

/* Fills every member with a distinct value, the way a C host would, with C stream callbacks. */
void qor_c_fill_real_play(QorRealPlayParam* out, QorCStreamTrace* trace);

/* Calls every slot of the table once, in slot order, with C-built payloads. Returns the number of
 * slots called (null slots are skipped). */
int qor_c_raise_device_notifies(const QorDeviceNotifies* notifies, void* device, void* user);

#ifdef __cplusplus
}
#endif

#endif
