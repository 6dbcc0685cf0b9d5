#ifndef QOR_SDK_CODE_H
#define QOR_SDK_CODE_H

/* Result codes of the QOR_SDK_* interface: 0 is success, any other value a failure. Codes 0 to 10
 * share the numbering of the device server's own result codes, so a server result can be passed
 * on unchanged. The library also reports codes that have no name here (link lost 9001, link back
 * 9002, no video 10010, request dropped 10011, request cancelled 10014, device capture 20001 and
 * encoder 20002 failures, and the server's codes 8, 9 and 11). */
typedef enum QorSdkCode {
    QOR_SDK_OK = 0,
    QOR_SDK_ERR_UNKNOWN = 1,
    QOR_SDK_ERR_INVALID_PARAM = 2,
    QOR_SDK_ERR_AUTH_FAILED = 3,
    QOR_SDK_ERR_DEVICE_NOT_FOUND = 4,
    QOR_SDK_ERR_SERVER_INTERNAL = 5,
    QOR_SDK_ERR_TIMEOUT = 6,
    QOR_SDK_ERR_NETWORK = 7,
    QOR_SDK_ERR_PARSE_PROTOCOL = 10,
    QOR_SDK_ERR_NOT_INITIALIZED = 10000,
    QOR_SDK_ERR_ALREADY_INITIALIZED = 10001,
    QOR_SDK_ERR_DEVICE_NOT_REGISTERED = 10002,
    QOR_SDK_ERR_INVALID_DEVICE = 10003,
    QOR_SDK_ERR_DEVICE_BUSY = 10004,
    QOR_SDK_ERR_ALREADY_CONNECTED = 10005,
    QOR_SDK_ERR_NOT_CONNECTED = 10006,
    QOR_SDK_ERR_CONNECTION_FAILED = 10007,
    QOR_SDK_ERR_DNS_FAILED = 10008,
    QOR_SDK_ERR_UNSUPPORTED = 10009
} QorSdkCode;

#endif /* QOR_SDK_CODE_H */
