// Fraction done of a stitch, from its status block and the running job's lens
// count, output variant and depth flag.
#pragma once

#include "stitch/core/StatusBlock.h"

// Never below def; def itself when the block is null or lacks the magic.
double ComputeProgress(const StatusBlock* block, double def);

// The same with the job values given (ComputeProgress reads RunningJob).
double ComputeProgressFor(const StatusBlock& block, double def, int lensCount, int outputVariant, bool depthMode);
