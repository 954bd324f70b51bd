// What the panorama sphere view tells the window that owns it: the main
// window (hot spots and links) or the manual-link dialog (point pairs).
// Each owner overrides the calls of its own views; the others do nothing.
#pragma once

class HotSpotOwner {
public:
  virtual ~HotSpotOwner() = default;
  // A photo or text hot-spot marker was pressed.
  virtual void SelCurrentPhoto(int index) {}
  virtual void SelCurrentInfo(int index) {}
  // A drag step changed a hot spot or a link.
  virtual void SetHasChanged() {}
  // A pair marker was pressed; the dialog's current pair index (-1 for none).
  virtual void SelCurrentLinkPair(int index) {}
  virtual int CurrentLinkPairIndex() const { return -1; }
};
