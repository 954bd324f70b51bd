/*
 * Plays the sensor's side of an I2C bus, one line change at a time. MasterSda turns SDA edges into
 * START and STOP, while MasterScl samples bits on a rising clock and moves the state machine on a
 * falling one. Finished bytes pass through ByteReceived to the register pointer or WriteRegister,
 * and bytes to send come from NextSendByte. The FIFO stores no data: its fill is worked out from
 * the clock, the configured rate and the count of bytes already read. Reset must run first,
 * because it supplies the settings and the clock and sizes the processor memory.
 */
#include "platform/board/MotionSensorModel.h"

#include "platform/board/BoardClock.h"
#include "platform/board/motion/MotionRegisters.h"

namespace board {

using namespace motion;

// The nonzero packet length matters beyond this test: FifoByte divides by it, and NextSendByte
// reaches FifoByte only when FifoBytes has found the processor running.
bool MotionSensorModel::ProcessorRunning() const {
  const uint16_t start = static_cast<uint16_t>(regs_[kRegPrgmStart] << 8 | regs_[kRegPrgmStart + 1]);
  return (regs_[kRegUserCtrl] & (kUserCtrlDmpEn | kUserCtrlFifoEn)) == (kUserCtrlDmpEn | kUserCtrlFifoEn) &&
         start == kProgramStart && PacketLength(static_cast<uint16_t>(Features())) > 0;
}

void MotionSensorModel::Reset(const BoardSettings* settings, const BoardClock* clock) {
  // Both pointers are kept, so their objects must outlive the model; the clock must be set before
  // ResetDevice, which reads it through ResetFifo.
  settings_ = settings;
  clock_ = clock;
  sdaDriven_ = false;
  sdaLevel_ = scl_ = busSda_ = true;
  slaveLow_ = false;
  state_ = State::Idle;
  bits_ = 0;
  transfers_ = 0;
  // Cleared here and not in ResetDevice, so a reset through the power register leaves a loaded
  // image in place.
  memory_.assign(kDmpMemorySize, 0);
  ResetDevice();
}

void MotionSensorModel::ResetDevice() {
  for (uint8_t& r : regs_) r = 0;
  regs_[kRegPwrMgmt1] = 0x40;  // asleep after reset
  regs_[kRegWhoAmI] = kI2cAddress;
  memPtr_ = 0;
  regPtr_ = 0;
  ResetFifo();
}

void MotionSensorModel::ResetFifo() {
  fifoStartMs_ = clock_->ElapsedMs();
  fifoPopped_ = 0;
  regs_[kRegIntStatus] &= static_cast<uint8_t>(~kIntStatusFifoOverflow);
}

int MotionSensorModel::FifoBytes() {
  if (!ProcessorRunning()) return 0;
  const int length = PacketLength(static_cast<uint16_t>(Features()));
  // Whole packets only: at 50 Hz, 130 ms after the FIFO reset give 130 * 50 / 1000 = 6 packets.
  const uint64_t packets = (clock_->ElapsedMs() - fifoStartMs_) * static_cast<uint64_t>(FifoRateHz()) / 1000;
  uint64_t waiting = packets * static_cast<uint64_t>(length) - fifoPopped_;
  if (waiting > static_cast<uint64_t>(kFifoSize)) {
    // Reading the status does not clear this flag; ResetFifo does.
    regs_[kRegIntStatus] |= kIntStatusFifoOverflow;
    waiting = kFifoSize;
  }
  if (settings_->motionFault == MotionFault::ShortFifo && waiting >= static_cast<uint64_t>(length))
    waiting = static_cast<uint64_t>(length / 2);
  return static_cast<int>(waiting);
}

uint8_t MotionSensorModel::FifoByte(uint64_t index) const {
  const int length = PacketLength(static_cast<uint16_t>(Features()));
  const int at = static_cast<int>(index % static_cast<uint64_t>(length));
  if (at < 16 && (Features() & (kFeatureLpQuat | kFeature6xLpQuat))) {
    // Parts go out high byte first: byte 6 belongs to part 1 and is shifted down by 24 - 8 * 2 = 8
    // bits.
    const uint32_t q = static_cast<uint32_t>(settings_->motionQuat[at / 4]);
    return static_cast<uint8_t>(q >> (24 - 8 * (at % 4)));
  }
  if (at == 21) return 0x40;  // accelerometer z: 1 g at 16,384 per g
  return 0;
}

void MotionSensorModel::MasterSda(bool driven, bool level) {
  sdaDriven_ = driven;
  sdaLevel_ = level;
  // Edges are judged on the combined bus level, so a master that releases SDA while the slave
  // still holds it low causes no STOP.
  const bool before = busSda_;
  busSda_ = Sda();
  if (scl_ && before != busSda_) {
    if (!busSda_) Start();
    else Stop();
  }
}

void MotionSensorModel::MasterScl(bool level) {
  if (level == scl_) return;
  scl_ = level;
  if (level) Rising();
  else Falling();
}

bool MotionSensorModel::Sda() const { return (sdaDriven_ ? sdaLevel_ : true) && !slaveLow_; }

// Accepted in any state, which makes a repeated START work. regPtr_ is left alone, so a read can
// follow the write that chose its register.
void MotionSensorModel::Start() {
  ++transfers_;
  state_ = State::Address;
  bits_ = 0;
  shift_ = 0;
  slaveLow_ = false;
}

void MotionSensorModel::Stop() {
  state_ = State::Idle;
  slaveLow_ = false;
}

void MotionSensorModel::Rising() {
  const bool bit = Sda();
  if (state_ == State::Address || state_ == State::Receive) {
    shift_ = static_cast<uint8_t>(shift_ << 1 | (bit ? 1 : 0));
    ++bits_;
  } else if (state_ == State::AckIn) {
    masterAck_ = !bit;
  }
}

void MotionSensorModel::Falling() {
  switch (state_) {
    case State::Address:
    case State::Receive:
      // The clock fall that follows START arrives with bits_ at 0 and is ignored; the one after
      // the eighth sample completes the byte.
      if (bits_ == 8) ByteReceived(shift_);
      break;
    case State::AckOut:
      // This fall ends the ninth clock, so the acknowledge is released before the next byte's
      // first bit.
      slaveLow_ = false;
      bits_ = 0;
      shift_ = 0;
      if (nextSend_) {
        BeginSend();
      } else {
        state_ = State::Receive;
      }
      break;
    case State::Send:
      ++bits_;
      if (bits_ < 8) {
        // BeginSend has already put out bit 7; with bits_ at 2 this sends bit 5, pulling SDA low
        // for a 0.
        slaveLow_ = !((shift_ >> (7 - bits_)) & 1);
      } else {
        slaveLow_ = false;
        state_ = State::AckIn;
      }
      break;
    case State::AckIn:
      if (masterAck_) {
        BeginSend();
      } else {
        state_ = State::Idle;
      }
      break;
    case State::Idle:
      break;
  }
}

void MotionSensorModel::BeginSend() {
  bits_ = 0;
  shift_ = NextSendByte();
  slaveLow_ = !(shift_ & 0x80);
  state_ = State::Send;
}

void MotionSensorModel::ByteReceived(uint8_t byte) {
  if (state_ == State::Address) {
    // With address 0x68 the accepted bytes are 0xD0 for a write and 0xD1 for a read.
    if ((byte >> 1) != kI2cAddress || settings_->motionFault == MotionFault::NoAck) {
      state_ = State::Idle;  // not for us: SDA stays released (no acknowledge)
      return;
    }
    reading_ = (byte & 1) != 0;
    nextSend_ = reading_;
    firstData_ = !reading_;
  } else if (firstData_) {
    regPtr_ = byte & 0x7F;
    firstData_ = false;
    nextSend_ = false;
  } else {
    WriteRegister(regPtr_, byte);
    // The two port registers keep the pointer, so a burst streams through one of them; elsewhere a
    // burst fills successive registers, wrapping from 0x7F to 0.
    if (regPtr_ != kRegMemRw && regPtr_ != kRegFifoRw) regPtr_ = static_cast<uint8_t>((regPtr_ + 1) & 0x7F);
    nextSend_ = false;
  }
  slaveLow_ = true;  // acknowledge during the ninth clock
  state_ = State::AckOut;
}

uint8_t MotionSensorModel::NextSendByte() {
  const uint8_t reg = regPtr_;
  uint8_t value = regs_[reg];
  if (reg == kRegMemRw) {
    value = memory_[memPtr_];
    // Only the low byte advances, so 0x02FF is followed by 0x0200 in the same bank.
    memPtr_ = static_cast<uint16_t>((memPtr_ & 0xFF00) | ((memPtr_ + 1) & 0xFF));
    return value;
  }
  if (reg == kRegFifoRw) {
    // An empty FIFO yields 0 without counting a byte as read, which keeps later packets aligned.
    if (FifoBytes() <= 0) return 0;
    return FifoByte(fifoPopped_++);
  }
  if (reg == kRegFifoCount || reg == kRegFifoCount + 1) {
    const int count = FifoBytes();
    value = static_cast<uint8_t>(reg == kRegFifoCount ? count >> 8 : count);
  } else if (reg == kRegIntStatus) {
    // Called for its side effect: it raises the overflow flag, if due, before the register is
    // read.
    FifoBytes();
    value = regs_[reg];
  } else if (reg >= kRegAccelOut && reg < kRegAccelOut + 14) {
    value = reg == kRegAccelOut + 4 ? 0x40 : 0;  // at rest: 1 g on z, no rotation
  }
  regPtr_ = static_cast<uint8_t>((regPtr_ + 1) & 0x7F);
  return value;
}

void MotionSensorModel::WriteRegister(uint8_t reg, uint8_t value) {
  switch (reg) {
    case kRegPwrMgmt1:
      if (value & 0x80) {
        ResetDevice();
        return;
      }
      break;
    case kRegUserCtrl:
      if (value & kUserCtrlFifoRst) ResetFifo();
      // Restarts packet timing when the processor is switched on, so time spent disabled does not
      // count as packets.
      if ((value & kUserCtrlDmpEn) && !(regs_[reg] & kUserCtrlDmpEn)) ResetFifo();
      // The reset bits are dropped so that they read back as 0.
      value = static_cast<uint8_t>(value & ~(kUserCtrlFifoRst | kUserCtrlDmpRst));
      break;
    case kRegBankSel:
      memPtr_ = static_cast<uint16_t>((value & 0x0F) << 8 | (memPtr_ & 0xFF));
      break;
    case kRegMemStartAddr:
      memPtr_ = static_cast<uint16_t>((memPtr_ & 0xFF00) | value);
      break;
    case kRegMemRw:
      memory_[memPtr_] = value;
      memPtr_ = static_cast<uint16_t>((memPtr_ & 0xFF00) | ((memPtr_ + 1) & 0xFF));
      return;
    case kRegWhoAmI:
    case kRegFifoCount:
    case kRegFifoCount + 1:
    case kRegIntStatus:
      return;  // read-only
    default:
      break;
  }
  regs_[reg] = value;
}

}  // namespace board
