// ztdesfire-nfc-bridge: an NXP PN532 on a pseudo-terminal, in front of the encoder's card
// exchange. A host library's PN532 UART driver connects to the terminal's path as to a PN532
// on a serial port; the card it lists and the commands it sends to it go to the card in the
// encoder's field, through the encoder's activation and its card exchange.
//
//   ztdesfire-nfc-bridge [--serial SN] [--fresh-card-per-open] [--link PATH] [--trace]
//
// The frames and commands are those of the PN532 User Manual (NXP UM0701-02).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EncoderCardLink.h"
#include "Pn532Emulator.h"
#include "Pn532Frames.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void Stop(int) {
    g_stop = 1;
}

struct Options {
    std::string serial;
    std::string link;
    bool freshCardPerOpen = false;
    bool trace = false;
};

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: ztdesfire-nfc-bridge [--serial SN] [--fresh-card-per-open] [--link PATH] "
                 "[--trace]\n"
                 "  Emulates a PN532 on a pseudo-terminal and prints its connection string\n"
                 "  (pn532_uart:/dev/pts/N) once it is ready; hosts reach the card in the\n"
                 "  encoder's field through it.\n"
                 "  --serial SN            the encoder with this serial number (default: the "
                 "first)\n"
                 "  --fresh-card-per-open  the simulated card becomes factory-fresh whenever a "
                 "host\n"
                 "                         opens the terminal (the simulated encoder only)\n"
                 "  --link PATH            a symbolic link to the terminal, made once it is "
                 "ready\n"
                 "  --trace                the frames on stderr\n");
}

bool ParseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--serial" && i + 1 < argc) {
            options.serial = argv[++i];
        } else if (option == "--link" && i + 1 < argc) {
            options.link = argv[++i];
        } else if (option == "--fresh-card-per-open") {
            options.freshCardPerOpen = true;
        } else if (option == "--trace") {
            options.trace = true;
        } else if (option == "--help" || option == "-h") {
            Usage(stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "ztdesfire-nfc-bridge: unknown option %s\n", option.c_str());
            Usage(stderr);
            return false;
        }
    }
    return true;
}

void Trace(const Options &options, const char *direction, const std::vector<unsigned char> &bytes) {
    if (!options.trace) {
        return;
    }
    std::fprintf(stderr, "%s", direction);
    for (unsigned char byte : bytes) {
        std::fprintf(stderr, " %02X", byte);
    }
    std::fprintf(stderr, "\n");
}

// The terminal is non-blocking: a host that stops reading makes the write give up after a
// second instead of holding the bridge.
bool WriteAll(int fd, const std::vector<unsigned char> &bytes) {
    constexpr int kWriteWaitMs = 1000;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote >= 0) {
            done += static_cast<size_t>(wrote);
            continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd room = {fd, POLLOUT, 0};
        if (errno == EAGAIN && poll(&room, 1, kWriteWaitMs) <= 0) {
            return false;
        }
    }
    return true;
}

// The terminal's master side, in raw mode, and the path a host opens.
int OpenTerminal(std::string &path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return -1;
    }
    const char *name = ptsname(master);
    if (name == nullptr) {
        close(master);
        return -1;
    }
    path = name;
    termios settings{};
    if (tcgetattr(master, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
    return master;
}

// The link is made under another name and moved into place, so that whoever waits for it
// finds it whole.
bool MakeLink(const std::string &target, const std::string &link) {
    const std::string building = link + ".new";
    unlink(building.c_str());
    return symlink(target.c_str(), building.c_str()) == 0 &&
           rename(building.c_str(), link.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    nfcbridge::EncoderCardLink encoder;
    const std::string failure = encoder.Open(options.serial);
    if (!failure.empty()) {
        std::fprintf(stderr, "ztdesfire-nfc-bridge: %s\n", failure.c_str());
        return 1;
    }
    if (options.freshCardPerOpen && !encoder.CanMakeCardFresh()) {
        std::fprintf(stderr,
                     "ztdesfire-nfc-bridge: --fresh-card-per-open needs the simulated encoder; "
                     "a real card keeps its contents\n");
        return 2;
    }
    std::string path;
    const int master = OpenTerminal(path);
    if (master < 0) {
        std::perror("ztdesfire-nfc-bridge: pseudo-terminal");
        return 1;
    }
    std::signal(SIGINT, Stop);
    std::signal(SIGTERM, Stop);
    std::signal(SIGPIPE, SIG_IGN);
    if (!options.link.empty() && !MakeLink(path, options.link)) {
        std::perror("ztdesfire-nfc-bridge: link");
        return 1;
    }
    std::printf("pn532_uart:%s\n", path.c_str());
    std::fflush(stdout);

    nfcbridge::Pn532Emulator chip(encoder);
    nfcbridge::Pn532FrameReader reader;
    std::vector<unsigned char> lastAnswer;
    bool hostThere = false;
    while (g_stop == 0) {
        pollfd watch = {master, POLLIN, 0};
        if (poll(&watch, 1, 100) < 0) {
            continue;  // a signal: g_stop tells
        }
        if ((watch.revents & POLLHUP) != 0 && (watch.revents & POLLIN) == 0) {
            // No host holds the terminal.
            if (hostThere) {
                hostThere = false;
                chip.Reset();
                reader = nfcbridge::Pn532FrameReader();
            }
            usleep(10000);
            continue;
        }
        if (!hostThere) {
            hostThere = true;
            if (options.freshCardPerOpen) {
                encoder.MakeCardFresh();
            }
        }
        if ((watch.revents & POLLIN) == 0) {
            continue;
        }
        unsigned char bytes[512];
        const ssize_t got = read(master, bytes, sizeof bytes);
        if (got <= 0) {
            continue;
        }
        reader.Feed(bytes, static_cast<size_t>(got));
        nfcbridge::HostFrame frame;
        while (reader.Next(frame)) {
            if (frame.kind == nfcbridge::FrameKind::kNack) {
                WriteAll(master, lastAnswer);
                continue;
            }
            if (frame.kind != nfcbridge::FrameKind::kCommand) {
                continue;  // an abort, or a frame the chip cannot read: nothing to answer
            }
            Trace(options, "host>", frame.body);
            const std::vector<unsigned char> body = chip.Answer(frame.body);
            Trace(options, "chip<", body);
            lastAnswer =
                body.empty() ? nfcbridge::SyntaxErrorFrame() : nfcbridge::AnswerFrame(body);
            WriteAll(master, nfcbridge::AckFrame());
            WriteAll(master, lastAnswer);
        }
    }
    if (!options.link.empty()) {
        unlink(options.link.c_str());
    }
    close(master);
    return 0;
}
