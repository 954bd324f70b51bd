// The panorama writers: the files of a finished render under the job
// context's output path. The standard edition writes the tiled container
// (".pno", or ".tno" for depth captures); the Pro edition writes the
// full-size panorama file and beside it the header file ".inf", the same
// container bytes with every index offset and size 0 and no tile data.
//
// Files are written under a temporary name and renamed onto the target once
// complete; a failed write removes the temporary file and keeps any old
// target. The Pro edition's picture and header file go together: a picture
// that fails gets no header, a header that fails removes the new picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stitch/output/PanoFileRecords.h"
#include "stitch/output/PanoPyramid.h"

enum PanoWriteResult {
  kPanoWritten = 0,
  kPanoCannotCreate = -1,  // the file cannot be created (also an output path under four characters)
  kPanoWrittenShort = -2,  // not every byte could be written
  kPanoOverLimits = -3,    // the container would break a reader's limit (file size, tile offset or size, or a
                           // file info the readers refuse): nothing is written
  kPanoNoPicture = -4      // the render left no picture to store (no level-0 picture, no tile encoded, or in the
                           // Pro edition no full-size picture)
};

// Writes the job's panorama files for this build's edition; a PanoWriteResult.
// A pyramid without a picture writes no file and gives kPanoNoPicture; a file
// info that the readers would refuse (IsValidPanoFileInfo) writes no file and
// gives kPanoOverLimits.
int WritePanoramaFiles(PanoPyramid& pyramid);

// The same for either edition, as the Pro flag says.
int WritePanoramaFilesFor(PanoPyramid& pyramid, bool proEdition);

// Lays out a container in memory: the header part for the pyramid and info,
// and with withTiles the stored tiles of the even renderer levels and their
// offsets and sizes (else every offset and size is 0 and there is no tile
// data). kPanoOverLimits (and nothing built) when the container would break
// a reader's limit; else kPanoWritten.
int BuildPanoContainer(const PanoPyramid& pyramid, const TagPanoramaFileInfo& info, int reservedBytes,
                       bool withTiles, std::vector<uint8_t>& out);

// Writes bytes to path through a temporary file: a PanoWriteResult.
int WritePanoFile(const std::string& path, const std::vector<uint8_t>& bytes);
