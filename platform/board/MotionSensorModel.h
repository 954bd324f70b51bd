// The motion sensor as a bit-level I2C slave at address 0x68 on the SDA and
// SCL lines (GPIO 6.3, 6.4; open drain, pulled high when nobody drives).
//
// It sees START and STOP (SDA falling / rising while SCL is high), samples a
// bit at every rising SCL edge and changes its own SDA drive only while SCL is
// low: it acknowledges its address and every byte written to it and sends
// register bytes on reads until the master does not acknowledge. Registers
// follow motion/MotionRegisters.h: a register file, the motion processor's
// memory (the loaded image is kept and read back), and a FIFO that, once the
// processor runs, receives one packet per period carrying the quaternion of
// the settings. Faults: no acknowledge of the address; a FIFO that never holds
// a whole packet.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/board/BoardSettings.h"
#include "platform/board/motion/MotionRegisters.h"

namespace board {

class BoardClock;

class MotionSensorModel {
public:
  void Reset(const BoardSettings* settings, const BoardClock* clock);

  // The master's lines: SDA driven to a level or released; SCL level.
  void MasterSda(bool driven, bool level);
  void MasterScl(bool level);
  bool Sda() const;  // the bus level the master reads

  // Inspection.
  uint8_t Register(uint8_t reg) const { return regs_[reg]; }
  const std::vector<uint8_t>& Memory() const { return memory_; }
  // The orientation scalar, feature mask and packet rate the kit configured.
  int Orientation() const { return Word(motion::kDmpCfgOrientation); }
  int Features() const { return Word(motion::kDmpCfgFeatures); }
  int FifoRateHz() const { return motion::kDmpBaseRateHz / (1 + Word(motion::kDmpCfgFifoRateDiv)); }
  int SampleRateHz() const { return 1000 / (1 + regs_[motion::kRegSampleRateDiv]); }
  bool ProcessorRunning() const;
  int Transfers() const { return transfers_; }  // STARTs seen

private:
  enum class State { Idle, Address, Receive, AckOut, Send, AckIn };
  int Word(uint16_t address) const { return memory_[address] << 8 | memory_[address + 1]; }

  void Start();
  void Stop();
  void Rising();
  void Falling();
  void ByteReceived(uint8_t byte);
  void BeginSend();  // loads the next byte and puts its first bit on SDA
  uint8_t NextSendByte();
  void WriteRegister(uint8_t reg, uint8_t value);
  void ResetDevice();
  void ResetFifo();
  int FifoBytes();  // bytes waiting, after the packets due by now
  uint8_t FifoByte(uint64_t index) const;

  const BoardSettings* settings_ = nullptr;
  const BoardClock* clock_ = nullptr;
  bool sdaDriven_ = false, sdaLevel_ = true, scl_ = true, slaveLow_ = false;
  bool busSda_ = true;
  State state_ = State::Idle;
  int bits_ = 0;
  uint8_t shift_ = 0;
  bool reading_ = false;  // address byte had the read bit
  bool nextSend_ = false;
  bool firstData_ = false;  // the next written byte is the register address
  bool masterAck_ = false;
  uint8_t regPtr_ = 0;
  uint8_t regs_[128] = {};
  std::vector<uint8_t> memory_;
  uint16_t memPtr_ = 0;
  uint64_t fifoStartMs_ = 0;
  uint64_t fifoPopped_ = 0;
  int transfers_ = 0;
};

}  // namespace board
