// The depth chunks a standard-edition depth capture appends to its tiled
// container: the point cloud by tiles of 512 x 512 panorama pixels (index
// 0xFFD5 and data 0xFFD6), the floor plan at 1 cm a pixel as a PNG with its
// origin and level values (0xFFD7) and a 512 x 257 depth grid over the sphere
// (0xFFD8). Every byte is read by the container's other readers.
#pragma once

#include <cstdint>

class DepthModule;
struct PanoramaColours;

constexpr int kDepthGridColumns = 512;
constexpr int kDepthGridRows = 257;
constexpr uint32_t kDepthGridBytes = 8 + 2u * kDepthGridColumns * kDepthGridRows;  // 263,176
constexpr int kPlanHeaderBytes = 16;
// Shortest plan block the readers take (header and PNG).
constexpr int kPlanBlockMinBytes = 1040;
// The zoom level whose containers carry the chunks: the readers expect the
// point-cloud index of zoom level 10, 32 x 16 tiles.
constexpr int kCloudTopZoomLevel = 12;
constexpr int kCloudIndexColumns = 32;
constexpr int kCloudIndexRows = 16;

// Depth code of a range, 2 mm a unit: 16383 from 32.766 m on, 0 below 1 mm.
uint16_t CloudDepthCode(double range);

// Fills the empty cells (weight at most 1e-9) of a width x height grid whose
// columns wrap, pass by pass, from the mean of their filled neighbours in the
// same row (rowsOnly) or in the rows above and below as well. Cells filled in
// a pass get weight 0.01 and feed only the next pass.
void FillGridGaps(double* values, double* weights, int width, int height, bool rowsOnly);

// The floor plan's PNG padded with a text chunk before its end, so that the
// plan block (header and PNG) reaches minBlock bytes. pngSize is updated.
// buffer must hold the padded size.
void PadPlanPng(unsigned char* png, int* pngSize, int minBlock);

// Appends the four chunks for the module's points of the selection (2: all)
// to the container at the context's output path, then renames it to
// ".pno" and stores that path in the context. The colours (may be null) are
// the container's own top level. False when a chunk was not written; a
// container whose file info does not read keeps its name and gets nothing;
// one of another top zoom level gets no chunk but its name; a failed append
// is cut back to the container's length before it.
bool AppendPointCloudToPno(DepthModule& module, int selection, const PanoramaColours* colours);
