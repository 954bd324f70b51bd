// The stitching library's reader and progress calls of one edition: the
// standard entry points come from Lumisk, the Pro twins from LumiskPro. A
// reader made by one edition is only ever used with that edition's calls.
#pragma once

#include "stitch/job/LumiskApi.h"

class LumiskEdition {
public:
  explicit LumiskEdition(bool pro) : pro_(pro) {}
  bool IsPro() const { return pro_; }

  LumiskReader InitReader(unsigned char* buffer, int size) const {
    return pro_ ? ProInitRawFileReader(buffer, size) : InitRawFileReader(buffer, size);
  }
  int UpdateReader(LumiskReader reader, int bytesValid) const {
    return pro_ ? ProUpdateRawFileReader(reader, bytesValid) : UpdateRawFileReader(reader, bytesValid);
  }
  int CleanReader(LumiskReader reader) const {
    return pro_ ? ProCleanRawFileReader(reader) : CleanRawFileReader(reader);
  }
  double Progress(const unsigned char* statusBlock, double previous) const {
    return pro_ ? ProGetProgress(statusBlock, previous) : GetProgress(statusBlock, previous);
  }

private:
  bool pro_;
};
