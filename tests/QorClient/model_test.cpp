/*
 * Pins down the plain data models of the client and the errors it builds. The model tests cover
 * start values, the video quality presets, copying, and the conversion to JSON dictionaries, in
 * which absent properties are left out and tokens are masked. The error test covers the ways of
 * making a QorError, including message text that is null, of the wrong type or not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "QorClientParamsObc.h"
#include "QorDeviceParamsObc.h"
#include "QorError.h"
#include "QorGameSaveObc.h"
#include "QorMediaParamsObc.h"
#include "QorStreamVideoInfoObc.h"
#include "QorTransFileParamObc.h"

using nlohmann::json;

namespace {

// The keys are sorted so that a comparison does not depend on the order of the properties. The
// argument must be a JSON object, since key() throws for an array.
std::vector<std::string> Keys(const json& j)
{
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

TEST(Models, StartValues)
{
    QorMediaParamsObc media;
    EXPECT_EQ(media.videoType, 1);
    EXPECT_FALSE(media.captureSize);
    EXPECT_FALSE(media.clientSize);
    EXPECT_EQ(media.bitrateKbps, 0);
    EXPECT_FALSE(media.mute);

    QorStreamVideoInfoObc info;
    ASSERT_TRUE(info.encodeSize && info.displaySize);  // present, zero
    EXPECT_EQ(*info.encodeSize, QorSizeObc(0, 0));
    EXPECT_FALSE(info.codec);

    QorDeviceParamsObc device;
    // One check covers all four: a single present value makes the whole expression true and fails
    // it.
    EXPECT_FALSE(device.deviceID || device.ipAddress || device.uid || device.token);
    EXPECT_EQ(device.port, 0);
    EXPECT_EQ(device.transport, 0);
    EXPECT_FALSE(QorClientParamsObc().appKey);
    EXPECT_EQ(QorTransFileParamObc().timeoutMS, 0u);
}

TEST(Models, InitWithVideoQuality)
{
    struct Case {
        int64_t quality;
        uint32_t width, height;
        int32_t bitrate;
    };
    // The bitrate follows (quality + 1) × 1000, so 2 gives 3000. The size has just two steps:
    // quality 3 gets 1080×1920 and the others get 720×1280.
    for (Case c : {Case{3, 1080, 1920, 4000}, Case{1, 720, 1280, 2000}, Case{0, 720, 1280, 1000},
                   Case{2, 720, 1280, 3000}}) {
        SCOPED_TRACE(c.quality);
        QorMediaParamsObc m = QorMediaParamsObc::initWithVideoQuality(c.quality);
        ASSERT_TRUE(m.captureSize && m.clientSize);
        EXPECT_EQ(*m.captureSize, QorSizeObc(c.width, c.height));
        EXPECT_EQ(*m.clientSize, QorSizeObc(c.width, c.height));
        EXPECT_EQ(m.bitrateKbps, c.bitrate);
        EXPECT_EQ(m.fps, 60);
        EXPECT_EQ(m.videoType, 1);
    }
}

TEST(Models, CopiesAreIndependentAndDropAnEmptyCodec)
{
    QorStreamVideoInfoObc info;
    info.videoType = 1;
    info.fps = 30;
    info.codec = "";
    info.encodeSize = QorSizeObc(1280, 720);
    QorStreamVideoInfoObc copy = info.copy();
    EXPECT_FALSE(copy.codec);
    EXPECT_EQ(copy.fps, 30);
    EXPECT_EQ(copy.videoType, 1);
    // Writes through the copy to show that the size is held by value: the source must keep 1280.
    copy.encodeSize->width = 1;
    EXPECT_EQ(info.encodeSize->width, 1280u);

    info.codec = "hvc1";
    info.displaySize.reset();
    // Assigns over a copy that already holds a size, so a display size left from the first copy
    // would show up here.
    copy = info.copy();
    EXPECT_EQ(copy.codec, "hvc1");
    EXPECT_FALSE(copy.displaySize);  // an absent size stays absent

    QorSizeObc size(3, 4);
    EXPECT_EQ(size.copy(), size);
}

TEST(Models, DictionaryFromObjectHasOwnPresentPropertiesOnly)
{
    // A null object gives an empty dictionary, not a JSON null.
    EXPECT_EQ(dictionaryFromObject(nullptr), json::object());

    QorMediaParamsObc media;
    // The two sizes are still absent and get no key, while zero and false values are present and
    // do.
    EXPECT_EQ(Keys(dictionaryFromObject(&media)),
              (std::vector<std::string>{"bitrateKbps", "fps", "mute", "noOpTimeout", "noStreamTimeout", "videoType"}));
    media.captureSize = QorSizeObc(720, 1280);
    media.clientSize = QorSizeObc(360, 640);
    json d = dictionaryFromObject(&media);
    EXPECT_EQ(d["captureSize"], (json{{"height", 1280}, {"width", 720}}));
    EXPECT_EQ(d["clientSize"], (json{{"height", 640}, {"width", 360}}));
    EXPECT_EQ(d["mute"], false);

    QorGameSaveObc save;
    save.obs_name = "obs";
    save.path = "/sdcard/save";
    save.save_type = 1;
    save.name = "slot";
    save.cover_save_id = 7;
    save.token = "abcdefghijkl";
    // The observer name and the path were set above, yet they must stay out of the dictionary.
    EXPECT_EQ(Keys(dictionaryFromObject(&save)),
              (std::vector<std::string>{"cover_save_id", "name", "save_type", "token"}));
}

TEST(Models, TokensInDictionariesAreMasked)
{
    struct Case {
        const char* token;
        const char* shown;
    };
    // Above 8 characters the first and last four stay and each one between becomes a star: 18
    // characters show 8 and hide 10. Up to 8 characters everything is hidden, because the two
    // visible ends would reveal the whole token.
    for (Case c : {Case{"abcd1234567890wxyz", "abcd**********wxyz"}, Case{"123456789", "1234*6789"},
                   Case{"12345678", "********"}, Case{"", ""}}) {
        QorDeviceParamsObc device;
        device.deviceID = "dev";
        device.token = c.token;
        json d = dictionaryFromObject(&device);
        EXPECT_EQ(d["token"], c.shown) << c.token;
        EXPECT_EQ(d["deviceID"], "dev");
        // The full token must not appear anywhere in the output. An empty search text would match
        // at position 0, so that case looks for a control character, which the JSON output writes
        // in escaped form.
        EXPECT_EQ(d.dump().find(c.token == std::string() ? "\x01" : c.token), std::string::npos);

        QorGameSaveObc save;
        save.token = c.token;
        EXPECT_EQ(dictionaryFromObject(&save)["token"], c.shown);
    }
}

TEST(QorErrors, Constructors)
{
    QorError params = QorError::paramsError();
    EXPECT_EQ(params.domain, "QorSDKDomain");
    EXPECT_EQ(params.code, 2);
    EXPECT_EQ(params.msg, "请求参数错误");

    QorError answer = QorError::errorResCode(10006, "no stream");
    EXPECT_EQ(answer.code, 10006);
    EXPECT_EQ(answer.msg, "no stream");

    // Null text gives a message that is present but empty, whereas errorCode without details
    // leaves the message absent.
    QorError null_text = QorError::errorResCode(7, nullptr);
    EXPECT_EQ(null_text.msg, "");

    // Ill-formed UTF-8 still makes an error; the bad bytes become U+FFFD and the rest is kept.
    QorError bad = QorError::errorResCode(5, "ok \xC3\x28 \xED\xA0\x80 \xF0\x9F\x98\x80 end\xE2\x82");
    EXPECT_EQ(bad.code, 5);
    // Each bad byte is replaced separately: C3 gives one mark and keeps the bracket after it, the
    // three bytes of the encoded surrogate give three, and the cut-off sequence at the end gives
    // two. The valid four-byte character passes unchanged.
    EXPECT_EQ(bad.msg, "ok \xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xF0\x9F\x98\x80 end\xEF\xBF\xBD\xEF\xBF\xBD");
    // The JSON library throws when it dumps invalid UTF-8, so this proves that the repaired
    // message can be serialized.
    EXPECT_NO_THROW((void)json(*bad.msg).dump());

    QorError bare = QorError::errorCode(2);
    EXPECT_EQ(bare.code, 2);
    EXPECT_FALSE(bare.msg);
    EXPECT_EQ(bare.localizedDescription(), "");
    EXPECT_EQ(QorError::errorCode(9, json{{"msg", "down"}}).msg, "down");
    // A message that is not a string is ignored instead of being converted or throwing.
    EXPECT_FALSE(QorError::errorCode(9, json{{"msg", 3}}).msg);
}
