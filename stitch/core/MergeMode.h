// The merge mode of a job, as the stages read it: odd values merge the
// bracket, even values use one exposure; 1 or less belongs to three-exposure
// captures, 2 and more to six-exposure captures.
#pragma once

inline bool MergesBracket(int mergeMode) { return (mergeMode & 1) != 0; }
