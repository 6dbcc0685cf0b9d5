/*
 * Copies a video stream description and lists it as JSON properties; ownProperties() gives codec
 * as it stands, so only copy() normalises an empty one.
 */
#include "QorStreamVideoInfoObc.h"

QorStreamVideoInfoObc QorStreamVideoInfoObc::copy() const
{
    QorStreamVideoInfoObc c = *this;
    if (c.codec && c.codec->empty()) {
        c.codec.reset();
    }
    return c;
}

nlohmann::json QorStreamVideoInfoObc::ownProperties() const
{
    return QorProperties()
        .add("videoType", videoType)
        .add("encodeSize", encodeSize)
        .add("displaySize", displaySize)
        .add("fps", fps)
        .add("codec", codec)
        .take();
}
