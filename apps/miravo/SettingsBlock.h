// Miravo's 31 integer settings (stitching defaults and the values the web
// page keeps for its capture form), with their keys in the settings text:
// lines of key ":" value, each ended by CR LF. Each setting is read and
// written whole, so a reader on another thread sees the old or the new value.
#pragma once

#include <atomic>
#include <functional>
#include <string>

class SettingsBlock {
public:
  static constexpr int kCount = 31;

  SettingsBlock();

  // The value of a key of the table; -1 for an unknown key.
  int Get(const std::string& key) const;
  int Get(int index) const { return values_[index].load(); }
  void Set(int index, int value) { values_[index].store(value); }
  static const char* Key(int index);
  static int Index(const std::string& key);  // -1 when unknown

  // Reads a settings text into the block: each line's key before its first
  // ':' (neither first nor last), its value as atoi reads it; unknown keys
  // and malformed lines change nothing. onSet is told of every setting set.
  void Parse(const std::string& text, const std::function<void(int index, int value)>& onSet = nullptr);

private:
  std::atomic<int> values_[kCount];
};
