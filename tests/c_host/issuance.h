/* A host of the C interface written in C alone, without the C library, so that the same code
 * runs in a hosted program (hosted_main.c) and in a Windows program that calls kernel32 and
 * nothing else (freestanding_main.c). It talks to device 0 of the simulated driver. */
#ifndef ZT_C_HOST_ISSUANCE_H
#define ZT_C_HOST_ISSUANCE_H

/* Receives each line the checks print, terminated, without a line break. */
typedef void (*zt_line_writer)(const char *line);

/* A whole issuance through the C interface: list, connect, activate, format, application, data
 * file, payload written and read back, key changed and used; then the wrong key refused with the
 * card's status and text; an AES application's enciphered file written and read back whole, a
 * buffer too small for it refused, and the card's own UID. Returns the number of failed checks. */
int zt_run_issuance(zt_line_writer write_line);

/* What the interface refuses before any traffic: null handles and outputs, short buffers, key
 * and identifier lengths, a device text that is not UTF-8; and the texts of the codes. Returns
 * the number of failed checks. */
int zt_run_argument_checks(zt_line_writer write_line);

#endif
