// Control interface of the simulated driver library (libftd2xx.so / Ftd2xx.dll).
//
// The simulated library exports the twelve driver functions that the card library binds, and
// FT_SetChars (which the build's variant in sim/nosetchars lacks, as older drivers do), and
// these controls beside them. Tests reach the controls by loading the same library (the loader
// hands back the instance that the card library uses) and looking the functions up by name;
// SimLink in tests/support does that. Users and the demo set the simulator up through
// environment settings instead (ZTSIM_*, see the README).
//
// Devices are numbered from 0 in listing order. Every control is safe to call at any time;
// out-of-range device numbers are ignored (or answer 0).
#ifndef ZT_SIM_CONTROL_H
#define ZT_SIM_CONTROL_H

#include <stdint.h>

#if defined(_WIN32)
#define ZTSIM_API __declspec(dllexport)
#else
#define ZTSIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Driver statuses the simulator hands out (the vendor's published values).
enum {
    ZTSIM_FT_OK = 0,
    ZTSIM_FT_INVALID_HANDLE = 1,
    ZTSIM_FT_DEVICE_NOT_FOUND = 2,
    ZTSIM_FT_DEVICE_NOT_OPENED = 3,
    ZTSIM_FT_IO_ERROR = 4,
    ZTSIM_FT_INSUFFICIENT_RESOURCES = 5,
    ZTSIM_FT_INVALID_PARAMETER = 6
};

// --- the whole simulator -------------------------------------------------------------------

// Back to the defaults: one encoder ("ZT Card Encoder", serial "ZT000001") in model mode with
// a factory-fresh card in its field, no faults, no latency, empty logs, no card file.
ZTSIM_API void sim_reset(void);
// Back to the defaults, then the ZTSIM_* environment settings read again as at load (bad
// values are named on stderr and replaced by their defaults). For tests of those settings.
ZTSIM_API void sim_reload_environment(void);

// --- devices ---------------------------------------------------------------------------------

ZTSIM_API void sim_clear_devices(void);
// Adds an attached encoder; returns its number, or -1 when the simulator is full (32).
ZTSIM_API int sim_add_device(const char *description, const char *serial);
ZTSIM_API int sim_device_count(void);
// 1 while the device is open through FT_Open/FT_OpenEx.
ZTSIM_API int sim_device_is_open(int device);
// How often the device has been opened and closed since the last reset.
ZTSIM_API unsigned sim_open_count(int device);
ZTSIM_API unsigned sim_close_count(int device);
// The device goes away (1) or comes back (0): while away every driver call on its handle
// fails with FT_IO_ERROR and nothing it had queued is delivered.
ZTSIM_API void sim_unplug(int device, int away);
// An unplugged device comes back once `listings` further FT_ListDevices calls have been
// answered (0: disarmed): an encoder plugged in while a host lists, between the count and
// the listing, or between the two listings.
ZTSIM_API void sim_replug_after_listings(int device, unsigned listings);

// --- answers ---------------------------------------------------------------------------------

// Model mode (the default) answers every request with the simulated encoder and card.
// Scripted mode answers each completed FT_Write with the next scripted answer, if any.
ZTSIM_API void sim_set_scripted(int device, int scripted);
// Queues raw bytes (a whole framed answer, or anything) to be released into the receive
// queue by the next FT_Write that has not been answered yet, in order.
ZTSIM_API void sim_script_answer(int device, const unsigned char *bytes, unsigned length);
// Convenience: frames payload with DLE STX ... check byte DLE ETX and scripts it.
ZTSIM_API void sim_script_frame(int device, const unsigned char *payload, unsigned length);
// Puts bytes into the driver's read buffer at once, past the bridge's packets and timer.
ZTSIM_API void sim_push_rx(int device, const unsigned char *bytes, unsigned length);
// Bytes the encoder has sent that the host has not read: those the driver holds and those still
// on their way through the bridge (answers the encoder has not sent yet do not count).
ZTSIM_API unsigned sim_rx_pending(int device);

// --- logs ------------------------------------------------------------------------------------

