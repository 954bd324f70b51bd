// The folder of a job's lens previews. They are written into
// "<folder><capture>_tmp/" and the set takes its final name
// "<folder><capture>_preview/" only once every preview is in it, replacing
// an older set of the same capture. A set that was not moved there is
// removed with its folder when the object goes, so that a job that fails
// leaves neither a partial set under the final name nor the temporary one.
#pragma once

#include <string>

class PreviewFolder {
public:
  PreviewFolder() = default;
  ~PreviewFolder();
  PreviewFolder(const PreviewFolder&) = delete;
  PreviewFolder& operator=(const PreviewFolder&) = delete;

  // Takes the temporary folder, making it when it does not exist; false when
  // it can be neither found nor made.
  bool Open(const std::string& outputFolder, const std::string& captureName);
  // The temporary folder, with "/" at the end (empty before Open).
  const std::string& Path() const { return temporary_; }
  // Moves the complete set onto the final name, in place of an older set;
  // false when it cannot be moved (the set is then removed).
  bool Commit();

private:
  void Discard();

  std::string temporary_;
  std::string final_;
};
