// The power and button micro-controller as a 16-bit shift slave on four GPIO
// lines. Select low starts an exchange and puts the reply's bit 15 on the
// data-in line; each rising clock edge samples the camera's data-out line and
// each falling edge after the first presents the next reply bit. At select
// high a complete frame whose low byte is the complement of its high byte is
// taken as a command: LED bits and the power-off request.
//
// The reply byte: bit 7 the button level (1 released), bit 6 0 while the
// battery charges, bits 5..0 a battery sample. It starts as mcuReply and
// follows the MCU script (mcu_at lines) as simulated time passes.
#pragma once

#include <cstdint>

#include "platform/board/BoardSettings.h"

namespace board {

class BoardClock;

struct McuCommand {
  bool blue = false, green = false, red = false;
  bool powerOff = false;
};

class McuModel {
public:
  // Idle lines; the reply (mcuReply and its complement, or mcuFrame) and an
  // absent MCU (mcuAbsent) are read from `settings` at each exchange.
  void Reset(const BoardSettings* settings, const BoardClock* clock);

  // The reply byte at this moment (start value changed by the script).
  uint8_t ReplyByte() const;
  // The button level of the script at this moment: 1 released, 0 pressed;
  // -1 when the script never sets it.
  int ScriptButton() const;

  void SetSelect(bool level);
  void SetMosi(bool level);
  void SetClock(bool level);
  bool Miso() const;

  // Called at select high; true when a valid command arrived.
  bool TakeCommand(McuCommand* command);

  int Exchanges() const { return exchanges_; }
  uint16_t LastFrame() const { return lastFrame_; }

private:
  const BoardSettings* settings_ = nullptr;
  const BoardClock* time_ = nullptr;
  uint16_t replyFrame_ = 0;
  bool select_ = true, mosi_ = true, clock_ = true;
  int bits_ = 0;
  uint16_t shiftIn_ = 0;
  bool miso_ = false;
  bool pending_ = false;
  uint16_t lastFrame_ = 0;
  int exchanges_ = 0;
};

}  // namespace board
