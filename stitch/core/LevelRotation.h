// The job's horizon levelling applied to a panorama direction: a roll about
// the y axis and a pitch about the x axis, from the sines and cosines kept in
// the job context. Directions are (longitude in -pi..pi, polar angle from the
// zenith).
#pragma once

class StitchContext;
class TrigTables;

// Rotates (lon, lat) by the context's roll and pitch into (*outLon, *outLat);
// unchanged when the context's level flag is clear. Table trigonometry.
void ApplyLevelRotation(const TrigTables& tables, const StitchContext& context, double lon, double lat,
                        double* outLon, double* outLat);

// An angle brought into -pi..pi by whole turns, with the levelling's floor
// rule (truncation, minus one for negative quotients).
double LevelWrapLongitude(double angle);
