// The wire trace that ZTDESFIRE_TRACE switches on: one line per frame each way and one per
// host call, to stderr or to a file. It sits at the framing, so it sees the bytes on the wire
// and nothing else: keys and session keys only ever reach it enciphered.
//
// Line forms (time in milliseconds on a monotonic clock since the trace started):
//   ztdesfire     12.345 send 52 01 FC
//   ztdesfire     12.501 recv 00 01 00 ok
//   ztdesfire   8262.001 recv timeout
//   ztdesfire   8262.002 call FormatPICC -> 0 ZT_E_TIMEOUT: no complete answer within the wait
#ifndef ZT_WIRE_TRACE_H
#define ZT_WIRE_TRACE_H

#include <cstdio>

class WireTrace {
  public:
    // Reads ZTDESFIRE_TRACE once per process ("stderr" or "1", "stdout", in any case; unset,
    // empty or "0" is off; else a file path: one that cannot be opened is named once on stderr
    // and leaves the trace off). Every link calls it when it is made, before its first frame.
    static void Start();
    // The one test that the traffic pays while the trace is off.
    static bool On() { return s_sink != nullptr; }

    // A frame as it went out; `written` says whether the driver took all of it.
    static void Sent(const unsigned char *payload, unsigned length, bool written);
    // A frame as it came in, with the receive's outcome ("ok", "bad check", ...); length 0 and
    // outcome "timeout" for none.
    static void Received(const unsigned char *payload, unsigned length, const char *outcome);
    // A free line after the time stamp, e.g. a host call and its result.
    static void Note(const char *text);

  private:
    static void Frame(const char *direction, const unsigned char *payload, unsigned length,
                      const char *outcome);
    static std::FILE *s_sink;
};

#endif
