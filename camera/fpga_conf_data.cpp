// The FPGA configuration image the program carries and sends unchanged at
// every configuration load. The image belongs to the hardware and is
// delivered with it; this build carries a placeholder of the same size.
#include "camera/fpga_ctrl.h"

const uint8_t confData[kTorvConfDataSize] = {'T', 'O', 'R', 'V', 'A', 'N', ' ', 'F', 'P', 'G', 'A', ' ',
                                             'P', 'L', 'A', 'C', 'E', 'H', 'O', 'L', 'D', 'E', 'R'};