// Every byte the host wrote to the device since the last clear; returns the total count
// (which may exceed capacity; only capacity bytes are copied).
ZTSIM_API unsigned sim_written(int device, unsigned char *out, unsigned capacity);
// The bytes of the index-th FT_Write call since the last clear; returns its length.
ZTSIM_API unsigned sim_write_at(int device, unsigned index, unsigned char *out, unsigned capacity);
// Number of FT_Write calls since the last clear.
ZTSIM_API unsigned sim_write_count(int device);
// Empties the byte log and the call log, with the call counts and the count of endless reads.
ZTSIM_API void sim_clear_log(void);
// The call log as text, one call per line, e.g.
//   FT_OpenEx("ZT000001", 1) = 0
//   FT_SetTimeouts(300, 300) = 0
// Handles are not printed. Runs of identical consecutive lines (polls of an empty queue) are
// kept once with " x<count>" appended. Returns the length of the whole text (which may exceed
// capacity); the copy is always terminated when capacity > 0.
ZTSIM_API unsigned sim_call_log(char *out, unsigned capacity);
// How often a driver function (by name, e.g. "FT_Write") was called since the last clear.
ZTSIM_API unsigned sim_call_count(const char *function);
// FT_Read calls since the last clear that the vendor's driver would never have returned from:
// no read timeout was set yet and fewer bytes than asked for could still arrive. The simulator
// returns them with what there is; a host that makes one hangs on a real encoder.
ZTSIM_API unsigned sim_endless_reads(void);

// --- faults ----------------------------------------------------------------------------------

// The call of `function` that comes after `skip` further calls of it fails with `status`
// (and does nothing else), `times` times in a row (0 clears the knob for that function).
ZTSIM_API void sim_fail_call(const char *function, unsigned skip, unsigned times, uint32_t status);
// Answers are swallowed: writes succeed, nothing ever arrives (1), or normal again (0).
ZTSIM_API void sim_set_silent(int device, int silent);
// At most `bytes` bytes are reported by FT_GetQueueStatus and returned by one FT_Read
// (0: no limit).
ZTSIM_API void sim_set_read_chunk(int device, unsigned bytes);
// Each later frame of a multi-frame answer is sent only once the host has read the line empty
// (1), as an encoder that waits for the host would, or back to back as a real one does (0).
ZTSIM_API void sim_set_hold_frames(int device, int hold);
// A read never takes bytes across these offsets of each request's answers (counted from the
// first byte of its first answer), so the host meets the answers cut exactly there. Offsets
// ascending, at most 16; count 0 clears them.
ZTSIM_API void sim_set_splits(int device, const unsigned *offsets, unsigned count);
// After `after_requests` more answered requests (0: the next one), the answers to the next
// request arrive `extra_ms` later than the latency: after the host's wait when it is long
// enough. A negative count clears it.
ZTSIM_API void sim_late_answer(int device, int after_requests, unsigned extra_ms);
// FT_Write reports at most `bytes` written and takes only those (0: no limit).
ZTSIM_API void sim_set_short_write(int device, unsigned bytes);
// The next `count` answers get their check byte inverted.
ZTSIM_API void sim_corrupt_checksum(int device, unsigned count);
// The card answer that comes after the next `after` ones arrives with the lowest bit of its
// data byte `index` flipped (0: the first byte after the card's status; nothing when the answer
// is shorter), under a correct check byte: a MAC or a cryptogram changed on the air. An index
// of -1 cancels.
ZTSIM_API void sim_flip_card_byte(int device, unsigned after, int index);
// Every later card answer passes through `filter` before the encoder frames it (null: none
// again; sim_reset clears it): `answer` holds the card's status and data, `length` bytes in
// room for `capacity`, and the filter returns the length of what it leaves there (at most
// `capacity`), as a card or a line that changes answers would. The card itself has acted on
// the request by then. It runs inside the simulator's lock, so it must call no control.
typedef unsigned (*sim_card_answer_filter)(void *context, unsigned char *answer, unsigned length,
                                           unsigned capacity);
