// Start-up of the camera program: configuration files adopted from the USB
// disk, the settings of the last run, the dongles and the network links, and
// the tear-down that mirrors it. The working folder ("/mnt/local") holds the
// calibration files, info.ini, vertex.ini, logo.jpg, hostapd.conf and the
// kernel modules; the USB disk is "/mnt/udisk", its captures and setting.ini
// are in "/mnt/udisk/DCIM/".
#pragma once

#include <cstdint>
#include <string>

#include "camera/TorvControlSignals.h"

// Dongle bits of usbMode.
constexpr uint8_t kTorvUsbWifi = 1, kTorvUsbEthernet = 2, kTorvUsbSerial = 4;

// The camera's LAN address on the Ethernet link when info.ini names none
// (key "lanaddress", dotted IPv4).
constexpr const char* kTorvDefaultLanAddress = "192.168.10.1";

// Writes setting.ini from the record (via a temporary file and rename) and
// logs "SaveSettingStr:" with the text.
void TorvSaveSetting(const TagControlSignals* ctrlSigs);
// Reads setting.ini into the record; false when there is none.
bool TorvLoadSetting(TagControlSignals* ctrlSigs);
// A prefix a capture name may carry: at most 11 letters, digits, "-" or "_".
bool TorvValidPrefix(const char* text, size_t length);

// Adopts USB-disk file `name` into the working folder when its size lies in
// [minSize, maxSize]; the source becomes NAME_updated.EXT after a complete
// copy. True when adopted.
bool TorvAdoptUdiskFile(const char* name, long minSize, long maxSize);
void TorvLoadWBFile();
void TorvSetWifiName();
void TorvModifyS90User();
// The boot script's update block: installs /mnt/udisk/firmware over the
// program only when the installed program's verify mode passes it with the
// working folder's public key (firmware.pub).
extern const char kTorvFirmwareBootBlock[];
void TorvSetThumbCamIdx(TagControlSignals* ctrlSigs);
void TorvSetWirelessId(TagControlSignals* ctrlSigs);
uint32_t CalcSerailNo();
void TorvInitKOFiles();
void TorvResetDhcpcdLeases();
// vertex.ini, info.ini (deviceid, lanaddress) and CameraConf_800's lens type.
void TorvLoadDeviceFiles(TagControlSignals* ctrlSigs);
// The LAN address read by TorvLoadDeviceFiles.
const std::string& TorvLanAddress();

int GetUsbMode();
void TorvWifiOpen();
void TorvWifiClose();
void TorvEthOpen();
void TorvEthClose();
void TorvUsbSerialOpen();
void TorvUsbSerialClose();
void TorvSystemSync();

// Steps of main before its threads start: record, log, configuration files,
// settings, hardware, dongles and network. 0, or -1 when the hardware could
// not be opened. *hasNet tells whether a network is up.
int TorvStartUp(TagControlSignals* ctrlSigs, bool* hasNet);
// main's tear-down after the media loop returned: sync, network, serial
// modules, hardware; then needQuit = 0.
void TorvTearDown(TagControlSignals* ctrlSigs);
