// The levelling rotation of panorama directions as the renderer applies it
// (on top of the job's ApplyLevelRotation):
// the heading is added to the longitude, then roll and pitch rotate the
// direction. Without levelling angles the direction is returned unchanged.
#pragma once

class StitchContext;

// in and out: longitude (radians), colatitude (radians); out may be in.
void ApplyRendererLevelRotation(double out[2], const StitchContext* context, const double in[2]);
