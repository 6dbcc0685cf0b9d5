// libx265 keeps some of its encoder state past x265_encoder_close, and its worker threads sync
// through primitives ThreadSanitizer cannot see in an uninstrumented library: under the
// sanitizers those are the library's reports, not the program's. The same holds for the sound
// server's client library and Qt Multimedia's threads around it (and the connection Qt never frees
// when no sound server answers). libavcodec's slice threads clear their own buffers in parallel
// under FFmpeg's own hand-over, which the sanitizer reports as races inside the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libpulse.so\n"; }
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libx265.so\nrace:libx265.so\n"
           "called_from_lib:libpulse.so.0\ncalled_from_lib:libpulsecommon-16.1.so\nrace:libpulse.so.0\n"
           "race:libpulsecommon-16.1.so\nrace:libQt6Multimedia.so.6\nrace:libavcodec.so.59\n";
}
