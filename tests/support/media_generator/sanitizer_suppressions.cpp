// libx265 keeps some of its encoder state past x265_encoder_close, and its worker threads sync
// through primitives ThreadSanitizer cannot see in an uninstrumented library: under the
// sanitizers those are the library's reports, not the program's. The sound server's client
// library is the same: its threads hand packets to each other through lock-free pools the
// sanitizer cannot see, so the calls it makes itself (memcpy, malloc, close) are not watched. No
// `race:` entry names it or Qt Multimedia: such an entry matches a report with any of their frames
// in either stack, and would hide a race in our sink's feed or camera sink called from them. The
// connection Qt never frees when no sound server answers is their leak, not ours. libavcodec's
// slice threads clear their own buffers in parallel under FFmpeg's own hand-over, which the
// sanitizer reports as races inside the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpulse.so\n"; }
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libx265.so\nrace:libx265.so\n"
           "called_from_lib:libpulse.so.0\ncalled_from_lib:libpulsecommon-16.1.so\n"
           "race:libavcodec.so.59\n";
}
