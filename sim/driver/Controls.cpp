// The controls of SimControl.h: what tests use to set the simulated encoders up, to look into
// them and to inject faults. Each holds the whole simulator (its lock and every device's), so
// that no driver call is part-way on any device while a control looks or changes.
#include <stdint.h>

#include <cstring>

#include "Card.h"
#include "Settings.h"
#include "SimClock.h"
#include "SimControl.h"
#include "Simulator.h"

namespace {

using ztsim::Device;

// The device's record, or null when the number is out of range.
Device *Target(ztsim::Simulator &sim, int device) {
    return sim.Valid(device) ? &sim.devices[device] : nullptr;
}

}  // namespace

extern "C" {

void sim_reset(void) {
    ZTSIM_LOCKED;
    sim.Reset();
}

void sim_reload_environment(void) {
    ZTSIM_LOCKED;
    sim.Reset();
    sim.trace = false;
    ztsim::ApplyEnvironment(sim);
}

void sim_clear_devices(void) {
    ZTSIM_LOCKED;
    sim.ClearDevices();
}

int sim_add_device(const char *description, const char *serial) {
    ZTSIM_LOCKED;
    return sim.AddDevice(description, serial);
}

int sim_device_count(void) {
    ZTSIM_LOCKED;
    return static_cast<int>(sim.deviceCount);
}

int sim_device_is_open(int device) {
    ZTSIM_LOCKED;
    const Device *target = Target(sim, device);
    return target != nullptr && target->open ? 1 : 0;
}

unsigned sim_open_count(int device) {
    ZTSIM_LOCKED;
    const Device *target = Target(sim, device);
    return target != nullptr ? target->openCount : 0;
}

unsigned sim_close_count(int device) {
    ZTSIM_LOCKED;
    const Device *target = Target(sim, device);
    return target != nullptr ? target->closeCount : 0;
}

void sim_unplug(int device, int away) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target == nullptr) {
        return;
    }
    target->away = away != 0;
    if (target->away) {
        target->line.Clear();
        target->encoder.DropPartialRequest();
    }
}

void sim_replug_after_listings(int device, unsigned listings) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->replugAfterListings = listings;
    }
}

void sim_set_scripted(int device, int scripted) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->scripted = scripted != 0;
    }
}

void sim_script_answer(int device, const unsigned char *bytes, unsigned length) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->script.Add(bytes, length, false);
    }
}

void sim_script_frame(int device, const unsigned char *payload, unsigned length) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target != nullptr && length <= ztsim::Line::kMaxFramePayload) {
        target->script.Add(payload, length, true);
    }
}

void sim_push_rx(int device, const unsigned char *bytes, unsigned length) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target != nullptr && (bytes != nullptr || length == 0)) {
        target->line.Push(bytes, length);
    }
}

unsigned sim_rx_pending(int device) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    return target != nullptr ? target->line.Waiting() : 0;
}

unsigned sim_written(int device, unsigned char *out, unsigned capacity) {
    ZTSIM_LOCKED;
    const Device *target = Target(sim, device);
    return target != nullptr ? target->writes.Bytes(out, capacity) : 0;
}

unsigned sim_write_at(int device, unsigned index, unsigned char *out, unsigned capacity) {
    ZTSIM_LOCKED;
    const Device *target = Target(sim, device);
    return target != nullptr ? target->writes.Write(index, out, capacity) : 0;
}

unsigned sim_write_count(int device) {
    ZTSIM_LOCKED;
    const Device *target = Target(sim, device);
    return target != nullptr ? target->writes.WriteCount() : 0;
}

void sim_clear_log(void) {
    ZTSIM_LOCKED;
    sim.ClearLogs();
}

unsigned sim_call_log(char *out, unsigned capacity) {
    ZTSIM_LOCKED;
    return sim.log.Copy(out, capacity);
}

unsigned sim_call_count(const char *function) {
    ZTSIM_LOCKED;
    return sim.calls.Count(function);
}

unsigned sim_endless_reads(void) {
    ZTSIM_LOCKED;
    return sim.endlessReads;
}

void sim_fail_call(const char *function, unsigned skip, unsigned times, uint32_t status) {
    ZTSIM_LOCKED;
    sim.calls.Fail(function, skip, times, status);
}

void sim_set_silent(int device, int silent) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->line.SetSilent(silent != 0);
    }
}

void sim_set_read_chunk(int device, unsigned bytes) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->line.SetReadChunk(bytes);
    }
}

void sim_set_hold_frames(int device, int hold) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->line.SetHoldFrames(hold != 0);
    }
}

void sim_set_splits(int device, const unsigned *offsets, unsigned count) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target != nullptr && (offsets != nullptr || count == 0)) {
        target->line.SetSplits(offsets, count);
    }
}

void sim_late_answer(int device, int after_requests, unsigned extra_ms) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->lateAfter = after_requests < 0 ? -1 : after_requests;
        target->lateMs = after_requests < 0 ? 0 : extra_ms;
    }
}

