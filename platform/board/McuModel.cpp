/*
 * Plays the slave side of a bit-banged 16-bit exchange. SetSelect fixes the reply when select
 * falls, SetClock shifts both directions, and the rise of select stores a complete frame that
 * TakeCommand then checks and consumes. Reset must come first, as replies depend on the settings
 * and the clock it is given.
 */
#include "platform/board/McuModel.h"

#include "platform/board/BoardClock.h"

namespace board {
namespace {

// The latest script step of `kind` at or before `nowMs`; -1 when none.
int ScriptValue(const BoardSettings& s, McuScriptStep::Kind kind, uint64_t nowMs) {
  int value = -1;
  uint64_t latest = 0;
  for (const McuScriptStep& step : s.mcuScript) {
    if (step.kind != kind || step.atMs > nowMs) continue;
    // With equal times the later entry in the list wins, so the steps need not be sorted.
    if (value < 0 || step.atMs >= latest) {
      value = step.value;
      latest = step.atMs;
    }
  }
  return value;
}

}  // namespace

void McuModel::Reset(const BoardSettings* settings, const BoardClock* clock) {
  settings_ = settings;
  time_ = clock;
  replyFrame_ = 0;
  select_ = mosi_ = clock_ = true;
  bits_ = 0;
  shiftIn_ = 0;
  miso_ = false;
  pending_ = false;
  lastFrame_ = 0;
  exchanges_ = 0;
}

void McuModel::SetSelect(bool level) {
  if (select_ && !level) {  // exchange starts
    // The reply is fixed here, so a script step falling due during the exchange cannot mix two
    // values. A reply byte of 0xC5 is sent as 0xC53A.
    const uint8_t r = ReplyByte();
    replyFrame_ = settings_->mcuFrame >= 0 ? static_cast<uint16_t>(settings_->mcuFrame)
                                           : static_cast<uint16_t>((r << 8) | static_cast<uint8_t>(~r));
    bits_ = 0;
    shiftIn_ = 0;
    miso_ = (replyFrame_ & 0x8000) != 0;
  } else if (!select_ && level) {  // exchange ends
    if (bits_ == 16) {
      lastFrame_ = shiftIn_;
      pending_ = true;
      ++exchanges_;
    }
  }
  select_ = level;
}

void McuModel::SetMosi(bool level) { mosi_ = level; }

void McuModel::SetClock(bool level) {
  if (!select_) {
    // Bit 15 is already out since select fell, so a falling edge before the first sample must not
    // shift. After one sample, bit 14 follows.
    if (clock_ && !level && bits_ > 0 && bits_ < 16) {
      miso_ = (replyFrame_ >> (15 - bits_)) & 1;
    } else if (!clock_ && level && bits_ < 16) {
      shiftIn_ = static_cast<uint16_t>((shiftIn_ << 1) | (mosi_ ? 1 : 0));
      ++bits_;
    }
  }
  clock_ = level;
}

uint8_t McuModel::ReplyByte() const {
  uint8_t r = static_cast<uint8_t>(settings_->mcuReply);
  const uint64_t now = time_->ElapsedMs();
  const int button = ScriptValue(*settings_, McuScriptStep::Button, now);
  const int battery = ScriptValue(*settings_, McuScriptStep::Battery, now);
  const int charging = ScriptValue(*settings_, McuScriptStep::Charging, now);
  if (button >= 0) r = static_cast<uint8_t>((r & 0x7F) | (button ? 0x80 : 0));
  if (charging >= 0) r = static_cast<uint8_t>((r & 0xBF) | (charging ? 0 : 0x40));
  if (battery >= 0) r = static_cast<uint8_t>((r & 0xC0) | battery);
  return r;
}

int McuModel::ScriptButton() const {
  return ScriptValue(*settings_, McuScriptStep::Button, time_->ElapsedMs());
}

bool McuModel::Miso() const {
  if (settings_->mcuAbsent >= 0) {
    const int button = ScriptButton();
    return button >= 0 ? button != 0 : settings_->mcuAbsent != 0;
  }
  return miso_;
}

bool McuModel::TakeCommand(McuCommand* command) {
  if (!pending_ || settings_->mcuAbsent >= 0) {
    pending_ = false;
    return false;
  }
  pending_ = false;
  const uint8_t hi = static_cast<uint8_t>(lastFrame_ >> 8), lo = static_cast<uint8_t>(lastFrame_);
  // The frame 0xB24D passes, as 0x4D is the complement of 0xB2. It sets blue and red, and its low
  // five bits, 0x12, request power off.
  if (static_cast<uint8_t>(~hi) != lo) return false;
  command->blue = (hi & 0x80) != 0;
  command->green = (hi & 0x40) != 0;
  command->red = (hi & 0x20) != 0;
  command->powerOff = (hi & 0x1F) == 0x12;
  return true;
}

}  // namespace board
