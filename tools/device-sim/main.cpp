// Simulated cloud-phone device endpoint for tests, benchmarks and the demo.
//
//   device-sim [--bind <address>] [--port <port>] [--seed <n>] [--<command> <args>...]...
//
// Binds UDP port P (media link) and P + 1 (business link) on loopback and serves WebSocket on
// TCP port P (0, the default, chooses a P with both free) and prints "listening port=<P>". Every other --option is a control command run before serving
// ("--loss 10 --mtu truncate 5" runs "loss 10" and "mtu truncate 5"). Afterwards commands are
// read from standard input, one per line; each gets one reply line ("ok ..." or "err ...") on
// standard output, between which "event ..." lines report what the device saw. The program ends
// on "quit" or at the end of its input.
//
// Behaviour (any time):
//   loss <percent> [<outbound percent>]   drop received / sent datagrams at random (--seed)
//   silence on|off                        send nothing at all
//   mtu echo|ignore|reverse|truncate <n>|limit <n>   how MTU probes are answered
//   version [<a.b.c.d>]                   the version reported; heartbeats echoed from 3.0.870.30109
//   sys none|count|period [<n>]           own sent-count (every 100) or period reports
//   keepalive <ms>                        keepalive period after stream data (0: none)
//   echo on|off                           send every received stream frame back
//   trace on|off                          an event per datagram and frame
//   kcp on|off                            off: KCP datagrams dropped unread
// The device behind the links (every control message is reported as "event msg link= conv= seq=
// type= sub_type= len=", pings also with ping_seq= mtu= fill= zeros=; a login, report, game
// info, game save or save load, a device command with a payload (40001 to 40021) and an input
// event (10001 to 10012), also as
// "event request sub_type= ... link= seq= rx_ns=" with its decoded fields, texts in hex, and the
// CLOCK_MONOTONIC ns at which it was decoded (for latencies measured by another process of this
// machine); with trace on a received frame of up to 256 bytes also carries hex=):
//   login ok|silent|garble|refuse <code> [<hex>]     how the login (sub_type 1) is answered
//   answer <sub_type> default|ok|silent|garble|echo|empty|held|dropped|code <n> [<hex>]
//                                         answers by sub_type
//                                         (default: the answer message of the request's type
//                                         with code 0, a CommonRes for a command; a ping is
//                                         echoed; a game save or load gets a result naming
//                                         what it asked for; a screen query (40015) the
//                                         video's size;
//                                         a screenshot (40006) gets the pattern's picture last
//                                         drawn, with its marker, at the video's size, as a file
//                                         of the format asked (0 JPEG, 1 WebP, 2 PNG; JPEG for
//                                         any other);
//                                         ok <hex> scripts a sub_type's success, code <n> its
//                                         refusal (the same message with that code), empty an answer without payload,
//                                         garble and silent the rest; held keeps the answer
//                                         until "release", dropped loses the link that carried
//                                         the request, with "event dropped link= conv= sub_type=")
//   delay <ms>                            answers leave this much later
//   notify bs|media <sub_type> [<hex>]    push a notification
//   kickout [<type> [<count>]]            push kick-outs, count of them back to back
//   drop bs|media                         forget the link's latest conversation silently
//   video h264|hevc|none [<w> <h> <fps> [<slices> [<kbit/s>]]]   audio 20|60|none   frames <n>
//                                         (the encoder's rate: 2000 kbit/s unless given)
//   media-trace on|off                    an event per media frame sent (with its head's fields;
//                                         an audio packet's also with late_us, after its due time,
//                                         and held_us, the loop's CPU time handing a picture to
//                                         its encoder since then)
//   stop-stream
//   hold|release <sub_type>               answers of a sub_type wait until released (each then goes
//                                         to its own conversation when that still exists;
//                                         "ok release sent= gone=")
//   media-login default|ok|silent|garble|refuse <code>   a login on the media port, apart
//   video-hold on|off                     video frames due are skipped (link and audio go on)
//   rotation <n>                          the rotation of the next video heads
//   uplink camera|mic [<path>]            counts of the client's camera (20002) and microphone
//                                         (20003) heads and raw frames ("ok uplink heads= frames=
//                                         bytes="), each head also as "event uplink kind= ...";
//                                         with a path the raw frames are written there
// The test pattern carries its picture number in 16 blocks along the top edge; from the client's
// first touch move (10002) on, a magenta marker is drawn at the last point touched.
// Each video report (20005) is reported as "event report timestamp= video_timestamp= link=" and
// echoed as a stream report (20006).
// A media connect (20004) on the media link is answered, then StreamInfo (20001) and the
// stream follow: each frame as its head notification (20002/20003, stamped with
// CLOCK_MONOTONIC ms) then the raw frame (1046 Annex-B video, 1047 Opus). IDR (20002), mute
// (20003) and size (20006) requests act on the stream. Pictures are encoded beside the loop, one
// at a time, and sent once encoded (the audio due meanwhile goes on time, and first); a picture
// due while the one before is still being encoded is dropped.
// To the latest client:
//   send <type> [<hex>]     one frame          stream <hex>        raw stream bytes
//   sysmsg <type> [<hex>]   a system message   raw <hex>           one datagram as given
//   probe <length>          a kind-3 datagram  gen <type> <size> <count> [<seed>]   patterned frames
//   pace <type> <fps> <count> <size>[,<size>...] [<seed>]   frames stamped with their send time
//                           (video and audio on the stream once one is connected, each after its
//                           head; the first size of the list is the key frame of each round)
//   stats                   counters (datagrams and their bytes each way), digest of received
//                           frames, MTU
// The WebSocket port (one connection carries both links; "pace" and the device's messages go
// to the latest connection when it came over WebSocket, each raw frame after a head):
//   ws fragments <n>   ws close <code> [<hex>]   ws kickout [<type>]   ws pongs on|off   ws blob <n>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "sim_endpoint.h"

namespace {

template <typename T>
bool ParseNumber(const std::string& text, T& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;
    uint64_t seed = 1;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--bind" && has_value) {
            bind_address = argv[++i];
        } else if (arg == "--port" && has_value && ParseNumber(argv[i + 1], port)) {
            ++i;
        } else if (arg == "--seed" && has_value && ParseNumber(argv[i + 1], seed)) {
            ++i;
        } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            commands.push_back(arg.substr(2));
        } else if (!commands.empty() && arg.rfind("--", 0) != 0) {
            commands.back() += " " + arg;
        } else {
            std::fprintf(stderr, "device-sim: bad argument %s\n", arg.c_str());
            return 2;
        }
    }

    // Set once before any encode: the video and screenshot encoders run on threads of their own.
    av_log_set_level(AV_LOG_ERROR);
    devsim::Endpoint endpoint(seed);
    for (const auto& command : commands) {
        const std::string reply = endpoint.Command(command);
        if (reply.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "device-sim: --%s: %s\n", command.c_str(), reply.c_str());
            return 2;
        }
    }
    std::string error;
    if (!endpoint.Open(bind_address, port, error)) {
        std::fprintf(stderr, "device-sim: %s\n", error.c_str());
        return 1;
    }
    endpoint.Emit("listening port=" + std::to_string(endpoint.Port()));
    endpoint.Run(STDIN_FILENO);
    return 0;
}