void sim_set_short_write(int device, unsigned bytes) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->shortWrite = bytes;
    }
}

void sim_corrupt_checksum(int device, unsigned count) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->line.CorruptChecksums(count);
    }
}

void sim_flip_card_byte(int device, unsigned after, int index) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->encoder.FlipCardAnswerByte(after, index);
    }
}

void sim_set_card_answer_filter(int device, sim_card_answer_filter filter, void *context) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->encoder.SetCardAnswerFilter(filter, context);
    }
}

void sim_stray_bytes(int device, const unsigned char *bytes, unsigned length) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target != nullptr && (bytes != nullptr || length == 0)) {
        target->line.AddStray(bytes, length);
    }
}

void sim_set_latency_ms(unsigned milliseconds) {
    ZTSIM_LOCKED;
    sim.latencyMs = milliseconds;
}

void sim_set_clock(uint32_t (*now_ms)(void), void (*advance_ms)(uint32_t)) {
    ZTSIM_LOCKED;
    ztsim::SimClock::Use(now_ms, advance_ms);
}

void sim_set_trace(int on) {
    ZTSIM_LOCKED;
    sim.trace = on != 0;
}

void sim_card_present(int device, int present) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->encoder.SetCardPresent(present != 0);
    }
}

void sim_card_remove_after(int device, int frames) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->encoder.RemoveCardAfter(frames);
    }
}

void sim_card_mute_after(int device, int frames) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->encoder.MuteCardAfter(frames);
    }
}

void sim_encoder_reset_after(int device, int requests) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->encoder.ResetAfter(requests);
    }
}

void sim_card_factory(int device) {
    ZTSIM_LOCKED;
    if (Device *target = Target(sim, device)) {
        target->encoder.GetCard().Factory();
    }
}

void sim_card_set_uid(int device, const unsigned char *uid, unsigned length) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target != nullptr && uid != nullptr) {
        target->encoder.GetCard().SetUid(uid, length);
    }
}

int sim_card_file(int device, const char *path) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target == nullptr) {
        return 0;
    }
    ztsim::Card &card = target->encoder.GetCard();
    if (path == nullptr || path[0] == '\0') {
        card.ForgetFile();
        return 1;
    }
    return card.UseFile(path) ? 1 : 0;
}

int sim_card_set_version(int device, const char *generation) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    ztsim::Card::Generation parsed = ztsim::Card::Generation::Ev1;
    if (target == nullptr || !ztsim::Card::ParseGeneration(generation, &parsed)) {
        return 0;
    }
    target->encoder.GetCard().SetGeneration(parsed);
    return 1;
}

void sim_card_random_uid(int device, int on) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target != nullptr) {
        target->encoder.GetCard().SetRandomUid(on != 0);
    }
}

int sim_card_has_application(int device, uint32_t aid) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    return target != nullptr && target->encoder.GetCard().HasApplication(aid) ? 1 : 0;
}

int sim_card_get_key(int device, uint32_t aid, unsigned keyNo, unsigned char *key16) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    return target != nullptr && key16 != nullptr &&
                   target->encoder.GetCard().GetKey(aid, keyNo, key16)
               ? 1
               : 0;
}

int sim_card_set_key(int device, uint32_t aid, unsigned keyNo, const unsigned char *key16) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    return target != nullptr && key16 != nullptr &&
                   target->encoder.GetCard().SetKey(aid, keyNo, key16)
               ? 1
               : 0;
}

int sim_card_key_settings(int device, uint32_t aid) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    return target != nullptr ? target->encoder.GetCard().KeySettings(aid) : -1;
}

int sim_card_file_settings(int device, uint32_t aid, unsigned fileNo, unsigned *commSettings,
                           unsigned *accessRights, uint32_t *size) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    unsigned communication = 0, access = 0;
    uint32_t fileSize = 0;
    if (target == nullptr || !target->encoder.GetCard().GetFileSettings(aid, fileNo, &communication,
                                                                        &access, &fileSize)) {
        return 0;
    }
    if (commSettings != nullptr) *commSettings = communication;
    if (accessRights != nullptr) *accessRights = access;
    if (size != nullptr) *size = fileSize;
    return 1;
}

long sim_card_file_data(int device, uint32_t aid, unsigned fileNo, unsigned char *out,
                        unsigned capacity) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target == nullptr) {
        return -1;
    }
    return target->encoder.GetCard().FileData(aid, fileNo, out, out != nullptr ? capacity : 0);
}

int sim_card_auth_key(int device) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    return target != nullptr ? target->encoder.GetCard().AuthenticatedKey() : -1;
}

unsigned sim_last_plaintext(int device, unsigned char command, unsigned char *out,
                            unsigned capacity) {
    ZTSIM_LOCKED;
    Device *target = Target(sim, device);
    if (target == nullptr) {
        return 0;
    }
    return target->encoder.GetCard().LastPlaintext(command, out, out != nullptr ? capacity : 0);
}

}  // extern "C"