ZTSIM_API void sim_set_card_answer_filter(int device, sim_card_answer_filter filter, void *context);
// These bytes are delivered just before the next answer.
ZTSIM_API void sim_stray_bytes(int device, const unsigned char *bytes, unsigned length);
// Each answer leaves the encoder this many milliseconds after its request was written (the
// bridge's packets and latency timer come on top, as on the real line).
ZTSIM_API void sim_set_latency_ms(unsigned milliseconds);
// The simulator's time from a test's millisecond counter (which it reads without moving it on)
// and a function that moves the counter on, so that answer latency, the bridge's latency timer
// and read timeouts pass in step with the test's clock; a read that waits moves the counter on
// instead of sleeping. Null: the steady clock again. Time never runs backwards for the
// simulator, whatever the counter does.
ZTSIM_API void sim_set_clock(uint32_t (*now_ms)(void), void (*advance_ms)(uint32_t));
// Frames both ways are printed to stderr (1) or not (0).
ZTSIM_API void sim_set_trace(int on);

// --- the encoder model -----------------------------------------------------------------------

// A card in the field of the device's encoder (1) or an empty field (0).
ZTSIM_API void sim_card_present(int device, int present);
// The card leaves the field once it has answered `frames` more card frames (0: the next card
// frame finds no card); it stays away until sim_card_present puts it back. Negative: cleared.
ZTSIM_API void sim_card_remove_after(int device, int frames);
// The card stops answering once it has answered `frames` more card frames: the encoder reports
// that no card answered until the card is activated again. Negative: cleared.
ZTSIM_API void sim_card_mute_after(int device, int frames);
// The encoder restarts once it has answered `requests` more requests: the next request is lost,
// and the card must be activated again. Negative: cleared.
ZTSIM_API void sim_encoder_reset_after(int device, int requests);
// The card of the device's encoder becomes factory-fresh: no applications, PICC master key
// 16 zero bytes (single DES), key settings 0x0F, UID 04 5A 3B 12 C4 80 01 (7 bytes).
ZTSIM_API void sim_card_factory(int device);
ZTSIM_API void sim_card_set_uid(int device, const unsigned char *uid, unsigned length);
// Keeps the card's contents in this file: loaded now (when it exists) and saved after every
// change. Null or empty: no file.
ZTSIM_API int sim_card_file(int device, const char *path);
// The generation whose version answer the card gives: "EV1" (the default), "EV2" or "EV3",
// in any case; returns 0, with the card unchanged, for anything else.
ZTSIM_API int sim_card_set_version(int device, const char *generation);
// The card shows a random identifier at activation (1: 4 bytes, 0x08 (0x80 on an EV1) and three
// drawn at each activation; its own UID then only through GetCardUID) or its UID (0, the
// default).
ZTSIM_API void sim_card_random_uid(int device, int on);

// --- looking into the card -------------------------------------------------------------------

// 1 when the application exists (aid least significant byte first, as on the card link).
ZTSIM_API int sim_card_has_application(int device, uint32_t aid);
// Copies a key of an application (aid 0: the card level) into key16; returns 1 when it exists.
ZTSIM_API int sim_card_get_key(int device, uint32_t aid, unsigned keyNo, unsigned char *key16);
// Sets a key directly (for tests that need a card in a given state).
ZTSIM_API int sim_card_set_key(int device, uint32_t aid, unsigned keyNo,
                               const unsigned char *key16);
// Key settings byte of an application (aid 0: card level), or -1.
ZTSIM_API int sim_card_key_settings(int device, uint32_t aid);
// Settings of a file: returns 1 when it exists.
ZTSIM_API int sim_card_file_settings(int device, uint32_t aid, unsigned fileNo,
                                     unsigned *commSettings, unsigned *accessRights,
                                     uint32_t *size);
// Copies up to capacity bytes of a file's contents; returns the file's size, or -1.
ZTSIM_API long sim_card_file_data(int device, uint32_t aid, unsigned fileNo, unsigned char *out,
                                  unsigned capacity);
// The authenticated key number, or -1 when the card is not authenticated.
ZTSIM_API int sim_card_auth_key(int device);
// The last plaintext that the card deciphered for an enciphered command (0x54, 0xC4, 0x5F);
// returns its length, or 0 when there was none.
ZTSIM_API unsigned sim_last_plaintext(int device, unsigned char command, unsigned char *out,
                                      unsigned capacity);

#ifdef __cplusplus
}
#endif

#endif
