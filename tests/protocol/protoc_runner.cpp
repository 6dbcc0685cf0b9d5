/*
 * Gives the tests a second opinion on wire bytes by running protoc as a child process, and
 * supplies the text helpers used to compare results. Bytes go into a temporary file that the shell
 * feeds to protoc, and its standard output comes back as a string. An empty optional means that
 * protoc could not be run or refused the input, while failing to prepare the temporary file
 * throws.
 */
#include "protoc_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace prototest {
namespace {

// stdin goes through a temporary file: protoc reads all of it before printing anything, and a
// file avoids a writer/reader dead-lock on large inputs.
class TempInput {
public:
    explicit TempInput(const std::string& bytes)
    {
        char name[] = "/tmp/protocol-test-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        path_ = name;
        size_t done = 0;
        while (done < bytes.size()) {
            // write() may take fewer bytes than asked, so the loop carries on from `done`.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("write failed");
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    ~TempInput() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::optional<std::string> RunProtoc(const std::string& args, const std::string& bytes)
{
    // Has to live until pclose() returns, as the destructor deletes the file that protoc reads.
    TempInput input(bytes);
    const std::string command = std::string(QOR_PROTOC) + " " + args + " < " + input.path() + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    // Waits for the child to end. Output alone proves nothing, so only a normal exit with status 0
    // counts as success.
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// `type_name` is the full name with its package, such as qor_protobuf.CommonMessage. The whole
// list of schema files is passed, so the caller need not know which one declares the type.
std::optional<std::string> ProtocDecode(const std::string& type_name, const std::string& bytes)
{
    return RunProtoc("-I " QOR_SCHEMA_DIR " --decode=" + type_name +
                         " qor_common.proto qor_login.proto qor_input.proto qor_media.proto qor_device.proto"
                         " qor_game.proto",
                     bytes);
}

std::optional<std::string> ProtocDecodeRaw(const std::string& bytes) { return RunProtoc("--decode_raw", bytes); }

// For the raw text "1: 7", "5 {", "  1: 2", "}" on four lines the result is "1 5". A field that
// occurs twice is listed twice, in wire order.
std::string TopLevelFieldNumbers(const std::string& raw_text)
{
    std::istringstream lines(raw_text);
    std::string line;
    std::string numbers;
    while (std::getline(lines, line)) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) {
            continue;  // nested lines are indented, closing braces start with '}'
        }
        const size_t end = line.find_first_not_of("0123456789");
        if (!numbers.empty()) {
            numbers += ' ';
        }
        numbers += line.substr(0, end);
    }
    return numbers;
}

std::string Squeeze(std::string_view text)
{
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A blank is only remembered here and written before the next visible character, so
            // runs shrink to one space and leading or trailing ones vanish.
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

std::string Hex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would give a negative index into kDigits.
    for (const unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

// Reverses Hex(): "0a 02" becomes the bytes 10 and 2. Spaces are dropped before pairing, so their
// position does not matter, but an odd number of digits throws.
std::string Unhex(std::string_view hex)
{
    std::string out;
    std::string digits;
    for (const char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace prototest
