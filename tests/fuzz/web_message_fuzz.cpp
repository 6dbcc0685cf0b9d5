// Fuzz target over the page-message path: a body as text (or, when the first byte is odd, as an
// already parsed object) through the processor into the real handlers, and the data back out
// through the sender's script text. Nothing may throw, crash or leak.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "BoundedJson.h"
#include "DeviceApplicationHandler.h"
#include "FileLogger.h"
#include "MacroRecordHandler.h"
#include "Web2NativeMessageProcessor.h"
#include "WebLogMessageHandler.h"

namespace {

class DiscardTarget : public IScriptTarget {
public:
    void evaluate(const std::string&, Completion completion) override
    {
        if (completion) {
            completion(std::nullopt, std::nullopt);
        }
    }
};

struct World {
    World()
    {
        // The traces would drown the fuzzer's own output.
        std::freopen("/dev/null", "w", stdout);
        LogSetLevel(LogLevel::none);
        auto device = std::make_shared<DeviceApplicationHandler>();
        auto macro = std::make_shared<MacroRecordHandler>();
        processor.registerHandler(Web2NativeMessageType::requestDeivceApplication, device);
        processor.registerHandler(Web2NativeMessageType::controlDeivceApplication, device);
        processor.registerHandler(Web2NativeMessageType::requestStartMacroRecord, macro);
        processor.registerHandler(Web2NativeMessageType::requestStartMacroCommand, macro);
        processor.registerHandler(Web2NativeMessageType::requestStopMacroCommand, macro);
        sender->setTarget(target);
    }
    Web2NativeMessageProcessor processor;
    std::shared_ptr<DiscardTarget> target = std::make_shared<DiscardTarget>();
    std::shared_ptr<WebMessageSender> sender = std::make_shared<WebMessageSender>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static World world;
    if (size == 0) {
        return 0;
    }
    const std::string_view body(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    if ((bytes[0] & 1) == 0) {
        world.processor.handleMessageString(body);
    } else {
        // As the web view parses an object message before handing it over.
        auto parsed = BoundedJson::parse(body);
        if (!parsed.is_discarded()) {
            world.processor.handleMessageDictionary(parsed);
        }
    }
    if (auto message = Web2NativeMessageProcessor::parseWeb2NativeMessage(body)) {
        world.sender->send({message->type, message->data, std::nullopt});
        (void)WebLogMessageHandler::logLine(message->type);
    }
    return 0;
}
