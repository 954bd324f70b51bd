// The panorama writers: the files of a finished render under the job
// context's output path.
#pragma once

class PanoRenderer;

// 0 on success, a negative code of the failing writer otherwise. The
// writers are not built yet: nothing is written and the result is 0.
int WritePanoramaFiles(PanoRenderer& renderer);
