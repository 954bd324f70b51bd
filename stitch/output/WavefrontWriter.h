// The depth mesh as a Wavefront OBJ file with its material file. The texture
// is the square panorama JPEG written beside them: the panorama on the upper
// half, the same panorama turned by half a turn on the lower half, where
// triangles across the longitude seam take their texture coordinates.
#pragma once

#include "stitch/output/DepthMesh.h"

// The web address of the header comments unless the caller gives another.
constexpr const char* kMeshMakerAddress = "www.torvan.example";

// Writes <base>.obj (objPath) and <base>.mtl, base being objPath without its
// last four characters. Each file is written under a ".tmp" name and both are
// moved into place only when both are complete. False when the path holds no
// "/" or "\" (nothing is written) or when a file cannot be created or
// written (nothing is left behind). Marks seam vertices and numbers their
// second texture coordinates.
bool WriteObjMtl(DepthMesh& mesh, int textureWidth, const char* objPath,
                 const char* makerAddress = kMeshMakerAddress);
