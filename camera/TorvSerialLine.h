// The USB-serial line of the remote control: open, line settings, receive,
// send and close on a terminal device (the CP210x dongle's "/dev/ttyUSB0").
// Every function logs its failure and returns -1.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

// Opens `path` for reading and writing, not as the controlling terminal, and
// switches it to blocking reads. The descriptor, or -1 after "Can't Open
// Serial Device" or "Serial fcntl error!".
int HI_Serial_Open(const char* path);
// Line settings in raw mode (no echo, no line editing, no signal characters,
// no CR translation, no output processing; a read returns once 16 bytes have
// arrived or 0.1 s after the last byte). speed 115200, 19200, 9600, 4800,
// 2400, 1200 or 300; flowCtrl 0 none, 1 hardware; dataBits 5..8; stopBits 1
// or 2; parity 'N', 'O', 'E' or 'S' in either case. Anything else fails with
// -1 and leaves the line as it was. Pending input is discarded and the
// settings take effect at once. 0, or -1 ("Serial tcgetattr error!",
// "Serial tcsetattr error!").
int HI_Serial_Set(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity);
// The settings above applied to `t`; false (t unchanged) for a value outside them.
bool TorvSerialTermios(struct termios* t, int speed, int flowCtrl, int dataBits, int stopBits, int parity);
int HI_Serial_Init(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity);
// Waits up to 30 s for data, then reads at most `size` bytes. The bytes read;
// -1 with errno ETIMEDOUT after "Serial haven't data receive!" when none
// came, or -1 with the read's errno when the device failed.
int HI_Serial_Recv(int fd, uint8_t* buf, size_t size);
// Writes the bytes; on a short write discards the pending output and
// returns -1. Else the length.
int HI_Serial_Send(int fd, const uint8_t* data, size_t length);
// Closes a descriptor above 0.
void HI_Serial_Close(int fd);
