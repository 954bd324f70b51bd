// The motion sensor (I2C address 0x68) on the two-line bus that the program
// drives itself on GPIO 6.3 (SDA) and 6.4 (SCL), and the tilt angles taken
// from its motion processor's quaternion.
#pragma once

#include <cstdint>

// Line modes of the bit-level operations: 8 SDA, 16 SCL, 24 both; any other
// mode does nothing.
constexpr uint8_t kTorvI2cSda = 8, kTorvI2cScl = 16, kTorvI2cBoth = 24;

void TorvI2cLow(uint8_t mode);
void TorvI2cHigh(uint8_t mode);
uint8_t TorvI2cReadBit();  // SDA as input: 0 or 1
void TorvI2cDelay();
void TorvI2cStartBit();
void TorvI2cStopBit();
void TorvI2cWriteByte(uint8_t data);
uint8_t TorvI2cReadByte();
uint8_t TorvI2cReadAck();              // 1 acknowledged, 0 not
void TorvI2cWriteAck(uint8_t finish);  // non-zero: not-acknowledge

// Register write and read of the sensor. Write: 0, -1 address, -2 register,
// -3 data byte not acknowledged. Read: 0, -1 0xD0, -2 register, -3 0xD1 not
// acknowledged. Each transfer holds the bus's lock; it always ends with STOP.
int TorvI2cWrite(uint8_t regAddr, uint8_t dataLen, const uint8_t* data);
int TorvI2cRead(uint8_t regAddr, uint8_t dataLen, uint8_t* data);
// The kit's wait.
void delay_ms(unsigned long ms);

// Starts the sensor and its motion processor: 0 ready, -1..-9 the failing step.
int TorvInitAngle();
// Tilt from the quaternion: pitch into *vertexX, roll into *vertexY, radians
// x 1e8 truncated toward zero. 0, or -1 after ten attempts without a
// quaternion (outputs untouched).
int TorvReadAngle(int32_t* vertexX, int32_t* vertexY);
// The two angles of a quaternion (w, x, y, z in Q30).
void TorvQuatToAngles(const long* quat, int32_t* vertexX, int32_t* vertexY);
