/*
 * Checks a parsed report section by section and rebuilds it as an event, then wraps an event as
 * text for sending. event() handles the images before the frames, since frames name their images
 * by position, and a failed check puts a short reason in *error. The exception entry depends on
 * the report's kind, while the scope supplies release, environment, tags and user. envelope() is a
 * separate step that takes the finished event. The functions share no state between calls.
 */
#include "CrashEventBuilder.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace platform {

namespace {

using json = nlohmann::json;

// Accepts "0x" with 1 to 16 lowercase hex digits, enough for 64 bits: "0x7f3a" passes, "0x" and
// "0x7F" fail. The type test comes first because get_ref() throws on a value that is not a string.
bool isHexAddress(const json& value)
{
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() > 2 && text.size() <= 18 && text.compare(0, 2, "0x") == 0 &&
           text.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

std::string demangled(const std::string& mangled)
{
    int status = 0;
    // __cxa_demangle() allocates its result with malloc, hence free() as the deleter.
    // "St13runtime_error" becomes "std::runtime_error"; a name it cannot decode is returned
    // unchanged.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : mangled;
}

const char* signalDescription(const std::string& name)
{
    if (name == "SIGSEGV") return "Segmentation fault";
    if (name == "SIGABRT") return "Aborted";
    if (name == "SIGBUS") return "Bus error";
    if (name == "SIGFPE") return "Floating-point exception";
    if (name == "SIGILL") return "Illegal instruction";
    return "Fatal signal";
}

}  // namespace

std::string CrashEventBuilder::debugId(const std::string& codeId)
{
    if (codeId.empty() || codeId.size() % 2 != 0 || codeId.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return {};
    }
    // Sixteen bytes are 32 digits: a longer id is cut and a shorter one filled up with zeros, so
    // the fixed offsets below exist for any accepted input.
    std::string bytes = codeId.substr(0, 32);
    bytes.resize(32, '0');
    // `from` counts digits but `count` counts bytes; the bytes come out in reverse order with each
    // pair of digits kept together.
    const auto swapped = [&](std::size_t from, std::size_t count) {
        std::string out;
        for (std::size_t i = count; i-- > 0;) {
            out += bytes.substr(from + 2 * i, 2);
        }
        return out;
    };
    // The first three groups are byte-swapped and the last two copied:
    // "0123456789abcdef0123456789abcdef" gives 67452301-ab89-efcd-0123-456789abcdef.
    std::string id = swapped(0, 4) + "-" + swapped(8, 2) + "-" + swapped(12, 2) + "-" + bytes.substr(16, 4) + "-" +
                     bytes.substr(20, 12);
    for (char& c : id) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

std::optional<json> CrashEventBuilder::event(const json& report, std::string* error)
{
    const auto fail = [error](const std::string& why) {
        *error = why;
        return std::nullopt;
    };
    if (!report.is_object() || report.value("format", 0) != 1) {
        return fail("not a crash report of format 1");
    }
    // operator[] on a const json needs the key to exist, so a missing key is turned into null here
    // and then fails the string test.
    const json& id = report.contains("event_id") ? report["event_id"] : json();
    if (!id.is_string() || id.get_ref<const std::string&>().size() != 32 ||
        id.get_ref<const std::string&>().find_first_not_of("0123456789abcdef") != std::string::npos) {
        return fail("event_id");
    }
    for (const char* key : {"timestamp_ms", "tid", "signal"}) {
        // Negative and fractional numbers are refused as well; the later conversion of
        // timestamp_ms to std::uint64_t relies on that.
        if (!report.contains(key) || !report[key].is_number_unsigned()) {
            return fail(key);
        }
    }
    for (const char* key : {"kind", "signal_name"}) {
        if (!report.contains(key) || !report[key].is_string()) {
            return fail(key);
        }
    }
    for (const char* key : {"frames", "images", "breadcrumbs"}) {
        if (!report.contains(key) || !report[key].is_array()) {
            return fail(key);
        }
    }
    if (!report.contains("scope") || !report["scope"].is_object()) {
        return fail("scope");
    }

    json images = json::array();
    for (const json& image : report["images"]) {
        if (!image.is_object() || !image.contains("code_file") || !image["code_file"].is_string() ||
            !isHexAddress(image.value("image_addr", json())) || !image.contains("image_size") ||
            !image["image_size"].is_number_unsigned() || !image.contains("code_id") || !image["code_id"].is_string()) {
            // One bad image rejects the whole report, because skipping it would shift the
            // positions the frames refer to.
            return fail("image");
        }
        json out = {{"type", "elf"},
                    {"code_file", image["code_file"]},
                    {"image_addr", image["image_addr"]},
                    {"image_size", image["image_size"]}};
        if (isHexAddress(image.value("image_vmaddr", json()))) {
            out["image_vmaddr"] = image["image_vmaddr"];
        }
        const std::string codeId = image["code_id"];
        // An empty or malformed code id leaves both ids out; the module is still listed with its
        // addresses.
        if (const std::string debug = debugId(codeId); !debug.empty()) {
            out["code_id"] = codeId;
            out["debug_id"] = debug;
        }
        images.push_back(std::move(out));
    }
    json frames = json::array();
    for (const json& frame : report["frames"]) {
        if (!frame.is_object() || !isHexAddress(frame.value("addr", json())) || !frame.contains("image") ||
            !frame["image"].is_number_integer()) {
            return fail("frame");
        }
        json out = {{"instruction_addr", frame["addr"]}};
        const auto image = frame["image"].get<long long>();
        // A frame with -1, or with a position past the list, keeps only its address.
        if (image >= 0 && static_cast<std::size_t>(image) < images.size()) {
            out["package"] = images[static_cast<std::size_t>(image)]["code_file"];
            out["image_addr"] = images[static_cast<std::size_t>(image)]["image_addr"];
        }
        // Inserting at the front reverses the order: frames a, b, c of the report end up as c, b,
        // a.
        frames.insert(frames.begin(), std::move(out));  // the service lists the crash last
    }
    if (frames.empty()) {
        return fail("no frames");
    }

    const std::string kind = report["kind"];
    const std::string signalName = report["signal_name"];
    json exception;
    if (kind == "exception") {
        // The capture omits these keys when it has no type or message. A thrown int has the type
        // "i", demangled to "int", but no message, so its value becomes "uncaught exception".
        const json& type = report.contains("exception_type") ? report["exception_type"] : json();
        const json& value = report.contains("exception_value") ? report["exception_value"] : json();
        exception["type"] = type.is_string() ? demangled(type.get<std::string>()) : std::string("unknown exception");
        exception["value"] = value.is_string() ? value.get<std::string>() : std::string("uncaught exception");
        exception["mechanism"] = {{"type", "terminate"}, {"handled", false}};
    } else if (kind == "signal") {
        exception["type"] = signalName;
        // Reads for example "Segmentation fault at 0x10"; a report without a fault address gets
        // 0x0.
        exception["value"] = std::string(signalDescription(signalName)) + " at " + report.value("fault_address", std::string("0x0"));
        exception["mechanism"] = {{"type", "signalhandler"},
                                  {"handled", false},
                                  {"synthetic", true},
                                  {"meta", {{"signal", {{"number", report["signal"]},
                                                        {"code", report.value("signal_code", 0)},
                                                        {"name", signalName}}}}}};
    } else {
        return fail("kind");
    }
    exception["thread_id"] = report["tid"];
    exception["stacktrace"] = {{"frames", std::move(frames)}};

    const json& scope = report["scope"];
    // The timestamp changes from milliseconds to seconds with a fraction: 1700000000123 becomes
    // 1700000000.123. The exception and images are moved in, so neither can be used after this.
    json event = {{"event_id", id},
                  {"timestamp", report["timestamp_ms"].get<std::uint64_t>() / 1000.0},
                  {"platform", "native"},
                  {"level", "fatal"},
                  {"exception", {{"values", json::array({std::move(exception)})}}},
                  {"debug_meta", {{"images", std::move(images)}}},
                  {"contexts", {{"os", {{"name", "Linux"}}}}}};
    for (const char* key : {"release", "environment"}) {
        if (scope.contains(key) && scope[key].is_string()) {
            event[key] = scope[key];
        }
    }
    // Tags are present even when empty, while release, environment and user are set only if the
    // scope holds them in the expected type.
    event["tags"] = scope.contains("tags") && scope["tags"].is_object() ? scope["tags"] : json::object();
    if (scope.contains("user") && scope["user"].is_object()) {
        event["user"] = scope["user"];
    }
    json crumbs = json::array();
    for (const json& crumb : report["breadcrumbs"]) {
        // An entry that is not an object is dropped instead of failing the report.
        if (crumb.is_object()) {
            crumbs.push_back(crumb);
        }
    }
    event["breadcrumbs"] = {{"values", std::move(crumbs)}};
    return event;
}

std::string CrashEventBuilder::envelope(const json& event, const std::string& dsn, const std::string& sentAt)
{
    // The event is dumped once, so the item's length is the byte count of exactly this text,
    // without the closing newline. Compact output escapes line breaks inside strings and so stays
    // on one line. The replace handler substitutes invalid UTF-8, where the default would throw.
    const std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
    const json header = {{"event_id", event.value("event_id", std::string())}, {"dsn", dsn}, {"sent_at", sentAt}};
    const json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

}  // namespace platform
