// Why a link's last request failed, as far as the encoder link can tell. The link
// writes it on its failure paths only, so that a request that succeeds costs nothing here; the
// card layer turns it into the outcome that hosts read.
#ifndef ZT_LINK_REPORT_H
#define ZT_LINK_REPORT_H

#include <cstdint>

enum class LinkFault : uint8_t {
    kNone,
    kNoDriver,      // the driver library or one of its entry points is missing
    kNotConnected,  // no device is open on the link
    kDriver,        // a driver call failed (driverStatus), or a write went out short
    kTimeout,       // no complete answer within the wait
    kChecksum,      // wrong check byte, or a malformed or overlong frame
    kReaderStatus,  // the encoder's status byte was not 0 (readerStatus)
    kAnswerForm,    // an answer too short for its fields, or with a field out of range
};

struct LinkReport {
    LinkFault fault = LinkFault::kNone;
    unsigned char readerStatus = 0;
    int driverStatus = 0;

    void Note(LinkFault what) {
        fault = what;
        readerStatus = 0;
        driverStatus = 0;
    }
};

// One record per loaded library, like the command buffers.

#endif
